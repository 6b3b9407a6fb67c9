#include "batch/convert_all.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "batch/processors.h"
#include "engine/convert_file.h"
#include "engine/track_merger.h"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

using OnDone = std::function<void(std::size_t, const ConversionOutcome&)>;
using OnNote = std::function<void(const std::string&)>;

void tell(const OnNote& onNote, const std::string& note) {
    if (onNote) onNote(note);
}

// A conversion that an interruption stopped: not a failure, and not reported.
bool cancelled(const ConversionOutcome& outcome) {
    return outcome.result == ConversionResult::WriteFailed && outcome.reason == std::errc::operation_canceled;
}

// A write that may have found the device full. Beside other writes it may
// fit alone. fusefat answers EPERM when the device is full (the engine says
// "no space" only when the room left shows it, and other writes beside may
// have given theirs back by then); a name the file system refuses gives
// EPERM as well, and its second try costs no more than a create.
bool outOfSpace(const ConversionOutcome& outcome) {
    if (outcome.result != ConversionResult::WriteFailed) return false;
#ifdef EDQUOT
    if (outcome.reason == std::error_code(EDQUOT, std::generic_category())) return true;
#endif
    return outcome.reason == std::errc::no_space_on_device || outcome.reason == std::errc::operation_not_permitted;
}

bool isSeparator(fs::path::value_type c) { return c == '/' || c == fs::path::preferred_separator; }

// A path's text, the same for two spellings of one path ("a/./b", "a//b").
// Most paths are spelled plainly already, and normalising takes much longer
// than looking: for 20,000 songs, a tenth of a second before the first starts.
fs::path::string_type normalText(const fs::path& path) {
    const fs::path::string_type& text = path.native();
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && !isSeparator(text[i - 1])) continue;
        // A component begins at i: empty (a doubled separator), "." or "..".
        std::size_t dots = 0;
        while (i + dots < n && dots < 3 && text[i + dots] == '.') ++dots;
        const bool ends = i + dots == n || isSeparator(text[i + dots]);
        if ((i > 0 && dots == 0 && ends) || ((dots == 1 || dots == 2) && ends)) return path.lexically_normal().native();
    }
    return text;
}

// The order in which the workers take the jobs: the oldest job not taken yet,
// unless its output folder has a job under way, and another folder has none:
// then that folder's oldest job. Jobs that create and rename files in one
// folder at the same time wait for each other on the folder's lock in the
// kernel; with many small songs to a folder they would spend most of their
// time there.
class TakingOrder {
public:
    explicit TakingOrder(const std::vector<ConversionJob>& jobs) : folderOf_(jobs.size()), taken_(jobs.size()) {
        std::unordered_map<fs::path::string_type, std::uint32_t> folders;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const auto [it, added] =
                folders.try_emplace(normalText(jobs[i].destination.parent_path()), static_cast<std::uint32_t>(pending_.size()));
            if (added) pending_.emplace_back();
            folderOf_[i] = it->second;
            pending_[it->second].push_back(i);
        }
        next_.assign(pending_.size(), 0);
        busy_.assign(pending_.size(), 0);
        for (std::uint32_t f = 0; f < pending_.size(); ++f) free_.insert({pending_[f][0], f});
    }

    bool allTaken() const noexcept { return oldest_ == taken_.size(); }
    bool taken(std::size_t job) const noexcept { return taken_[job]; }

    // Takes the next job. One out of turn only if `mayJump` says so of it (the
    // oldest job can always be taken: everything before it has been).
    template <typename MayJump>
    std::size_t take(MayJump mayJump) {
        std::size_t job = oldest_;
        if (!free_.empty() && mayJump(free_.begin()->first)) job = free_.begin()->first;
        const std::uint32_t f = folderOf_[job];
        if (busy_[f] == 0) free_.erase({job, f});
        ++next_[f];
        ++busy_[f];
        taken_[job] = true;
        while (oldest_ < taken_.size() && taken_[oldest_]) ++oldest_;
        return job;
    }

    // The job has ended (or will never start): its folder may be free again.
    void release(std::size_t job) {
        const std::uint32_t f = folderOf_[job];
        if (--busy_[f] == 0 && next_[f] < pending_[f].size()) free_.insert({pending_[f][next_[f]], f});
    }

private:
    std::vector<std::uint32_t> folderOf_;
    std::vector<std::vector<std::size_t>> pending_;  // each folder's jobs, in order
    std::vector<std::size_t> next_;                  // each folder's first job not taken, in pending_
    std::vector<unsigned> busy_;                     // each folder's jobs taken and not ended
    std::set<std::pair<std::size_t, std::uint32_t>> free_;  // (first job not taken, folder) of folders not busy
    std::vector<bool> taken_;
    std::size_t oldest_ = 0;  // the first job not taken
};

