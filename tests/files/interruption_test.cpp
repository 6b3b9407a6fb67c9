// Interrupted runs: whatever ends a batch (Ctrl-C, kill, a closed terminal, a
// closed pipe, SIGKILL) and whenever, the output folder holds only complete,
// correct files, and the program ends by the signal itself.
#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch/interruption.h"
#include "engine/convert_file.h"
#include "tests/files/support.h"
#include "tests/robustness/support.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using robust::Bytes;
using robust::TempDir;

// Many songs (hard links to two files: one to merge, one to copy) and what each must become.
struct ManySongs {
    static constexpr int kCount = 400;
    TempDir sources;
    std::map<std::string, Bytes> expected;
    ManySongs() {
        const Bytes merged = robust::songOf(16, 2500);
        Bytes single = robust::songOf(1, 20000);
        single[9] = 0;  // format 0: copied as it is
        robust::writeFile(sources / "base-merged", merged);
        robust::writeFile(sources / "base-single", single);
        std::vector<std::uint8_t> converted;
        convertBytes(merged, converted);
        for (int i = 0; i < kCount; ++i) {
            const bool copy = i % 4 == 3;
            const std::string name = "song" + std::to_string(1000 + i) + ".mid";
            fs::create_hard_link(sources / (copy ? "base-single" : "base-merged"), sources / name);
            expected[name] = copy ? single : Bytes(converted.begin(), converted.end());
        }
    }
};

struct Interruption {
    const char* name;
    int signal;           // 0: the reader closes the pipe instead
    int afterLines;       // how many files are reported before it comes
    bool twice = false;   // a second Ctrl-C right after the first
};

void PrintTo(const Interruption& interruption, std::ostream* out) { *out << interruption.name; }

class InterruptedRun : public ::testing::TestWithParam<std::tuple<Interruption, PublishingWay>> {
protected:
    static void SetUpTestSuite() { songs = new ManySongs; }
    static void TearDownTestSuite() { delete songs; }
    static ManySongs* songs;
    TempDir out;
};
ManySongs* InterruptedRun::songs = nullptr;

