// The progress line, seen on a real terminal (a pseudo-terminal) as a user
// would see it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/test_files.h"

namespace {

namespace fs = std::filesystem;
using sorvane::test::Bytes;
using sorvane::test::TempFolder;
namespace test = sorvane::test;

std::string s(const fs::path& p) { return p.string(); }

struct TerminalRun {
    int status = -1;
    std::string terminal;  // what standard error, a terminal, received
    std::string out;
    std::chrono::duration<double> took{};
};

// `term`: the TERM the program sees (nullptr: none).
TerminalRun runOnATerminal(const std::vector<std::string>& args, const char* term = "xterm") {
    TerminalRun r;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return r;
    const std::string slave = ::ptsname(master);
    TempFolder capture;
    const fs::path outPath = capture / "stdout";
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int terminal = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (terminal < 0 || out < 0) ::_exit(126);
        ::dup2(out, 1);
        ::dup2(terminal, 2);
        ::close(master);
        term ? ::setenv("TERM", term, 1) : ::unsetenv("TERM");
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(SORVANE_CONVERT));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(SORVANE_CONVERT, argv.data());
        ::_exit(127);
    }
    // Read while it runs, so that the terminal never fills; the end shows as
    // EIO once the child's side is closed.
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0) r.terminal.append(buffer, static_cast<std::size_t>(got));
        else if (got < 0 && errno == EINTR) continue;
        else break;
    }
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.took = std::chrono::steady_clock::now() - start;
    ::close(master);
    const Bytes out = test::readFile(outPath);
    r.out.assign(out.begin(), out.end());
    return r;
}

Bytes largeSong() {
    Bytes body = {0x00, 0x90, 0x3C, 0x40};
    while (body.size() < (4 << 20)) body.insert(body.end(), {0x01, 0x3C, 0x40});
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    return test::join({test::header(1, 2, 96), test::track(body), test::track({0x00, 0xFF, 0x2F, 0x00})});
}

struct TermCase {
    const char* name;
    const char* term;
    bool escapes;  // whether the terminal is sent ESC [K
};
void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }

class ProgressLine : public ::testing::TestWithParam<TermCase> {};

// Where TERM says the terminal takes escape sequences, the line is cleared with
// ESC [K; where TERM is unset or "dumb", no escape sequence is sent: the line
// is drawn after a carriage return, padded with spaces over a longer one
// before it, and taken away by spaces.
TEST_P(ProgressLine, ALongRunShowsOneSelfUpdatingLineAndTakesItAway) {
    // The line shows once a run has taken a second. How many songs take that
    // long depends on the machine: a run too short is made again with more.
    constexpr double kLongEnough = 1.6;  // seconds
    TempFolder in;
    const fs::path first = in.write("song0000.mid", largeSong());
    int songs = 1;
    TerminalRun r;
    for (int wanted = 60, attempt = 0; attempt < 4; ++attempt) {
        for (; songs < wanted; ++songs) fs::create_hard_link(first, in / ("song" + std::to_string(1000 + songs) + ".mid"));
        TempFolder out;
        r = runOnATerminal({"-j1", "-o", s(out.path()), s(in.path())}, GetParam().term);
        if (r.took.count() >= kLongEnough && !r.terminal.empty()) break;
        // Too short, or on a machine so busy that the run's start ate the
        // second before the line: made again with more songs.
        wanted = std::max(2 * songs, static_cast<int>(songs * 1.5 * kLongEnough / std::max(r.took.count(), 0.05)) + 1);
    }
    ASSERT_GE(r.took.count(), kLongEnough) << "no run took long enough to show the line";
    const std::string total = std::to_string(songs);
    EXPECT_EQ(r.status, 0);
    // Redrawn in place: each drawing starts at the line's beginning, and no
    // newline ever reaches the terminal.
    if (GetParam().escapes) {
        EXPECT_NE(r.terminal.find("\r\033[K"), std::string::npos) << r.terminal;
        EXPECT_TRUE(r.terminal.ends_with("\r\033[K")) << "the line is left on the screen";
    } else {
        EXPECT_EQ(r.terminal.find('\033'), std::string::npos) << r.terminal;
        ASSERT_TRUE(r.terminal.starts_with("\r")) << r.terminal;
        // Taken away: the last drawing is overwritten by as many spaces.
        const std::size_t lastDrawn = r.terminal.rfind('\r', r.terminal.size() - 2);
        ASSERT_NE(lastDrawn, std::string::npos);
        const std::string erased = r.terminal.substr(lastDrawn + 1);
        EXPECT_TRUE(erased.ends_with("\r") && erased.find_first_not_of(' ') == erased.size() - 1) << erased;
        EXPECT_GT(erased.size(), 20u) << "fewer spaces than the line had columns";
    }
    EXPECT_NE(r.terminal.find("/" + total + " files, "), std::string::npos) << r.terminal;
    EXPECT_NE(r.terminal.find(" files/s: " + (in / "song").string()), std::string::npos) << r.terminal;
    EXPECT_EQ(r.terminal.find('\n'), std::string::npos) << r.terminal;
    // The report itself is untouched by it.
    EXPECT_TRUE(r.out.ends_with(total + " files: " + total + " converted, 0 copied, 0 left alone, 0 not converted\n"))
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Terms, ProgressLine,
                         ::testing::Values(TermCase{"xterm", "xterm", true}, TermCase{"dumb", "dumb", false},
                                           TermCase{"unset", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Progress, AShortRunShowsNothing) {
    TempFolder in, out;
    const TerminalRun r = runOnATerminal({"-o", s(out.path()), s(in.write("a.mid", test::kTwoTracks))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.terminal, "");
}

}  // namespace