// The conversions under way, and what decides when the next one may start.
// Every member is guarded by `mutex`.
class JobQueue {
public:
    JobQueue(const std::vector<ConversionJob>& jobs, unsigned threads, const JobRunner& runner,
             const std::atomic<bool>* stop)
        : jobs_(jobs), runner_(runner), stop_(stop), threads_(threads), unsettled_(jobs.size()),
          states_(jobs.size(), State::Waiting), triedOnce_(jobs.size(), false),
          outcomes_(jobs.size()), waitFor_(jobs.size(), {jobs.size(), jobs.size()}), order_(jobs) {
        // Which earlier jobs each job must wait for: the last one before it that
        // writes where it writes, and the last one that writes what it reads.
        std::unordered_map<fs::path::string_type, std::size_t> lastWriter;
        lastWriter.reserve(jobs.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            auto destination = normalText(jobs[i].destination);
            if (auto it = lastWriter.find(destination); it != lastWriter.end()) waitFor_[i][0] = it->second;
            if (auto it = lastWriter.find(normalText(jobs[i].source)); it != lastWriter.end())
                waitFor_[i][1] = it->second;
            lastWriter[std::move(destination)] = i;
        }
    }

    // What one worker does: take the next job, wait until it may start, convert it.
    void work() noexcept {
        for (;;) {
            std::unique_lock lock(mutex_);
            if (order_.allTaken() || stopped()) break;
            const std::size_t turn = turnsTaken_++;
            const std::size_t i = order_.take([&](std::size_t j) { return earlierTaken(j); });
            waitUntil(lock, [&] { return finished(waitFor_[i][0]) && finished(waitFor_[i][1]); });
            if (stopped()) {
                skip(i, turn);
                break;
            }
            if (waitsForRetry(i)) {
                // After the job it waits for, as one job after another would.
                settle(i, State::Retry);
                waitingForRoom_.erase(turn);
                order_.release(i);
                wakeWorkers(lock);
                continue;
            }
            // Its size only now: the source may be what an earlier job wrote.
            lock.unlock();
            const std::uint64_t size = sizeOf(i);
            lock.lock();
            Start start;
            waitUntil(lock, [&] { return mayStartNow(turn, size, start); });
            if (stopped()) {
                skip(i, turn);
                break;
            }
            begin(lock, i, start);
            ConversionOutcome outcome = convert(i, start.threads);
            lock.lock();
            end(lock, i, start, std::move(outcome));
        }
        reportable_.notify_one();  // the calling thread may have to see the stop
        changed_.notify_all();
    }

    // When fewer workers could be started than planned, files are shared over those.
    void useThreads(unsigned threads) {
        const std::lock_guard lock(mutex_);
        threads_ = std::max(1u, threads);
    }

    // On the calling thread: each outcome in job order, as soon as it is there.
    // A job that was never started (after a stop) has none and is passed over.
    void report(const OnDone& onDone) {
        for (std::size_t i = 0; i < jobs_.size(); ++i) {
            ConversionOutcome outcome;
            {
                std::unique_lock lock(mutex_);
                reportNext_ = i;
                // The stop comes from outside, unannounced: look again now and then.
                while (!reportable_.wait_for(lock, std::chrono::milliseconds(50), [&] { return settled(i); })) {
                }
                reportNext_ = kNone;
                if (states_[i] == State::Retry) {
                    // Once nothing else is under way, and only then.
                    while (!reportable_.wait_for(lock, std::chrono::milliseconds(50),
                                                 [&] { return unsettled_ == 0 || stopped(); })) {
                    }
                    if (!stopped()) {
                        lock.unlock();
                        outcomes_[i] = convert(i, threads_);
                        lock.lock();
                        triedOnce_[i] = true;
                    }
                    // Stopped before its second try: what its first one met, if it had one.
                    if (triedOnce_[i] && !(stopped() && cancelled(outcomes_[i]))) states_[i] = State::Done;
                }
                if (states_[i] != State::Done) continue;
                outcome = std::move(outcomes_[i]);
            }
            onDone(i, outcome);
        }
    }

private:
    enum class State {
        Waiting,
        Running,
        Done,
        Skipped,    // never started, after a stop
        Cancelled,  // stopped by the interruption part way: not reported
        Retry,      // out of space beside other writes, or waiting for such a job: converted again alone at the end
    };
    struct Start {
        unsigned threads = 1;
        std::uint64_t bytes = 0;
        std::uint64_t startsBefore = 0;  // jobs started before this one
        bool besideOthers = false;       // another job was under way when it started
    };