TEST_P(InterruptedRun, LeavesOnlyCompleteFilesAndEndsByTheSignal) {
    const auto& [interruption, way] = GetParam();
    if (way == PublishingWay::UnnamedFile && !test::offersUnnamedFiles(out.path()))
        GTEST_SKIP() << "the temporary folder's file system has no O_TMPFILE";
    if (way != PublishingWay::UnnamedFile && !test::seccompWorksHere())
        GTEST_SKIP() << "no seccomp filter can be loaded here (built without libseccomp-dev, or forbidden)";
    const std::string wayName = test::nameOf(way);
    int lines[2];
    ASSERT_EQ(::pipe(lines), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(lines[1], 1);
        ::close(lines[0]);
        ::close(lines[1]);
        ::execl(SORVANE_INTERRUPTED_RUN_DRIVER, "driver", out.path().c_str(), "2", songs->sources.path().c_str(),
                wayName.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(lines[1]);
    FILE* reader = ::fdopen(lines[0], "r");
    std::set<std::string> reported;  // converted or copied, as the run said
    int seen = 0;
    bool signalled = false;
    char line[512];
    while (std::fgets(line, sizeof line, reader)) {
        const std::string text(line);
        if (text.starts_with("song")) {
            ++seen;
            const auto tab = text.find('\t');
            const int result = std::stoi(text.substr(tab + 1));
            if (result == 0 || result == 6) reported.insert(text.substr(0, tab));
        }
        if (!signalled && (text == "started\n" ? 0 : seen) == interruption.afterLines) {
            signalled = true;
            if (interruption.signal == 0) break;  // the reader goes away: SIGPIPE or EPIPE at the next line
            ::kill(child, interruption.signal);
            if (interruption.twice) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ::kill(child, interruption.signal);
            }
        }
    }
    std::fclose(reader);
    int status = 0;
    ::waitpid(child, &status, 0);

    const int expectedSignal = interruption.signal ? interruption.signal : SIGPIPE;
    ASSERT_TRUE(signalled) << "the run ended before the interruption";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run was not ended by the signal, status " << status;
    EXPECT_EQ(WTERMSIG(status), expectedSignal);
    EXPECT_LT(seen, ManySongs::kCount) << "every file was done: the interruption came too late to tell";

    // A killed process cannot remove what it was writing: a temporary file
    // (and its empty reservation), or in place a file under its own name.
    // Only an unnamed file is gone with it.
    const bool killed = interruption.signal == SIGKILL;
    if (killed && way == PublishingWay::InPlace) return;
    // A second Ctrl-C ends the run at once: a temporary file that a worker
    // was writing just then may be left, where files are made with a name. An
    // unnamed file is gone with the process all the same.
    const bool endedAtOnce = killed || interruption.twice;
    std::set<std::string> present;
    for (const std::string& name : robust::treeOf(out.path())) {
        const auto it = songs->expected.find(name);
        if (it == songs->expected.end() && endedAtOnce && way != PublishingWay::UnnamedFile &&
            (name.starts_with(".sorvane-") || name.starts_with("SV")))
            continue;
        // A reservation whose writer died with the run, filled in part or not
        // at all (it starts with the marker), beside its companion.
        if (it != songs->expected.end() && killed && way == PublishingWay::ReserveThenFill && !reported.count(name)) {
            const Bytes left = robust::readFile(out / name);
            const std::string_view marker = "sorvane: name reserved\n";
            if (left.empty() || (left.size() >= marker.size() && std::equal(marker.begin(), marker.end(), left.begin())))
                continue;
        }
        ASSERT_NE(it, songs->expected.end()) << name << " is left in the output folder";
        EXPECT_EQ(robust::readFile(out / name), it->second) << name << " is not complete";
        present.insert(name);
    }
    for (const std::string& name : reported) EXPECT_TRUE(present.count(name)) << name << " was reported but is missing";
    // A signal that can be caught lets every finished file be reported (a
    // second Ctrl-C does not wait for that).
    if (!killed && interruption.signal != 0 && !interruption.twice) {
        EXPECT_EQ(present, reported);
    }

    // Whatever was left, a run into the same folder takes none of it for a
    // finished song: afterwards every song is there, equal to a clean run's,
    // and nothing else.
    const std::string rerun = "'" SORVANE_INTERRUPTED_RUN_DRIVER "' '" + out.path().string() + "' 2 '" +
                              songs->sources.path().string() + "' " + wayName;
    FILE* again = ::popen(rerun.c_str(), "r");
    ASSERT_NE(again, nullptr);
    while (std::fgets(line, sizeof line, again)) {
        const std::string text(line);
        if (!text.starts_with("song")) continue;
        const std::string name = text.substr(0, text.find('\t'));
        const int result = std::stoi(text.substr(text.find('\t') + 1));
        EXPECT_TRUE(result == 0 || result == 6 || (result == 1 && present.count(name)))
            << name << " gave " << result << " on the run after";
    }
    EXPECT_EQ(::pclose(again), 0);
    std::set<std::string> all;
    for (const auto& [name, bytes] : songs->expected) all.insert(name);
    EXPECT_EQ(robust::treeOf(out.path()), all);
    for (const auto& [name, bytes] : songs->expected) EXPECT_EQ(robust::readFile(out / name), bytes) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptedRun,
    ::testing::Combine(
        ::testing::Values(Interruption{"CtrlCAtTheStart", SIGINT, 0}, Interruption{"CtrlCAfter20", SIGINT, 20},
                          Interruption{"CtrlCAfter100", SIGINT, 100}, Interruption{"CtrlCTwice", SIGINT, 20, true},
                          Interruption{"TermAtTheStart", SIGTERM, 0}, Interruption{"TermAfter50", SIGTERM, 50},
                          Interruption{"HangUpAfter10", SIGHUP, 10}, Interruption{"HangUpAfter100", SIGHUP, 100},
                          Interruption{"KillAtTheStart", SIGKILL, 0}, Interruption{"KillAfter50", SIGKILL, 50},
                          Interruption{"ClosedPipeAfter5", 0, 5}, Interruption{"ClosedPipeAfter60", 0, 60}),
        ::testing::Values(PublishingWay::UnnamedFile, PublishingWay::RenameNoReplace,
                          PublishingWay::ReserveThenFill, PublishingWay::InPlace)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + test::nameOf(std::get<1>(info.param));
    });

// A program started with standard descriptors closed gets the null device on
// them, so that no output file takes descriptor 1 or 2.
TEST(StandardStreams, ClosedOnesGetTheNullDeviceAndOpenOnesStay) {
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    const std::string findings = test::inChild([&](test::Findings& f) {
        int keep[2];
        f.expect(::pipe(keep) == 0 && ::dup2(keep[1], 1) == 1, "cannot put a pipe on 1");
        ::close(0);
        ::close(2);
        openClosedStandardStreams();
        for (const int fd : {0, 2}) {
            struct stat st {};
            f.expect(::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev,
                     std::to_string(fd) + " is not the null device");
        }
        struct stat one {};
        f.expect(::fstat(1, &one) == 0 && S_ISFIFO(one.st_mode), "the pipe on 1 was replaced");
        TempDir dir;
        const int file = ::open((dir / "x").c_str(), O_WRONLY | O_CREAT, 0600);
        f.expect(file > 2, "a new file took descriptor " + std::to_string(file));
    });
    EXPECT_EQ(findings, "");
}

// A signal ignored by whoever started the program (nohup) stays ignored.
TEST(InterruptionHandlers, LeaveIgnoredSignalsIgnored) {
    const std::string findings = test::inChild([](test::Findings& f) {
        ::signal(SIGHUP, SIG_IGN);
        installInterruptionHandlers();
        ::raise(SIGHUP);
        f.expect(!stopRequested().load(), "an ignored hang-up stopped the run");
        ::raise(SIGTERM);
        f.expect(stopRequested().load() && interruptingSignal() == SIGTERM, "SIGTERM did not stop the run");
    });
    EXPECT_EQ(findings, "");
}

}  // namespace
}  // namespace sorvane
