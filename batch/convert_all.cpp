#include "batch/convert_all.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/convert_file.h"

namespace sorvane {
namespace fs = std::filesystem;

void convertAll(const std::vector<ConversionJob>& jobs, unsigned threads,
                const std::function<void(std::size_t, const ConversionOutcome&)>& onDone,
                const std::atomic<bool>* stop) {
    const std::size_t count = jobs.size();
    if (count == 0) return;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // The threads go to files side by side first; what is left over goes to
    // sharing each large file.
    const unsigned perFile = threads / static_cast<unsigned>(std::min<std::size_t>(threads, count));
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));

    const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    auto convertOne = [&](std::size_t i) { return convertFile(jobs[i].destination, jobs[i].source, perFile); };
    if (threads == 1) {
        for (std::size_t i = 0; i < count && !stopped(); ++i) onDone(i, convertOne(i));
        return;
    }

    // Which earlier jobs each job must wait for.
    std::vector<std::array<std::size_t, 2>> waitFor(count, {count, count});
    std::map<fs::path, std::size_t> lastWriter;
    for (std::size_t i = 0; i < count; ++i) {
        const auto destination = jobs[i].destination.lexically_normal();
        if (auto it = lastWriter.find(destination); it != lastWriter.end()) waitFor[i][0] = it->second;
        if (auto it = lastWriter.find(jobs[i].source.lexically_normal()); it != lastWriter.end())
            waitFor[i][1] = it->second;
        lastWriter[destination] = i;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<ConversionOutcome>> outcomes(count);
    std::size_t nextJob = 0;
    auto finished = [&](std::size_t j) { return j == count || outcomes[j].has_value(); };
    auto work = [&] {
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(mutex);
                if (nextJob == count || stopped()) return;
                i = nextJob++;
                changed.wait(lock, [&] { return finished(waitFor[i][0]) && finished(waitFor[i][1]); });
            }
            ConversionOutcome outcome = convertOne(i);
            {
                std::lock_guard lock(mutex);
                outcomes[i] = std::move(outcome);
            }
            changed.notify_all();
        }
    };
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);

    // A job that was never started (after a stop) has no outcome: the report
    // ends with the last job before it.
    for (std::size_t i = 0; i < count; ++i) {
        ConversionOutcome outcome;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return outcomes[i].has_value() || (i >= nextJob && stopped()); });
            if (!outcomes[i]) break;
            outcome = std::move(*outcomes[i]);
        }
        onDone(i, outcome);
    }
}

}  // namespace sorvane
