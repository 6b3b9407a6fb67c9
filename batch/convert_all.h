#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/conversion_result.h"

namespace sorvane {

class OutputFolder;
class SourceFolder;

struct ConversionJob {
    std::filesystem::path source;
    std::filesystem::path destination;
    // The destination's folder, held open by whoever made the job (the walk),
    // so that the output is made in it and not through a link swapped in
    // later; null: the folder is opened by the destination's path.
    std::shared_ptr<const OutputFolder> outputFolder = nullptr;
    // The source's folder, held open by the walk that found the source in it:
    // the source is opened relative to it, whatever the length of its path;
    // null: the source is opened by its path.
    std::shared_ptr<const SourceFolder> sourceFolder = nullptr;
    // Judged as it would be converted, nothing made (judgeFile); a later job
    // for a destination that an earlier one would have made finds it taken,
    // as a namesake of the run would.
    bool dryRun = false;
};

// One entry of a run that streams: a job to convert, or an outcome known
// without converting (a missing name, say), reported in its place.
struct RunEntry {
    std::string shown;  // the source as the user will recognise it
    ConversionJob job;
    std::optional<ConversionOutcome> decided;
    bool hasOutput = true;  // false: there is no output path to tell (a folder that cannot be read)
};

// The most bytes that the conversions under way may hold at once, as the
// batch estimates them from the sizes of their sources. A file that needs more
// than this alone still converts, with nothing beside it.
inline constexpr std::uint64_t kBytesInFlight = std::uint64_t{256} << 20;

// Asking for more threads than this per processor only costs memory.
inline constexpr unsigned kThreadsPerProcessor = 4;

// Converts every job on up to `threads` threads (0: one per processor this
// process may use), taken by a fixed set of workers, oldest first, except
// that a job whose output folder has another under way gives way to a job of
// a folder that has none: files side by side, and a large file shared over
// threads that no other file needs. Files are started only while the bytes
// they hold stay within kBytesInFlight. The outcomes are those of one job after another: a job that
// writes where an earlier one writes, or reads what an earlier one writes,
// waits for it. onDone is called on the calling thread, once per job, in job
// order, a few at a time (it converts nothing, so no line waits for a job). Once *stop turns true no further job starts; the jobs under way
// finish and are reported (still in job order), the rest are not, nor those
// that the interruption stopped part way (a write that failed with
// ECANCELED after the stop: cancelled, not failed).
//
// A job whose write found the device full while other jobs were under way is
// converted once more, alone, when its turn to be reported comes: no other
// job starts until it is done, and the jobs that wait for it wait for that
// (the space the others held may be free by then). Only what still does not
// fit is reported as a failed write. Its line keeps its place, and the run's
// memory stays bounded however many files there are.
//
// A note for the user (more threads asked for than kThreadsPerProcessor per
// processor, or threads that could not be started, so fewer are used) goes to
// onNote, on the calling thread, before the first onDone; the batch itself
// prints nothing.
void convertAll(const std::vector<ConversionJob>& jobs, unsigned threads,
                const std::function<void(std::size_t index, const ConversionOutcome& outcome)>& onDone,
                const std::atomic<bool>* stop = nullptr,
                const std::function<void(const std::string& note)>& onNote = {});

// Converts the entries that `next` gives (on the calling thread, until it gives
// none) as convertAll does, taking them while it goes: the first file starts
// as soon as it is there, and what is held stays bounded (a window of entries
// ahead of the one reported next, and of the folders they hold open) however
// many there are. onDone is called on the calling thread once per entry, in
// order, with its ordinal (from 0), after which the entry is gone.
//
// Two entries of one run whose outputs are one path (letter case aside, for
// the file systems that ignore it) are namesakes: the later waits for the
// earlier and, when the earlier took the output, is left alone with the
// diagnostic "same output as SHOWN in this run", at every thread count.
using NextEntry = std::function<std::optional<RunEntry>()>;
using OnEntryDone = std::function<void(std::size_t ordinal, RunEntry& entry, const ConversionOutcome& outcome)>;
void convertStream(const NextEntry& next, unsigned threads, const OnEntryDone& onDone,
                   const std::atomic<bool>* stop = nullptr,
                   const std::function<void(const std::string& note)>& onNote = {});

// What a job is taken to hold in memory while it converts: its source whole;
// when it is merged in pieces on several threads, the pieces' output and the
// index of its tracks as well; when it is small enough to be read whole and
// sorted, its events.
std::uint64_t bytesHeld(std::uint64_t sourceSize, unsigned threads) noexcept;

// What convertAll does, with the conversion of one job and the size of its
// source given, and the byte budget chosen: for tests of the scheduling itself.
struct JobRunner {
    // Converts one job on up to `threads` threads.
    std::function<ConversionOutcome(const ConversionJob& job, unsigned threads)> convert;
    std::function<std::uint64_t(const ConversionJob& job)> sourceSize;
    // When files are converted one after another: asks for the next job's
    // source to be read while the one before converts (none: nothing asked),
    // as long as the sources are found to come from the storage: whether the
    // calling thread has read from it since this was last asked.
    std::function<void(const ConversionJob& job)> readSoon;
    std::function<bool()> readFromStorage;
    std::uint64_t bytesInFlight = kBytesInFlight;
};
void runJobs(const std::vector<ConversionJob>& jobs, unsigned threads, const JobRunner& runner,
             const std::function<void(std::size_t index, const ConversionOutcome& outcome)>& onDone,
             const std::atomic<bool>* stop = nullptr,
             const std::function<void(const std::string& note)>& onNote = {});
void runStream(const NextEntry& next, unsigned threads, const JobRunner& runner, const OnEntryDone& onDone,
               const std::atomic<bool>* stop = nullptr,
               const std::function<void(const std::string& note)>& onNote = {});

// The diagnostic of an entry left alone because an earlier entry of the run took its output.
std::string sameOutputDiagnostic(const std::string& earlier);

}  // namespace sorvane
