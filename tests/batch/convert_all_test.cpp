#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "batch/convert_all.h"
#include "batch/processors.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1 << 20;

// A stand-in for the conversion that records what ran beside what: each job
// "converts" for a moment, and the log keeps, at every start, the jobs and
// bytes and threads under way.
class Recorder {
public:
    explicit Recorder(std::vector<std::uint64_t> sizes) : sizes_(std::move(sizes)) {}

    JobRunner runner(std::uint64_t budget) {
        JobRunner r;
        r.bytesInFlight = budget;
        r.sourceSize = [this](const ConversionJob& job) { return sizes_[indexOf(job)]; };
        r.convert = [this](const ConversionJob& job, unsigned threads) { return convert(job, threads); };
        return r;
    }

    struct Start {
        std::size_t job;
        unsigned threads;
        std::uint64_t bytesBeside;  // held by the jobs already under way
        std::uint64_t bytes;        // held by this one
        unsigned threadsUnderWay;   // this one's included
        std::vector<std::size_t> finishedBefore;
        std::vector<std::string> foldersUnderWay;  // of the others
        std::string folder;
    };
    std::vector<Start> starts;

    static std::size_t indexOf(const ConversionJob& job) { return std::stoul(job.source.stem().string()); }

private:
    ConversionOutcome convert(const ConversionJob& job, unsigned threads) {
        const std::size_t i = indexOf(job);
        const std::uint64_t bytes = bytesHeld(sizes_[i], threads);
        {
            const std::lock_guard lock(mutex_);
            const std::string folder = job.destination.parent_path().string();
            starts.push_back({i, threads, held_, bytes, busy_ + threads, finished_, foldersUnderWay_, folder});
            held_ += bytes;
            busy_ += threads;
            foldersUnderWay_.push_back(folder);
        }
        // Wait a little for a job beside this one, so that whether jobs run
        // side by side depends on the pool, not on how busy the machine is.
        {
            std::unique_lock lock(mutex_);
            companion_.notify_all();
            companion_.wait_for(lock, std::chrono::milliseconds(50), [&] { return held_ > bytes; });
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 150 * (i % 7)));
        const std::lock_guard lock(mutex_);
        held_ -= bytes;
        busy_ -= threads;
        foldersUnderWay_.erase(std::find(foldersUnderWay_.begin(), foldersUnderWay_.end(),
                                         job.destination.parent_path().string()));
        finished_.push_back(i);
        return {i % 3 == 0 ? ConversionResult::Converted : ConversionResult::Copied, {}, {}};
    }

    std::vector<std::uint64_t> sizes_;
    std::mutex mutex_;
    std::condition_variable companion_;
    std::uint64_t held_ = 0;
    unsigned busy_ = 0;
    std::vector<std::size_t> finished_;
    std::vector<std::string> foldersUnderWay_;
};

// `count` jobs, writing into `folders` output folders, a run of jobs to each
// in turn, as a walk over a collection gives them.
std::vector<ConversionJob> jobsFor(std::size_t count, std::size_t folders = 1) {
    std::vector<ConversionJob> jobs;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string folder = folders == 1 ? "out/" : "out/" + std::to_string(i * folders / count) + "/";
        jobs.push_back({"in/" + std::to_string(i) + ".mid", folder + std::to_string(i) + ".mid"});
    }
    return jobs;
}

struct Reported {
    std::vector<std::size_t> order;
    std::vector<ConversionResult> results;
    std::vector<std::string> notes;
    std::thread::id caller = std::this_thread::get_id();
    bool onCaller = true;
};

Reported run(const std::vector<ConversionJob>& jobs, unsigned threads, const JobRunner& runner,
             const std::atomic<bool>* stop = nullptr, const std::function<void(std::size_t)>& after = {}) {
    Reported r;
    runJobs(
        jobs, threads, runner,
        [&](std::size_t i, const ConversionOutcome& outcome) {
            r.order.push_back(i);
            r.results.push_back(outcome.result);
            r.onCaller = r.onCaller && std::this_thread::get_id() == r.caller;
            if (after) after(i);
        },
        stop,
        [&](const std::string& note) {
            r.notes.push_back(note);
            r.onCaller = r.onCaller && std::this_thread::get_id() == r.caller;
        });
    return r;
}