    bool stopped() const noexcept { return stop_ && stop_->load(std::memory_order_relaxed); }
    bool finished(std::size_t j) const noexcept {
        return j == jobs_.size() || (states_[j] != State::Waiting && states_[j] != State::Running);
    }
    bool settled(std::size_t i) const noexcept {
        // After a stop no worker takes a job it has not taken yet.
        return finished(i) || (stopped() && !order_.taken(i));
    }
    bool waitsForRetry(std::size_t i) const noexcept {
        for (const std::size_t earlier : waitFor_[i])
            if (earlier != jobs_.size() && states_[earlier] == State::Retry) return true;
        return false;
    }
    void settle(std::size_t i, State state) {
        states_[i] = state;
        if (--unsettled_ == 0) reportable_.notify_one();
    }
    // A job may be taken out of turn once the jobs it waits for have been taken:
    // otherwise it could hold a worker while they wait for one.
    bool earlierTaken(std::size_t j) const noexcept {
        for (const std::size_t earlier : waitFor_[j])
            if (earlier != jobs_.size() && !order_.taken(earlier)) return false;
        return true;
    }
    void skip(std::size_t i, std::size_t turn) {
        settle(i, State::Skipped);
        waitingForRoom_.erase(turn);
        order_.release(i);
    }

    // A job starts as soon as it fits, but never before a job taken earlier
    // that waits for room: a large file is not overtaken for ever by small ones.
    bool mayStartNow(std::size_t turn, std::uint64_t size, Start& start) {
        const bool earlierWaits = !waitingForRoom_.empty() && *waitingForRoom_.begin() < turn;
        if (!earlierWaits && mayStart(turn, size, start)) {
            waitingForRoom_.erase(turn);
            return true;
        }
        waitingForRoom_.insert(turn);
        return false;
    }

    // Waits, as a worker, until `ready` holds or the batch is stopped. Whoever
    // changes what a worker may wait for wakes the waiting ones, and only
    // then: with thousands of small files, waking every thread for every file
    // costs more than the file.
    template <typename Ready>
    void waitUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
        ++workersWaiting_;
        changed_.wait(lock, [&] { return stopped() || ready(); });
        --workersWaiting_;
    }
    void wakeWorkers(std::unique_lock<std::mutex>& lock) {
        const bool anyWaiting = workersWaiting_ > 0;
        lock.unlock();
        if (anyWaiting) changed_.notify_all();
    }

    // Job i starts: what it holds is counted until it ends.
    void begin(std::unique_lock<std::mutex>& lock, std::size_t i, Start& start) {
        bytesHeld_ += start.bytes;
        threadsBusy_ += start.threads;
        start.besideOthers = running_ > 0;
        start.startsBefore = starts_++;
        ++running_;
        states_[i] = State::Running;
        wakeWorkers(lock);  // the next job may start beside this one
    }
    void end(std::unique_lock<std::mutex>& lock, std::size_t i, const Start& start, ConversionOutcome outcome) {
        --running_;
        const bool besideOthers = start.besideOthers || starts_ != start.startsBefore + 1;
        const bool cancelledNow = stopped() && cancelled(outcome);
        const bool again = !cancelledNow && besideOthers && outOfSpace(outcome);
        triedOnce_[i] = true;
        outcomes_[i] = std::move(outcome);
        settle(i, cancelledNow ? State::Cancelled : again ? State::Retry : State::Done);
        bytesHeld_ -= start.bytes;
        threadsBusy_ -= start.threads;
        order_.release(i);
        const bool awaited = reportNext_ == i;
        wakeWorkers(lock);
        if (awaited) reportable_.notify_one();
    }

    std::uint64_t sizeOf(std::size_t i) const noexcept {
        try {
            return runner_.sourceSize(jobs_[i]);
        } catch (...) {
            return 0;  // the conversion will tell what is wrong with it
        }
    }
    ConversionOutcome convert(std::size_t i, unsigned threads) const noexcept {
        try {
            return runner_.convert(jobs_[i], threads);
        } catch (...) {
            return {};  // WriteFailed: nothing was written
        }
    }

    // Whether the job taken at `turn` may start now, and on how many threads. The threads go to
    // files side by side first: a job is offered its share of the threads among
    // the jobs still to come, out of those not busy; what it takes depends on
    // its size. It starts when the bytes it holds fit beside those under way,
    // or when nothing else is under way.
    bool mayStart(std::size_t turn, std::uint64_t size, Start& start) const {
        const auto jobsLeft = static_cast<unsigned>(std::min<std::size_t>(jobs_.size() - turn, threads_));
        const unsigned idle = threads_ > threadsBusy_ ? threads_ - threadsBusy_ : 0;
        const unsigned offered = std::max(1u, std::min(threads_ / jobsLeft, idle));
        for (const unsigned threads : {sharingFor(static_cast<std::size_t>(size), offered).threads, 1u}) {
            start = {std::max(1u, threads), sorvane::bytesHeld(size, std::max(1u, threads))};
            if (bytesHeld_ == 0 || bytesHeld_ + start.bytes <= runner_.bytesInFlight) return true;
        }
        return false;
    }

    const std::vector<ConversionJob>& jobs_;
    const JobRunner& runner_;
    const std::atomic<bool>* stop_;
    unsigned threads_;

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::mutex mutex_;
    std::condition_variable changed_;     // for the workers
    std::condition_variable reportable_;  // for the calling thread, which reports
    std::size_t reportNext_ = kNone;      // the job the calling thread waits for
    unsigned workersWaiting_ = 0;
    std::size_t unsettled_;  // jobs neither finished nor set aside to be retried
    std::vector<State> states_;
    std::vector<bool> triedOnce_;  // converted once: its outcome is in outcomes_
    std::vector<ConversionOutcome> outcomes_;
    std::vector<std::array<std::size_t, 2>> waitFor_;
    TakingOrder order_;
    std::size_t turnsTaken_ = 0;             // jobs taken so far
    std::set<std::size_t> waitingForRoom_;  // the turns of jobs taken that wait for room
    std::uint64_t bytesHeld_ = 0;
    unsigned threadsBusy_ = 0;
    unsigned running_ = 0;     // jobs converting now
    std::uint64_t starts_ = 0;  // jobs started so far
};

}  // namespace

