#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include "engine/conversion_result.h"

namespace sorvane {

struct ConversionJob {
    std::filesystem::path source;
    std::filesystem::path destination;
};

// Converts every job on up to `threads` threads (0: one per core), files side
// by side and a large file over the threads left over, with the same outcomes
// as one after another: a job that writes where an earlier one writes, or
// reads what an earlier one writes, waits for it. onDone is called on the
// calling thread, once per job, in job order. Once *stop turns true no further
// job starts; the jobs under way finish and are reported, the rest are not.
void convertAll(const std::vector<ConversionJob>& jobs, unsigned threads,
                const std::function<void(std::size_t index, const ConversionOutcome& outcome)>& onDone,
                const std::atomic<bool>* stop = nullptr);

}  // namespace sorvane