std::vector<std::size_t> upTo(std::size_t n) {
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    return all;
}

TEST(ConvertAll, ReportsEveryJobInOrderOnTheCallingThread) {
    for (const unsigned threads : {1u, 2u, 8u, 0u}) {
        Recorder recorder(std::vector<std::uint64_t>(60, 20 << 10));
        const Reported r = run(jobsFor(60), threads, recorder.runner(kBytesInFlight));
        EXPECT_EQ(r.order, upTo(60)) << threads << " threads";
        for (std::size_t i = 0; i < r.results.size(); ++i)
            EXPECT_EQ(r.results[i], i % 3 == 0 ? ConversionResult::Converted : ConversionResult::Copied);
        EXPECT_TRUE(r.onCaller);
        EXPECT_TRUE(r.notes.empty());
    }
}

// Small files go side by side on one thread each, never more of them at once
// than there are threads.
TEST(ConvertAll, SmallFilesTakeOneThreadEach) {
    Recorder recorder(std::vector<std::uint64_t>(40, 30 << 10));
    run(jobsFor(40), 4, recorder.runner(kBytesInFlight));
    ASSERT_EQ(recorder.starts.size(), 40u);
    for (const auto& start : recorder.starts) {
        EXPECT_EQ(start.threads, 1u) << "job " << start.job;
        EXPECT_LE(start.threadsUnderWay, 4u) << "job " << start.job;
    }
}

// One large file gets every thread; two share them.
TEST(ConvertAll, LargeFilesShareTheThreads) {
    {
        Recorder recorder({32 * MiB});
        run(jobsFor(1), 8, recorder.runner(kBytesInFlight));
        ASSERT_EQ(recorder.starts.size(), 1u);
        EXPECT_EQ(recorder.starts[0].threads, 8u);
    }
    {
        Recorder recorder({32 * MiB, 32 * MiB});
        run(jobsFor(2), 8, recorder.runner(kBytesInFlight));
        ASSERT_EQ(recorder.starts.size(), 2u);
        // The first takes its half; the second what is idle when it starts (all
        // of them if the first has finished by then).
        EXPECT_EQ(recorder.starts[0].threads, 4u);
        EXPECT_GE(recorder.starts[1].threads, 4u);
        EXPECT_LE(recorder.starts[1].threadsUnderWay, 8u);
    }
}