std::uint64_t bytesHeld(std::uint64_t sourceSize, unsigned threads) noexcept {
    // Buffers of a few kilobytes and the output's buffer, whatever the size.
    constexpr std::uint64_t kEveryFile = 64 << 10;
    // In pieces: the source, the pieces' output (up to half as much again as
    // their events took in the source) and the index.
    return (threads > 1 ? 3 * sourceSize : sourceSize) + kEveryFile;
}

void runJobs(const std::vector<ConversionJob>& jobs, unsigned threads, const JobRunner& runner,
             const OnDone& onDone, const std::atomic<bool>* stop, const OnNote& onNote) {
    const std::size_t count = jobs.size();
    if (count == 0) return;
    const unsigned processors = availableProcessors();
    if (threads == 0) threads = processors;
    if (threads > kThreadsPerProcessor * processors) {
        const unsigned most = kThreadsPerProcessor * processors;
        tell(onNote, std::to_string(threads) + " threads asked for, more than " +
                         std::to_string(kThreadsPerProcessor) + " per processor: using " + std::to_string(most));
        threads = most;
    }
    const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    const auto oneAfterAnother = [&](unsigned threadsEach) {
        for (std::size_t i = 0; i < count && !stopped(); ++i) {
            ConversionOutcome outcome;
            try {
                outcome = runner.convert(jobs[i], threadsEach);
            } catch (...) {
            }
            if (stopped() && cancelled(outcome)) break;
            onDone(i, outcome);
        }
    };
    if (count == 1 || threads == 1) {
        oneAfterAnother(threads);  // one file gets every thread
        return;
    }

    const auto workers = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::optional<JobQueue> queue;
    std::vector<std::jthread> started;
    try {
        queue.emplace(jobs, threads, runner, stop);
        started.reserve(workers);
        while (started.size() < workers) started.emplace_back([&queue] { queue->work(); });
    } catch (...) {
        // No thread (or no memory) for more workers: go on with those there are.
    }
    if (started.size() < workers) {
        const auto got = static_cast<unsigned>(started.size());
        tell(onNote, "could start only " + std::to_string(got) + " of " + std::to_string(workers) +
                         " threads: converting on " + std::to_string(std::max(1u, got)));
    }
    if (started.empty()) {
        queue.reset();
        oneAfterAnother(1);
        return;
    }
    if (started.size() < workers) queue->useThreads(static_cast<unsigned>(started.size()));
    queue->report(onDone);
}

void convertAll(const std::vector<ConversionJob>& jobs, unsigned threads, const OnDone& onDone,
                const std::atomic<bool>* stop, const OnNote& onNote) {
    JobRunner runner;
    runner.convert = [](const ConversionJob& job, unsigned threadsForIt) {
        return job.outputFolder ? convertFile(job.outputFolder, job.destination.filename(), job.source, threadsForIt)
                                : convertFile(job.destination, job.source, threadsForIt);
    };
    runner.sourceSize = [](const ConversionJob& job) -> std::uint64_t {
        std::error_code ec;
        const auto size = fs::file_size(job.source, ec);
        return ec ? 0 : size;
    };
    runJobs(jobs, threads, runner, onDone, stop, onNote);
}

}  // namespace sorvane