struct BudgetCase {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::uint64_t budget;
    unsigned threads;
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class Budget : public ::testing::TestWithParam<BudgetCase> {};

// Whatever the sizes, the bytes held by the jobs under way stay within the
// budget, except for a job that needs more alone: it runs with nothing beside it.
TEST_P(Budget, BytesUnderWayStayWithinIt) {
    const BudgetCase& c = GetParam();
    Recorder recorder(c.sizes);
    const Reported r = run(jobsFor(c.sizes.size()), c.threads, recorder.runner(c.budget));
    EXPECT_EQ(r.order, upTo(c.sizes.size()));
    ASSERT_EQ(recorder.starts.size(), c.sizes.size());
    bool besideAnother = false;
    for (const auto& start : recorder.starts) {
        if (start.bytes > c.budget)
            EXPECT_EQ(start.bytesBeside, 0u) << "job " << start.job << " needs more than the budget alone";
        else
            EXPECT_LE(start.bytesBeside + start.bytes, c.budget) << "job " << start.job;
        besideAnother = besideAnother || start.bytesBeside > 0;
    }
    EXPECT_TRUE(besideAnother) << "the budget should let some files run side by side";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Budget,
    ::testing::Values(BudgetCase{"fifteen_large_files", std::vector<std::uint64_t>(15, 32 * MiB), 256 * MiB, 15},
                      BudgetCase{"one_larger_than_the_budget_among_small",
                                 {2 * MiB, 3 * MiB, 300 * MiB, 1 * MiB, 2 * MiB, 5 * MiB, 1 * MiB}, 64 * MiB, 4},
                      BudgetCase{"many_small_a_tight_budget", std::vector<std::uint64_t>(50, 600 << 10), 24 * MiB, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// A job that writes where an earlier one writes, or reads what an earlier one
// wrote, starts only once that one has finished.
TEST(ConvertAll, JobsWaitForTheEarlierJobTheyDependOn) {
    std::vector<ConversionJob> jobs = jobsFor(30);
    jobs[7].destination = jobs[2].destination;
    jobs[12].destination = "out/./9.mid";     // job 9's output, written otherwise
    jobs[15].destination = jobs[20].source;  // job 20 reads what job 15 writes
    jobs[25].destination = "out//sub/../11.mid";  // job 11's, written otherwise again
    Recorder recorder(std::vector<std::uint64_t>(30, 10 << 10));
    run(jobs, 8, recorder.runner(kBytesInFlight));
    const auto startOf = [&](std::size_t job) {
        return *std::find_if(recorder.starts.begin(), recorder.starts.end(),
                             [&](const auto& s) { return s.job == job; });
    };
    const auto finishedBefore = [&](std::size_t job, std::size_t earlier) {
        const auto& f = startOf(job).finishedBefore;
        return std::find(f.begin(), f.end(), earlier) != f.end();
    };
    EXPECT_TRUE(finishedBefore(7, 2));
    EXPECT_TRUE(finishedBefore(12, 9));
    EXPECT_TRUE(finishedBefore(20, 15));
    EXPECT_TRUE(finishedBefore(25, 11));
}

// After a stop no further job starts; every job that had started is reported,
// in job order, and no other.
TEST(ConvertAll, StopStartsNoFurtherJob) {
    for (const std::size_t folders : {1u, 10u}) {
        std::atomic<bool> stop{false};
        Recorder recorder(std::vector<std::uint64_t>(200, 10 << 10));
        const Reported r = run(jobsFor(200, folders), 4, recorder.runner(kBytesInFlight), &stop, [&](std::size_t i) {
            if (i == 5) stop = true;
        });
        ASSERT_GE(r.order.size(), 6u);
        EXPECT_LT(r.order.size(), 200u);
        EXPECT_TRUE(std::is_sorted(r.order.begin(), r.order.end()));
        std::vector<std::size_t> started;
        for (const auto& start : recorder.starts) started.push_back(start.job);
        std::sort(started.begin(), started.end());
        EXPECT_EQ(started, r.order) << folders << " folders";
    }
}

// Jobs that write into one folder at the same time wait for each other on
// the folder in the kernel: while another folder has none under way, a job
// goes there instead, and every job is still reported in order.
TEST(ConvertAll, JobsUnderWayWriteIntoDifferentFolders) {
    Recorder recorder(std::vector<std::uint64_t>(80, 10 << 10));
    const Reported r = run(jobsFor(80, 8), 4, recorder.runner(kBytesInFlight));
    EXPECT_EQ(r.order, upTo(80));
    ASSERT_EQ(recorder.starts.size(), 80u);
    // Until folders run out of jobs, four threads always find one of eight free.
    for (std::size_t k = 0; k < 40; ++k) {
        const auto& start = recorder.starts[k];
        EXPECT_EQ(std::count(start.foldersUnderWay.begin(), start.foldersUnderWay.end(), start.folder), 0)
            << "job " << start.job << " started beside another in " << start.folder;
    }
}

TEST(ConvertAll, TooManyThreadsAreCutDownWithANote) {
    const unsigned most = kThreadsPerProcessor * availableProcessors();
    Recorder recorder(std::vector<std::uint64_t>(3 * most, 10 << 10));
    const Reported r = run(jobsFor(3 * most), 100000, recorder.runner(kBytesInFlight));
    EXPECT_EQ(r.order, upTo(3 * most));
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_NE(r.notes[0].find("100000 threads"), std::string::npos) << r.notes[0];
    EXPECT_NE(r.notes[0].find("using " + std::to_string(most)), std::string::npos) << r.notes[0];
    for (const auto& start : recorder.starts) EXPECT_LE(start.threadsUnderWay, most);
}

std::uint64_t addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// With no room for threads' stacks, the jobs still all convert, on fewer
// threads (down to the calling thread alone), and the caller is told. In a
// child, whose address space is cut to what it uses already (root too is held
// to that limit); the stacks of threads that ended before may still be reused.
TEST(ConvertAll, ThreadsThatCannotStartLeaveFewerWithANote) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::vector<ConversionJob> jobs = jobsFor(12);
        JobRunner runner;
        runner.sourceSize = [](const ConversionJob&) { return std::uint64_t{1000}; };
        runner.convert = [](const ConversionJob&, unsigned) { return ConversionOutcome{ConversionResult::Copied, {}, {}}; };
        std::vector<std::size_t> order;
        std::vector<std::string> notes;
        order.reserve(jobs.size());
        notes.reserve(4);
        const rlimit limit{addressSpaceInUse() + (1 << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
        runJobs(
            jobs, 6, runner, [&](std::size_t i, const ConversionOutcome&) { order.push_back(i); }, nullptr,
            [&](const std::string& note) { notes.push_back(note); });
        if (order != upTo(12)) _exit(11);
        if (notes.size() != 1 || notes[0].find("could start only ") != 0 ||
            notes[0].find(" of 6 threads") == std::string::npos) {
            for (const auto& note : notes) std::fprintf(stderr, "note: %s\n", note.c_str());
            _exit(12);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit; 11: not every job reported in order; 12: no note";
}

// A run streams: the first job starts while the source has more to give,
// and the source is never taken far ahead of what has been reported, however
// long it is.
TEST(ConvertStream, StartsAtOnceAndTakesOnlyAWindowAhead) {
    for (const unsigned threads : {1u, 4u}) {
        constexpr std::size_t kCount = 3000;
        std::mutex mutex;
        std::condition_variable started;
        bool firstStarted = false;
        std::size_t given = 0, reported = 0, mostAhead = 0;
        bool startedBeforeTheEnd = false;
        JobRunner runner;
        runner.sourceSize = [](const ConversionJob&) { return std::uint64_t{1000}; };
        runner.convert = [&](const ConversionJob&, unsigned) {
            const std::lock_guard lock(mutex);
            firstStarted = true;
            started.notify_all();
            return ConversionOutcome{ConversionResult::Copied, {}, {}};
        };
        std::vector<ConversionJob> jobs = jobsFor(kCount, 30);
        runStream(
            [&]() -> std::optional<RunEntry> {
                std::unique_lock lock(mutex);
                if (given == kCount) return std::nullopt;
                // Past the window's worth, wait for the first job: it must not need the whole source.
                if (given == 1000) startedBeforeTheEnd = started.wait_for(lock, std::chrono::seconds(5), [&] { return firstStarted; });
                mostAhead = std::max(mostAhead, given - reported);
                return RunEntry{"", jobs[given++], std::nullopt};
            },
            threads, runner,
            [&](std::size_t i, RunEntry&, const ConversionOutcome&) {
                const std::lock_guard lock(mutex);
                EXPECT_EQ(i, reported);
                ++reported;
            });
        EXPECT_EQ(reported, kCount);
        EXPECT_TRUE(startedBeforeTheEnd) << threads << " threads";
        EXPECT_LE(mostAhead, 600u) << threads << " threads";
    }
}

// One file after another, the next job's source is asked for before the job
// before it converts, skipping entries already decided, while the sources are
// found to come from the storage (looked at after the first file, then every
// 16); a run of many threads asks for none (its workers read side by side),
// and a stop asks for nothing more.
std::vector<std::string> readsAndConversions(unsigned threads, std::size_t count, const std::function<bool()>& fromStorage,
                                             std::size_t stopAfter = 0) {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::size_t converted = 0;
    std::atomic<bool> stop = false;
    const auto number = [](const ConversionJob& job) { return job.source.stem().string(); };
    JobRunner runner;
    runner.sourceSize = [](const ConversionJob&) { return std::uint64_t{1000}; };
    runner.readFromStorage = fromStorage;
    runner.readSoon = [&](const ConversionJob& job) {
        const std::lock_guard lock(mutex);
        seen.push_back("read " + number(job));
    };
    runner.convert = [&](const ConversionJob& job, unsigned) {
        const std::lock_guard lock(mutex);
        seen.push_back("convert " + number(job));
        if (++converted == stopAfter) stop = true;
        return ConversionOutcome{ConversionResult::Converted, {}, {}};
    };
    const std::vector<ConversionJob> jobs = jobsFor(count);
    std::size_t given = 0;
    runStream(
        [&]() -> std::optional<RunEntry> {
            if (given == jobs.size()) return std::nullopt;
            const std::size_t i = given++;
            // A source that cannot be listed is decided before it is run.
            if (i == 3) return RunEntry{"", jobs[i], ConversionOutcome{ConversionResult::SourceOpenFailed, {}, {}}};
            return RunEntry{"", jobs[i], std::nullopt};
        },
        threads, runner, [](std::size_t, RunEntry&, const ConversionOutcome&) {}, &stop);
    if (threads > 1) std::sort(seen.begin(), seen.end());
    return seen;
}

TEST(ConvertStream, OneAfterAnotherAsksForTheNextSourceWhileSourcesComeFromTheStorage) {
    const auto always = [] { return true; };
    EXPECT_EQ(readsAndConversions(1, 6, always), (std::vector<std::string>{"convert 0", "read 2", "convert 1", "read 4",
                                                                          "convert 2", "read 5", "convert 4", "convert 5"}));
    EXPECT_EQ(readsAndConversions(1, 6, always, 2), (std::vector<std::string>{"convert 0", "read 2", "convert 1"}));
    EXPECT_EQ(readsAndConversions(1, 6, [] { return false; }),
              (std::vector<std::string>{"convert 0", "convert 1", "convert 2", "convert 4", "convert 5"}));
    EXPECT_EQ(readsAndConversions(4, 6, always),
              (std::vector<std::string>{"convert 0", "convert 1", "convert 2", "convert 4", "convert 5"}));
    // From memory after the first look: the 16 files up to the next look read ahead, and no more.
    int looks = 0;
    const std::vector<std::string> seen = readsAndConversions(1, 60, [&] { return looks++ == 0; });
    EXPECT_EQ(looks, 4);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& e) { return e.starts_with("read"); }), 16);
}

// A stand-in for a file system that ignores letter case (FAT): an output
// whose name, case aside, is taken fails as DestinationExists. Namesakes of a
// run end the same at every thread count: the earlier file in the run's
// order takes the output, however long it takes, and each later one is left
// alone saying which file took it; a file that failed takes nothing.
TEST(ConvertStream, TheEarlierNamesakeWinsAtEveryThreadCount) {
    const auto folded = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::vector<RunEntry> entries;
    // 40 songs, then 40 namesakes by case (every third of the originals is no song),
    // then 40 exact namesakes of those: enough to cross the stored names' restarts.
    for (const char* prefix : {"Song", "song", "SONG"})
        for (int i = 0; i < 40; ++i) {
            const std::string name = std::string(prefix) + std::to_string(i) + ".mid";
            entries.push_back({"in/" + std::string(prefix) + "/" + name, {"in/" + name, "out/" + name}, std::nullopt});
        }
    std::vector<std::string> first;
    for (const unsigned threads : {1u, 2u, 8u, 0u}) {
        for (int round = 0; round < 3; ++round) {
            std::mutex mutex;
            std::set<std::string> onDisk;
            JobRunner runner;
            runner.sourceSize = [](const ConversionJob&) { return std::uint64_t{1000}; };
            runner.convert = [&](const ConversionJob& job, unsigned) {
                const std::string name = job.destination.filename().string();
                const std::size_t index = std::stoul(name.substr(4));
                // The originals take longer, so that at several threads a later one would overtake.
                if (name[1] == 'o') std::this_thread::sleep_for(std::chrono::microseconds(300 + 100 * (index % 5)));
                if (name.starts_with("Song") && index % 3 == 0) return ConversionOutcome{ConversionResult::NotMidi, {}, {}};
                const std::lock_guard lock(mutex);
                if (!onDisk.insert(folded(job.destination.string())).second)
                    return ConversionOutcome{ConversionResult::DestinationExists, {}, {}};
                return ConversionOutcome{ConversionResult::Converted, {}, {}};
            };
            std::size_t given = 0;
            std::vector<std::string> lines;
            runStream(
                [&]() -> std::optional<RunEntry> {
                    if (given == entries.size()) return std::nullopt;
                    return entries[given++];
                },
                threads, runner,
                [&](std::size_t, RunEntry& entry, const ConversionOutcome& outcome) {
                    lines.push_back(entry.shown + " " + std::to_string(toInt(outcome.result)) + " " + outcome.diagnostic);
                });
            ASSERT_EQ(lines.size(), entries.size());
            for (std::size_t i = 0; i < 40; ++i) {
                const std::string n = std::to_string(i);
                const bool noSong = i % 3 == 0;
                EXPECT_EQ(lines[i], "in/Song/Song" + n + ".mid " + (noSong ? "5 " : "0 "));
                // A namesake of a file that failed takes the output itself.
                EXPECT_EQ(lines[40 + i], "in/song/song" + n + ".mid " +
                                             (noSong ? "0 " : "1 same output as in/Song/Song" + n + ".mid in this run"));
                EXPECT_EQ(lines[80 + i], "in/SONG/SONG" + n + ".mid 1 same output as in/" +
                                             (noSong ? "song/song" : "Song/Song") + n + ".mid in this run");
            }
            if (first.empty()) first = lines;
            EXPECT_EQ(lines, first) << threads << " threads, round " << round;
        }
    }
}

}  // namespace
}  // namespace sorvane

namespace sorvane {
namespace {

// A small device that the jobs write into: each job writes its size in two
// halves, waiting between them for a job beside it (as large files do), and
// fails with ENOSPC, giving its first half back, when a half does not fit.
// What fits stays written.
class SmallDevice {
public:
    SmallDevice(std::uint64_t capacity, std::vector<std::uint64_t> sizes)
        : free_(capacity), sizes_(std::move(sizes)), attempts_(sizes_.size()) {}

    JobRunner runner() {
        JobRunner r;
        r.sourceSize = [](const ConversionJob&) { return std::uint64_t{10} << 10; };
        r.convert = [this](const ConversionJob& job, unsigned) { return write(indexOf(job)); };
        return r;
    }
    static std::size_t indexOf(const ConversionJob& job) { return std::stoul(job.source.stem().string()); }

    struct Attempt {
        unsigned beside;  // jobs under way when it started
        bool fitted;
        std::vector<std::size_t> finishedBefore;
    };
    std::vector<std::vector<Attempt>> attempts() const { return attempts_; }

private:
    ConversionOutcome write(std::size_t i) {
        std::unique_lock lock(mutex_);
        attempts_[i].push_back({underWay_++, false, finished_});
        const std::uint64_t half = sizes_[i] / 2;
        bool fits = half <= free_;
        if (fits) {
            free_ -= half;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return underWay_ > 1; });
            fits = sizes_[i] - half <= free_;
            if (fits) free_ -= sizes_[i] - half;
            else free_ += half;
        }
        --underWay_;
        attempts_[i].back().fitted = fits;
        finished_.push_back(i);
        if (fits) return {ConversionResult::Converted, {}, {}};
        return {ConversionResult::WriteFailed, std::make_error_code(std::errc::no_space_on_device), {}};
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t free_;
    unsigned underWay_ = 0;
    std::vector<std::uint64_t> sizes_;
    std::vector<std::vector<Attempt>> attempts_;
    std::vector<std::size_t> finished_;
};

// Five large songs onto a device with room for three: side by side they all
// start and run out of room; each that ran out beside others is written once
// more alone, after the jobs beside it have ended and with none started
// meanwhile, so the three that fit are written and only two fail.
// One too large for the device even alone fails after its second try, and one
// that ran out alone is not tried again.
TEST(ConvertAll, AFileOutOfSpaceBesideOthersIsTriedOnceMoreAlone) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sizes;
        unsigned threads;
        std::size_t converted;
    };
    for (const Case& c : {Case{"five onto room for three", {10, 10, 10, 10, 10}, 5, 3},
                          Case{"one larger than the device", {10, 40, 10}, 3, 2},
                          Case{"one thread: never beside another", {10, 10, 10, 10, 10}, 1, 3}}) {
        SmallDevice device(31, c.sizes);
        const Reported r = run(jobsFor(c.sizes.size()), c.threads, device.runner());
        EXPECT_EQ(r.order, upTo(c.sizes.size())) << c.name;
        EXPECT_EQ(std::count(r.results.begin(), r.results.end(), ConversionResult::Converted),
                  static_cast<long>(c.converted))
            << c.name;
        const auto attempts = device.attempts();
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            const auto& first = attempts[i].front();
            const bool retried = !first.fitted && (first.beside > 0 || attempts[i].size() > 1);
            EXPECT_EQ(attempts[i].size(), retried ? 2u : 1u) << c.name << ", job " << i;
            if (attempts[i].size() < 2) continue;
            // Alone, and after every job's first try.
            EXPECT_EQ(attempts[i][1].beside, 0u) << c.name << ", job " << i;
            for (std::size_t j = 0; j < attempts.size(); ++j) {
                const auto& before = attempts[i][1].finishedBefore;
                EXPECT_NE(std::find(before.begin(), before.end(), j), before.end())
                    << c.name << ": job " << i << " was tried again before job " << j << " had ended";
            }
        }
    }
}

// A job that waits for one to be tried again (it writes the same output)
// waits for that second try, as one job after another would.
TEST(ConvertAll, AJobWaitingForOneTriedAgainComesAfterIt) {
    std::vector<ConversionJob> jobs = jobsFor(4);
    jobs[3].destination = jobs[0].destination;
    // Room for one and a half: the first three run out of it side by side.
    SmallDevice device(15, {10, 10, 10, 10});
    const Reported r = run(jobs, 4, device.runner());
    EXPECT_EQ(r.order, upTo(4));
    const auto attempts = device.attempts();
    const auto& before = attempts[3].front().finishedBefore;
    EXPECT_EQ(std::count(before.begin(), before.end(), 0u), static_cast<long>(attempts[0].size()))
        << "job 3 started before every try of job 0 had ended";
}

// Jobs that an interruption stopped part way are cancelled, not failed: they
// are not reported; those finished before and after them are, in order.
TEST(ConvertAll, JobsCancelledByTheStopAreNotReported) {
    for (const unsigned threads : {1u, 4u}) {
        std::atomic<bool> stop{false}, oddUnderWay{false};
        std::mutex mutex;
        std::vector<std::size_t> ended;  // with an outcome worth reporting
        JobRunner runner;
        runner.sourceSize = [](const ConversionJob&) { return std::uint64_t{1} << 10; };
        runner.convert = [&](const ConversionJob& job, unsigned) -> ConversionOutcome {
            const std::size_t i = std::stoul(job.destination.stem().string());
            if (i == 6) {
                // The stop comes once job 7 is under way (on one thread it never is).
                for (int wait = 0; wait < 200 && !oddUnderWay; ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                stop = true;
            }
            // The odd jobs after it are under way when the stop comes, and cancelled part way.
            if (i > 6 && i % 2 == 1) {
                oddUnderWay = true;
                while (!stop) std::this_thread::sleep_for(std::chrono::microseconds(100));
                return {ConversionResult::WriteFailed, std::make_error_code(std::errc::operation_canceled), {}};
            }
            const std::lock_guard lock(mutex);
            ended.push_back(i);
            // A write that failed for a reason of its own stays a failure.
            if (i == 4) return {ConversionResult::WriteFailed, std::make_error_code(std::errc::io_error), {}};
            return {ConversionResult::Converted, {}, {}};
        };
        const Reported r = run(jobsFor(40), threads, runner, &stop);
        std::sort(ended.begin(), ended.end());
        EXPECT_EQ(r.order, ended) << threads << " threads";
        for (std::size_t k = 0; k < r.order.size(); ++k)
            EXPECT_EQ(r.results[k], r.order[k] == 4 ? ConversionResult::WriteFailed : ConversionResult::Converted);
        EXPECT_NE(std::find(r.order.begin(), r.order.end(), 6u), r.order.end()) << threads << " threads";
        EXPECT_EQ(oddUnderWay, threads > 1) << "no job was under way at the stop";
    }
}

// A namesake of a file that ran out of room beside another waits for that
// file's second try, which the calling thread makes when its line is due; the
// calling thread, which converts too, must never be the one that waits, or
// the run would hang. Job 0 ends once job 1 (slow) is under way beside it;
// the thread that ran it takes job 2, which fails beside job 1, and then
// finds job 3, which writes where job 2 does. Which thread that is varies, so
// the run is made many times, in a child that an alarm ends if it hangs.
TEST(ConvertAll, ANamesakeOfAFileTriedAgainNeverHangsTheRun) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);
        for (int round = 0; round < 20; ++round) {
            std::vector<ConversionJob> jobs = jobsFor(4);
            jobs[3].destination = jobs[2].destination;
            std::atomic<bool> slowUnderWay{false};
            std::atomic<int> triesOfFailing{0};
            JobRunner runner;
            runner.sourceSize = [](const ConversionJob&) { return std::uint64_t{10} << 10; };
            runner.convert = [&](const ConversionJob& job, unsigned) -> ConversionOutcome {
                const std::size_t i = std::stoul(job.source.stem().string());
                if (i == 1) {
                    slowUnderWay = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                }
                // Jobs 0 and 2 end once job 1 is under way beside them.
                if (i != 1)
                    for (int wait = 0; wait < 100 && !slowUnderWay; ++wait)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (i == 2 && triesOfFailing++ == 0)
                    return {ConversionResult::WriteFailed, std::make_error_code(std::errc::no_space_on_device), {}};
                return {i == 3 ? ConversionResult::DestinationExists : ConversionResult::Converted, {}, {}};
            };
            std::vector<ConversionResult> results;
            runJobs(jobs, 2, runner, [&](std::size_t, const ConversionOutcome& outcome) { results.push_back(outcome.result); });
            if (results != std::vector<ConversionResult>{ConversionResult::Converted, ConversionResult::Converted,
                                                         ConversionResult::Converted,
                                                         ConversionResult::DestinationExists})
                _exit(11);
            if (triesOfFailing != 2) _exit(12);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the run hung";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: wrong results; 12: the failed file not tried again";
}

// A run on N threads converts on N workers, and the calling thread converts
// nothing: a file it converted would hold back every line due meanwhile.
TEST(ConvertAll, ConvertsOnAsManyThreadsAsAskedAndTheCallingThreadOnlyReports) {
    for (const unsigned threads : {2u, 4u}) {
        std::mutex mutex;
        std::set<std::thread::id> converting;
        JobRunner runner;
        runner.sourceSize = [](const ConversionJob&) { return std::uint64_t{1} << 10; };
        runner.convert = [&](const ConversionJob&, unsigned) -> ConversionOutcome {
            {
                const std::lock_guard lock(mutex);
                converting.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return {ConversionResult::Converted, {}, {}};
        };
        const Reported r = run(jobsFor(200, 4), threads, runner);
        EXPECT_EQ(r.order, upTo(200));
        EXPECT_LE(converting.size(), threads) << threads << " threads";
        EXPECT_EQ(converting.count(r.caller), 0u) << threads << " threads: the calling thread converted";
    }
}

}  // namespace
}  // namespace sorvane
