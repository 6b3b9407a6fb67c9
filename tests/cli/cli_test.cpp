#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "tests/engine/test_files.h"

namespace {

namespace fs = std::filesystem;
using sorvane::test::Bytes;
using sorvane::test::TempFolder;
namespace test = sorvane::test;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<std::string> outLines() const { return linesOf(out); }
    std::vector<std::string> errLines() const { return linesOf(err); }
};

struct RunSetting {
    bool asUser = false;         // as an ordinary user even when the tests run as root, so that permissions count
    std::string input;           // standard input
    fs::path workingFolder;      // where the program starts, when not empty
    fs::path output;             // standard output goes here instead of being caught
    bool outputClosed = false;   // the program starts with standard output closed
    // Set in the program's environment (an empty value unsets). Before them the
    // locale is made plain (LC_ALL=C, no LANG, LANGUAGE or LC_MESSAGES), so that
    // the system's reasons are English whatever the tests run under.
    std::vector<std::pair<std::string, std::string>> environment;
};

void setEnvironment(const std::vector<std::pair<std::string, std::string>>& environment) {
    for (const char* name : {"LANG", "LANGUAGE", "LC_MESSAGES"}) ::unsetenv(name);
    ::setenv("LC_ALL", "C", 1);
    for (const auto& [name, value] : environment)
        value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
}

// Execs sorvane-convert in a child that has been set up by `prepare`.
template <typename Prepare>
pid_t start(const std::vector<std::string>& args, const fs::path& workingFolder, Prepare prepare) {
    const pid_t child = ::fork();
    if (child == 0) {
        prepare();
        if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ::_exit(124);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(SORVANE_CONVERT));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(SORVANE_CONVERT, argv.data());
        ::_exit(127);
    }
    return child;
}

// Runs the built sorvane-convert with its output and errors caught in files.
Outcome run(const std::vector<std::string>& args, const RunSetting& setting = {}) {
    TempFolder capture;
    const fs::path inPath = capture / "stdin", errPath = capture / "stderr";
    const fs::path outPath = setting.output.empty() ? capture / "stdout" : setting.output;
    test::writeFile(inPath, test::ascii(setting.input));
    const pid_t child = start(args, setting.workingFolder, [&] {
        const int in = ::open(inPath.c_str(), O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (setting.outputClosed) ::close(1);
        setEnvironment(setting.environment);
        if (setting.asUser && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
    });
    Outcome r;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (setting.output.empty()) {
        const Bytes out = test::readFile(outPath);
        r.out.assign(out.begin(), out.end());
    }
    const Bytes err = test::readFile(errPath);
    r.err.assign(err.begin(), err.end());
    return r;
}

Outcome run(const std::vector<std::string>& args, bool asUser) {
    RunSetting setting;
    setting.asUser = asUser;
    return run(args, setting);
}
RunSetting startingIn(const fs::path& folder) {
    RunSetting setting;
    setting.workingFolder = folder;
    return setting;
}
RunSetting withInput(const std::string& input) {
    RunSetting setting;
    setting.input = input;
    return setting;
}
RunSetting reportTo(const fs::path& output) {
    RunSetting setting;
    setting.output = output;
    return setting;
}

using sorvane::test::kOneTrack;
using sorvane::test::kTwoTracks;
using sorvane::test::kTwoTracksOut;
// Declares two tracks and ends after the first.
const Bytes kBadTrack = test::join({test::header(1, 2, 96), test::track({0x00, 0xFF, 0x2F, 0x00})});

// A two-track file of about 4 MB, which takes a noticeable time to convert.
Bytes largeSong() {
    Bytes body = {0x00, 0x90, 0x3C, 0x40};
    while (body.size() < (4 << 20)) body.insert(body.end(), {0x01, 0x3C, 0x40});
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    return test::join({test::header(1, 2, 96), test::track(body), test::track({0x00, 0xFF, 0x2F, 0x00})});
}

// "000.mid", "001.mid"...
std::string songName(std::size_t i) {
    const std::string number = std::to_string(i);
    return std::string(number.size() < 3 ? 3 - number.size() : 0, '0') + number + ".mid";
}

// A folder of `count` large songs that costs one file's room: hard links.
void fillWithLargeSongs(const TempFolder& in, std::size_t count) {
    const fs::path first = in.write(songName(0), largeSong());
    for (std::size_t i = 1; i < count; ++i) fs::create_hard_link(first, in / songName(i));
}

const std::string kConverted = "\t0\t转换成功";
const std::string kCopied = "\t6\t转换成功";
const std::string kExists = "\t1\t该文件已存在于目标路径";
const std::string kOpenFailed = "\t2\t打开文件失败";
const std::string kNotMidi = "\t5\t该文件不是mid文件";
const std::string kBad = "\t4\t该文件不是mid文件";

std::string s(const fs::path& p) { return p.string(); }

TEST(Cli, FolderOfMixedFiles) {
    TempFolder in, out;
    in.write("a.mid", kTwoTracks);
    in.write("b.MID", kOneTrack);
    in.write("c.Midi", kTwoTracks);
    in.write("d.kar", kOneTrack);
    in.write("e.RMI", test::rmid(kTwoTracks));
    in.write("f.mid", test::ascii("not midi"));
    in.write("g.mid", kBadTrack);
    // Not taken: other extensions, a folder with a MIDI name, a subfolder without -r.
    in.write("notes.txt", kTwoTracks);
    in.write("h.mid.bak", kTwoTracks);
    in.write("i.mi", kTwoTracks);
    in.write("mid", kTwoTracks);
    fs::create_directory(in / "folder.mid");
    in.write("sub/j.mid", kTwoTracks);

    const Outcome r = run({"-o", s(out.path()), s(in.path())});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> expected = {
        s(in / "a.mid") + kConverted, s(in / "b.MID") + kCopied,  s(in / "c.Midi") + kConverted,
        s(in / "d.kar") + kCopied,    s(in / "e.RMI") + kConverted, s(in / "f.mid") + kNotMidi,
        s(in / "g.mid") + kBad,       "7 files: 3 converted, 2 copied, 0 left alone, 2 not converted",
    };
    EXPECT_EQ(r.outLines(), expected);
    EXPECT_EQ(out.names(), (std::set<std::string>{"a.mid", "b.MID", "c.Midi", "d.kar", "e.RMI"}));
    EXPECT_EQ(test::readFile(out / "a.mid"), kTwoTracksOut);
    EXPECT_EQ(test::readFile(out / "b.MID"), kOneTrack);
    EXPECT_EQ(test::readFile(out / "e.RMI"), kTwoTracksOut);  // a plain MIDI file now
}

// Each failure gives one line on standard error, "sorvane-convert: PATH: REASON",
// in the order of the files; the engine's "Wrong MT!" is part of its reason.
TEST(Cli, EachFailureSaysWhyOnStandardError) {
    TempFolder in, out;
    const auto bad = in.write("bad.mid", kBadTrack);
    const auto text = in.write("text.mid", test::ascii("not midi"));
    const auto good = in.write("good.mid", kTwoTracks);
    const Outcome r = run({"-o", s(out.path()), s(bad), s(good), s(in / "missing.mid"), s(text)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(bad) + kBad, s(good) + kConverted,
                                                      s(in / "missing.mid") + kOpenFailed, s(text) + kNotMidi,
                                                      "4 files: 1 converted, 0 copied, 0 left alone, 3 not converted"}));
    EXPECT_EQ(r.out.find("Wrong MT!"), std::string::npos);
    EXPECT_EQ(r.errLines(),
              (std::vector<std::string>{
                  "sorvane-convert: " + s(bad) + ": a track chunk is missing or is no chunk at all (Wrong MT!)",
                  "sorvane-convert: " + s(in / "missing.mid") + ": No such file or directory",
                  "sorvane-convert: " + s(text) + ": not a Standard MIDI File"}));
}

TEST(Cli, RecursiveMirrorsTheSubfolders) {
    TempFolder in, out;
    in.write("a.mid", kTwoTracks);
    in.write("sub/b.mid", kOneTrack);
    in.write("sub/deeper/c.kar", kTwoTracks);
    in.write("sub/deeper/skip.txt", kTwoTracks);
    const Outcome r = run({"-r", "-o", s(out / "new"), s(in.path())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(in / "a.mid") + kConverted, s(in / "sub/b.mid") + kCopied,
                                                      s(in / "sub/deeper/c.kar") + kConverted,
                                                      "3 files: 2 converted, 1 copied, 0 left alone, 0 not converted"}));
    EXPECT_EQ(test::readFile(out / "new/a.mid"), kTwoTracksOut);
    EXPECT_EQ(test::readFile(out / "new/sub/b.mid"), kOneTrack);
    EXPECT_EQ(test::readFile(out / "new/sub/deeper/c.kar"), kTwoTracksOut);
    EXPECT_FALSE(fs::exists(out / "new/sub/deeper/skip.txt"));
}

// Files come in the order of their paths name by name: a folder's files before
// a name that only extends the folder's name, whatever the characters that
// sort below the separator. What each entry is comes from the listing: a link
// to a song is taken, a link to a folder is not followed, a FIFO with a song's
// name is taken and fails with its reason, as a link to nothing does.
TEST(Cli, RecursiveRunTakesPathsNameByNameAndEntriesByWhatTheyAre) {
    TempFolder in, out, elsewhere;
    for (const char* name : {"a0.mid", "a.mid", "a-b/x.mid", "a b.mid", "a/z.mid", "a/y/w.mid"})
        in.write(name, kTwoTracks);
    elsewhere.write("inside.mid", kTwoTracks);
    fs::create_symlink(in / "a.mid", in / "linked.mid");
    fs::create_directory_symlink(elsewhere.path(), in / "folder link");
    ASSERT_EQ(::mkfifo((in / "pipe.mid").c_str(), 0600), 0);
    const Outcome r = run({"-r", "-o", s(out.path()), s(in.path())});
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> expected;
    for (const char* name : {"a/y/w.mid", "a/z.mid", "a b.mid", "a-b/x.mid", "a.mid", "a0.mid", "linked.mid"})
        expected.push_back(s(in / name) + kConverted);
    expected.push_back(s(in / "pipe.mid") + kOpenFailed);
    expected.push_back("8 files: 7 converted, 0 copied, 0 left alone, 1 not converted");
    EXPECT_EQ(r.outLines(), expected);
    EXPECT_EQ(r.errLines(),
              std::vector<std::string>{"sorvane-convert: " + s(in / "pipe.mid") + ": Operation not supported"});
    EXPECT_EQ(test::readFile(out / "linked.mid"), kTwoTracksOut);
}

// Converting a folder into a folder inside it, twice: what the first run wrote
// is output, not input for the second, and the second run, which leaves
// everything alone, succeeds.
TEST(Cli, RecursiveRunSkipsAnOutputFolderInsideTheInput) {
    TempFolder in;
    in.write("a.mid", kTwoTracks);
    in.write("sub/b.mid", kOneTrack);
    const fs::path out = in / "converted";
    const Outcome first = run({"-r", "-o", s(out), s(in.path())});
    EXPECT_EQ(first.status, 0) << first.err;
    const Outcome second = run({"-r", "-o", s(out), s(in.path())});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.outLines(), (std::vector<std::string>{s(in / "a.mid") + kExists, s(in / "sub/b.mid") + kExists,
                                                           "2 files: 0 converted, 0 copied, 2 left alone, 0 not converted"}));
    EXPECT_EQ(TempFolder::namesIn(out), (std::set<std::string>{"a.mid", "sub"}));
    EXPECT_EQ(TempFolder::namesIn(out / "sub"), std::set<std::string>{"b.mid"});
}

// A mirrored folder that cannot be made (a file or a link stands at its place)
// fails its files alone, and nothing is written through the link.
TEST(Cli, RecursiveRunWithABlockedSubfolder) {
    TempFolder in, out, elsewhere;
    in.write("a.mid", kTwoTracks);
    in.write("file/b.mid", kTwoTracks);
    in.write("link/c.mid", kTwoTracks);
    test::writeFile(out / "file", {});
    fs::create_directory_symlink(elsewhere.path(), out / "link");
    const Outcome r = run({"-r", "-o", s(out.path()), s(in.path())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(in / "a.mid") + kConverted,
                                                      s(in / "file/b.mid") + "\t7\t写入文件失败",
                                                      s(in / "link/c.mid") + "\t7\t写入文件失败",
                                                      "3 files: 1 converted, 0 copied, 0 left alone, 2 not converted"}));
    EXPECT_EQ(r.errLines().size(), 2u) << r.err;
    EXPECT_TRUE(elsewhere.names().empty());
}

TEST(Cli, NoLimitOf100Files) {
    TempFolder in, out;
    for (int i = 0; i < 150; ++i) in.write("song" + std::to_string(1000 + i) + ".mid", kOneTrack);
    const Outcome r = run({"-o", s(out.path()), s(in.path())});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.outLines().size(), 151u);
    EXPECT_EQ(r.outLines().front(), s(in / "song1000.mid") + kCopied);
    EXPECT_EQ(r.outLines().back(), "150 files: 0 converted, 150 copied, 0 left alone, 0 not converted");
    EXPECT_EQ(out.names().size(), 150u);
}

TEST(Cli, TwoInputsOnOneOutputName) {
    TempFolder in, out;
    const auto first = in.write("one/x.mid", kTwoTracks);
    const auto second = in.write("two/x.mid", kOneTrack);
    for (const char* jobs : {"1", "4"}) {
        TempFolder target;
        const Outcome r = run({"-j", jobs, "-o", s(target.path()), s(first), s(second)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(first) + kConverted, s(second) + kExists,
                                                          "2 files: 1 converted, 0 copied, 1 left alone, 0 not converted"}));
        EXPECT_EQ(test::readFile(target / "x.mid"), kTwoTracksOut);
    }
}

TEST(Cli, LinesComeOutInInputOrderWhateverFinishesFirst) {
    TempFolder in;
    // The large files come first, so the small ones finish before them.
    const Bytes large = largeSong();
    std::vector<std::string> args = {"-j", "8", "-o", ""};
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string name = std::to_string((i * 17) % 40) + ".mid";
        const auto path = in.write(name, i < 3 ? large : i % 3 == 0 ? kOneTrack : kTwoTracks);
        args.push_back(s(path));
        expected.push_back(s(path) + (i >= 3 && i % 3 == 0 ? kCopied : kConverted));
    }
    expected.push_back("40 files: 27 converted, 13 copied, 0 left alone, 0 not converted");
    for (const char* jobs : {"8", "1"}) {
        TempFolder out;
        args[1] = jobs;
        args[3] = s(out.path());
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.outLines(), expected) << jobs << " jobs";
        EXPECT_EQ(out.names().size(), 40u);
    }
}

// Read through a pipe, the first line comes while the run is still going, not
// when it ends.
TEST(Cli, LinesAreStreamedThroughAPipe) {
    TempFolder in, out;
    fillWithLargeSongs(in, 100);  // about 5 s at one thread, where a file takes 50 ms
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = start({"-j1", "-o", s(out.path()), s(in.path())}, {}, [&] {
        ::dup2(pipeEnds[1], 1);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    });
    ASSERT_GT(child, 0);
    ::close(pipeEnds[1]);
    std::string firstLine;
    char c;
    while (::read(pipeEnds[0], &c, 1) == 1 && c != '\n') firstLine += c;
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ::close(pipeEnds[0]);
    EXPECT_EQ(firstLine, s(in / "000.mid") + kConverted);
    EXPECT_EQ(ended, 0) << "the first line came only when the run had ended";
}

// What a pipe gave until it was closed at the other end.
std::string readAll(int fd) {
    std::string all;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got > 0) all.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR) break;
    }
    return all;
}

std::string readLine(int fd) {
    std::string line;
    for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
    return line;
}

struct SignalCase {
    const char* name;
    int signal;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class CliInterrupted : public ::testing::TestWithParam<SignalCase> {};

// Stopped in the middle of a run, the program has written the line of every
// file it finished, in order; what is in OUTDIR is exactly those files,
// complete; and it ends by the signal itself, as the shell expects.
TEST_P(CliInterrupted, KeepsTheLinesOfEveryFinishedFileAndNothingPartial) {
    TempFolder in, out, capture;
    fillWithLargeSongs(in, 100);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = start({"-j4", "-o", s(out.path()), s(in.path())}, {}, [&] {
        ::dup2(pipeEnds[1], 1);
        const int err = ::open((capture / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    });
    ASSERT_GT(child, 0);
    ::close(pipeEnds[1]);
    std::string report;
    for (int i = 0; i < 3; ++i) report += readLine(pipeEnds[0]) + "\n";
    ::kill(child, GetParam().signal);
    report += readAll(pipeEnds[0]);
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signal) << "status " << status;

    const std::vector<std::string> lines = linesOf(report);
    std::set<std::string> reportedConverted;
    // The files under way when the signal came were cancelled, not failed:
    // they have no line, and those finished after them keep theirs, in order.
    std::size_t next = 0;
    for (const std::string& line : lines) {
        while (next < 100 && line != s(in / songName(next)) + kConverted) ++next;
        EXPECT_LT(next, 100u) << "not a finished file's line, or out of order: " << line;
        if (next < 100) reportedConverted.insert(songName(next++));
    }
    EXPECT_GE(reportedConverted.size(), 3u);
    EXPECT_LT(lines.size(), 100u) << "the run was not stopped";
    EXPECT_EQ(out.names(), reportedConverted) << "a file without its line, or a partial file";
    const Bytes first = test::readFile(out / "000.mid");
    for (const std::string& name : reportedConverted) EXPECT_TRUE(test::readFile(out / name) == first) << name;
    const Bytes err = test::readFile(capture / "stderr");
    // Counting the finished files only.
    const std::string counted = "sorvane-convert: interrupted after " + std::to_string(lines.size()) + " of 100 files";
    EXPECT_NE(std::string(err.begin(), err.end()).find(counted), std::string::npos) << std::string(err.begin(), err.end());
}

INSTANTIATE_TEST_SUITE_P(Signals, CliInterrupted,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// sorvane-convert ... | head -n 1: when the reader goes, the run stops soon,
// by SIGPIPE, and leaves no partial file.
TEST(Cli, ClosedPipeStopsTheRun) {
    TempFolder in, out;
    fillWithLargeSongs(in, 100);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = start({"-j4", "-o", s(out.path()), s(in.path())}, {}, [&] {
        ::dup2(pipeEnds[1], 1);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    });
    ASSERT_GT(child, 0);
    ::close(pipeEnds[1]);
    EXPECT_EQ(readLine(pipeEnds[0]), s(in / "000.mid") + kConverted);
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    const std::set<std::string> written = out.names();
    EXPECT_LT(written.size(), 100u) << "the run went on without a reader";
    for (const std::string& name : written) EXPECT_TRUE(name.ends_with(".mid") && name.size() == 7) << name;
}

// Started with standard output and standard error closed, the program must not
// write its report into the first songs it opens.
TEST(Cli, ClosedStandardStreamsDoNotReachTheSongs) {
    TempFolder in, out;
    const auto a = in.write("a.mid", kTwoTracks);
    const auto b = in.write("b.mid", test::ascii("not midi"));
    const pid_t child = start({"-o", s(out.path()), s(a), s(b)}, {}, [] {
        ::close(1);
        ::close(2);
    });
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(test::readFile(out / "a.mid"), kTwoTracksOut);
    EXPECT_EQ(out.names(), std::set<std::string>{"a.mid"});
}

TEST(Cli, HelpExplainsEverything) {
    for (const char* flag : {"--help", "-h"}) {
        const Outcome r = run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const char* part : {"sorvane-convert -o OUTDIR", "-r", "-j N", ".mid", ".midi", ".kar", ".rmi",
                                 "Exit status", "overwritten", "\\t, \\n, \\r and \\\\", "array of its bytes"})
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
        // Every option, each on a line of its own.
        for (const char* option : {"-o, --output=OUTDIR", "-r, --recursive", "-j, --jobs=N", "-q, --quiet",
                                   "-n, --dry-run", "    --files-from=LIST", "-0, --null", "    --json", "-h, --help", "    --version"}) {
            const auto lines = r.outLines();
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.starts_with(std::string("  ") + option); }),
                      1)
                << option;
        }
    }
}

TEST(Cli, Version) {
    const Outcome r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    // The first line is what scripts read; the licence follows as coreutils prints its own.
    EXPECT_EQ(r.out,
              "sorvane-convert (Sorvane) " SORVANE_VERSION "\n"
              "Copyright (C) 2026 The Sorvane authors.\n"
              "License MIT: <https://opensource.org/license/mit>.\n"
              "This is free software: you are free to change and redistribute it.\n"
              "There is NO WARRANTY, to the extent permitted by law.\n");
    EXPECT_EQ(r.err, "");
}

// The ways of writing the options, all understood alike. The run starts in a
// folder holding songs/a.mid (two tracks), songs/b.mid (one track),
// songs/sub/c.mid, -d.mid and bad.mid (not MIDI); "out" is the output folder.
struct FormCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class CliForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(CliForms, GiveTheExpectedReport) {
    TempFolder at;
    at.write("songs/a.mid", kTwoTracks);
    at.write("songs/b.mid", kOneTrack);
    at.write("songs/sub/c.mid", kTwoTracks);
    at.write("-d.mid", kTwoTracks);
    at.write("bad.mid", test::ascii("not midi"));
    const Outcome r = run(GetParam().args, startingIn(at.path()));
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_EQ(r.outLines(), GetParam().lines);
}

const std::string kAllThree = "3 files: 2 converted, 1 copied, 0 left alone, 0 not converted";
const std::string kTopTwo = "2 files: 1 converted, 1 copied, 0 left alone, 0 not converted";
const std::vector<std::string> kRecursive = {"songs/a.mid" + kConverted, "songs/b.mid" + kCopied,
                                             "songs/sub/c.mid" + kConverted, kAllThree};
const std::vector<std::string> kFlat = {"songs/a.mid" + kConverted, "songs/b.mid" + kCopied, kTopTwo};

INSTANTIATE_TEST_SUITE_P(
    Table, CliForms,
    ::testing::Values(
        FormCase{"bundled_short_options", {"-rj2", "-o", "out", "songs"}, 0, kRecursive},
        FormCase{"bundled_with_value_attached", {"-rqoout", "songs"}, 0, {kAllThree}},
        FormCase{"long_options_with_equals", {"--recursive", "--jobs=2", "--output=out", "songs"}, 0, kRecursive},
        FormCase{"long_options_with_separate_values", {"--jobs", "2", "--output", "out", "songs"}, 0, kFlat},
        FormCase{"short_value_attached", {"-oout", "-j2", "songs"}, 0, kFlat},
        FormCase{"jobs_zero_is_one_per_core", {"-j", "0", "-o", "out", "songs"}, 0, kFlat},
        FormCase{"options_after_operands", {"songs", "-o", "out", "-r"}, 0, kRecursive},
        FormCase{"double_dash_ends_options", {"-o", "out", "--", "-d.mid"}, 0,
                 {"-d.mid" + kConverted, "1 file: 1 converted, 0 copied, 0 left alone, 0 not converted"}},
        FormCase{"quiet_shows_failures_and_summary",
                 {"-q", "-o", "out", "songs", "bad.mid", "gone.mid"},
                 1,
                 {"bad.mid" + kNotMidi, "gone.mid" + kOpenFailed,
                  "4 files: 1 converted, 1 copied, 0 left alone, 2 not converted"}},
        FormCase{"missing_input_is_counted",
                 {"-o", "out", "gone.mid", "songs/a.mid"},
                 1,
                 {"gone.mid" + kOpenFailed, "songs/a.mid" + kConverted,
                  "2 files: 1 converted, 0 copied, 0 left alone, 1 not converted"}},
        FormCase{"same_output_folder_twice",
                 {"-o", "out", "--output=out/", "-o", "./out", "songs/a.mid"},
                 0,
                 {"songs/a.mid" + kConverted, "1 file: 1 converted, 0 copied, 0 left alone, 0 not converted"}},
        FormCase{"same_file_twice_is_left_alone_once",
                 {"-o", "out", "songs/a.mid", "songs/a.mid"},
                 0,
                 {"songs/a.mid" + kConverted, "songs/a.mid" + kExists,
                  "2 files: 1 converted, 0 copied, 1 left alone, 0 not converted"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* says;
    const char* locale = "C";
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

// A usage error: what is wrong on the first line (in getopt_long's words for
// what it refuses), then the synopsis of --help and where to read more;
// nothing on standard output, nothing written.
TEST_P(CliUsage, IsAUsageErrorWithAMessage) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    std::vector<std::string> args;
    for (const auto& a : GetParam().args) args.push_back(a == "OUT" ? s(out.path()) : a == "IN" ? s(song) : a);
    RunSetting setting = startingIn(out.path());
    setting.environment = {{"LC_ALL", GetParam().locale}};
    const Outcome r = run(args, setting);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const auto lines = r.errLines();
    const auto help = run({"--help"}).outLines();
    ASSERT_EQ(lines.size(), 4u) << r.err;
    ASSERT_GE(help.size(), 2u);
    EXPECT_EQ(lines[0], std::string("sorvane-convert: ") + GetParam().says);
    EXPECT_EQ(lines[1], help[0]);
    EXPECT_EQ(lines[2], help[1]);
    EXPECT_EQ(lines[3], "Try 'sorvane-convert --help' for more information.");
    EXPECT_TRUE(out.names().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliUsage,
    ::testing::Values(
        UsageCase{"no_input", {"-o", "OUT"}, "no input files or folders given"},
        UsageCase{"no_arguments", {}, "no output folder given (-o OUTDIR)"},
        UsageCase{"no_output_folder", {"IN"}, "no output folder given (-o OUTDIR)"},
        UsageCase{"empty_output_folder", {"-o", "", "IN"}, "no output folder given (-o OUTDIR)"},
        UsageCase{"output_flag_without_folder", {"IN", "-o"}, "option requires an argument -- 'o'"},
        UsageCase{"long_option_without_value", {"IN", "-o", "OUT", "--jobs"}, "option '--jobs' requires an argument"},
        UsageCase{"files_from_without_value", {"-o", "OUT", "--files-from"},
                  "option '--files-from' requires an argument"},
        UsageCase{"unknown_option", {"-x", "-o", "OUT", "IN"}, "invalid option -- 'x'"},
        UsageCase{"unknown_option_in_a_bundle", {"--json", "-rx", "-o", "OUT", "IN"}, "invalid option -- 'x'"},
        UsageCase{"unknown_long_option", {"--fast=yes", "-o", "OUT", "IN"}, "unrecognized option '--fast=yes'"},
        UsageCase{"value_for_an_option_without_one", {"--json=yes", "-o", "OUT", "IN"},
                  "option '--json' doesn't allow an argument"},
        UsageCase{"ambiguous_long_option", {"--j", "2", "-o", "OUT", "IN"},
                  "option '--j' is ambiguous; possibilities: '--jobs' '--json'"},
        // getopt_long's words come in the user's language, as the C library translates them.
        UsageCase{"unknown_option_in_chinese", {"-x", "-o", "OUT", "IN"}, "不适用的选项 -- x", "zh_CN.UTF-8"},
        UsageCase{"unknown_long_option_in_chinese", {"--fast", "-o", "OUT", "IN"},
                  "未识别的选项 ‘--fast’", "zh_CN.UTF-8"},
        // A usage error before --help is still one: options are taken in order.
        UsageCase{"unknown_option_before_help", {"-x", "--help"}, "invalid option -- 'x'"},
        // As cp -t A -t B: which folder was meant cannot be guessed (the same folder twice is fine).
        UsageCase{"two_output_folders", {"-o", "a", "IN", "--output=b"}, "two output folders given: 'a' and 'b'"},
        // What the user typed is shown escaped, in getopt_long's words too.
        UsageCase{"control_bytes_in_an_unknown_option", {"--\x1b[31m", "-o", "OUT", "IN"},
                  "unrecognized option '--\\x1b[31m'"},
        UsageCase{"control_bytes_in_the_threads", {"-j\x1b[2J", "-o", "OUT", "IN"},
                  "invalid number of threads '\\x1b[2J' for -j/--jobs (a whole number; 0 for one per core)"},
        UsageCase{"jobs_not_a_number", {"-j", "many", "-o", "OUT", "IN"},
                  "invalid number of threads 'many' for -j/--jobs (a whole number; 0 for one per core)"},
        UsageCase{"jobs_negative", {"-j-1", "-o", "OUT", "IN"},
                  "invalid number of threads '-1' for -j/--jobs (a whole number; 0 for one per core)"},
        UsageCase{"jobs_too_large", {"--jobs=99999999999", "-o", "OUT", "IN"},
                  "invalid number of threads '99999999999' for -j/--jobs (a whole number; 0 for one per core)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A tab, newline, carriage return or backslash in a name cannot break the
// lines: each is written as its escape, in the report and on standard error.
TEST(Cli, NamesAreEscapedInTheLines) {
    TempFolder in, out;
    const std::vector<std::pair<std::string, std::string>> names = {
        {"tab\there.mid", "tab\\there.mid"},
        {"new\nline.mid", "new\\nline.mid"},
        {"carriage\rreturn.mid", "carriage\\rreturn.mid"},
        {"back\\slash.mid", "back\\\\slash.mid"},
        {"all\\n\t\n.mid", "all\\\\n\\t\\n.mid"},
    };
    std::vector<std::string> args = {"-o", s(out.path())}, expected;
    for (const auto& [name, shown] : names) {
        in.write(name, kTwoTracks);
        args.push_back(s(in / name));
        expected.push_back(s(in.path()) + "/" + shown + kConverted);
    }
    const auto broken = in.write("broken\t.mid", test::ascii("not midi"));
    args.push_back(s(broken));
    expected.push_back(s(in.path()) + "/broken\\t.mid" + kNotMidi);
    expected.push_back("6 files: 5 converted, 0 copied, 0 left alone, 1 not converted");
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.outLines(), expected);
    EXPECT_EQ(r.errLines(), std::vector<std::string>{"sorvane-convert: " + s(in.path()) +
                                                     "/broken\\t.mid: not a Standard MIDI File"});
    for (const auto& [name, shown] : names) EXPECT_EQ(test::readFile(out / name), kTwoTracksOut) << shown;
}

// find -print0 | sorvane-convert -0 --files-from -: names with newlines arrive whole.
TEST(Cli, FilesFromStandardInputSeparatedByNul) {
    TempFolder in, out;
    const auto first = in.write("two\nlines.mid", kTwoTracks);
    const auto second = in.write("plain.mid", kOneTrack);
    in.write("sub/deep.mid", kTwoTracks);
    const std::string list = s(first) + '\0' + s(second) + '\0' + '\0' + s(in / "sub");  // last one unended
    const Outcome r = run({"-0", "--files-from", "-", "-o", s(out.path())}, withInput(list));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.outLines(),
              (std::vector<std::string>{s(in.path()) + "/two\\nlines.mid" + kConverted, s(second) + kCopied,
                                        s(in / "sub/deep.mid") + kConverted,
                                        "3 files: 2 converted, 1 copied, 0 left alone, 0 not converted"}));
    // A listed name keeps its folders under OUTDIR.
    EXPECT_EQ(test::readFile(out / in.path().relative_path() / "two\nlines.mid"), kTwoTracksOut);
}

// A list file of one name a line, beside operands, which come first; empty
// lines are passed over, and with -r its folders are walked.
TEST(Cli, FilesFromAListFileOneNameALine) {
    TempFolder in, out;
    const auto first = in.write("a.mid", kTwoTracks);
    const auto second = in.write("b c.mid", kOneTrack);
    in.write("sub/deeper/d.mid", kTwoTracks);
    const auto list = in.write("list.txt", test::ascii(s(second) + "\n\n" + s(in / "sub") + "\n"));
    const auto more = in.write("more.txt", test::ascii(s(in / "missing.mid")));
    const Outcome r = run({"-r", "--files-from", s(list), s(first), "--files-from=" + s(more), "-o", s(out.path())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.outLines(),
              (std::vector<std::string>{s(first) + kConverted, s(second) + kCopied,
                                        s(in / "sub/deeper/d.mid") + kConverted, s(in / "missing.mid") + kOpenFailed,
                                        "4 files: 2 converted, 1 copied, 0 left alone, 1 not converted"}));
    EXPECT_EQ(test::readFile(out / in.path().relative_path() / "sub/deeper/d.mid"), kTwoTracksOut);
}

// A folder that cannot be read is no empty folder: it is reported in its
// place, counted, and the run fails.
TEST(Cli, UnreadableInputFolderIsReported) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    in.write("locked/b.mid", kTwoTracks);
    fs::permissions(in / "locked", fs::perms::owner_write | fs::perms::owner_exec | fs::perms::others_write |
                                       fs::perms::others_exec);
    fs::permissions(out.path(), fs::perms::all);
    for (const char* recursive : {"-j1", "-r"}) {
        const Outcome r = run({recursive, "-o", s(out.path()), s(in / "locked"), s(song)}, true);
        EXPECT_EQ(r.status, 1) << recursive;
        EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(in / "locked") + kOpenFailed, s(song) + kConverted,
                                                          "2 files: 1 converted, 0 copied, 0 left alone, 1 not converted"}))
            << recursive;
        EXPECT_EQ(r.errLines(), std::vector<std::string>{"sorvane-convert: " + s(in / "locked") + ": Permission denied"})
            << recursive;
        fs::remove(out / "a.mid");
    }
}

// A link with a MIDI name that leads nowhere is no file to skip in silence:
// it is reported, counted and fails the run.
TEST(Cli, DanglingLinkInAFolderIsReported) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    fs::create_symlink(in / "gone.mid", in / "b.mid");
    const Outcome r = run({"-o", s(out.path()), s(in.path())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(song) + kConverted, s(in / "b.mid") + kOpenFailed,
                                                      "2 files: 1 converted, 0 copied, 0 left alone, 1 not converted"}));
    EXPECT_EQ(r.errLines(), std::vector<std::string>{"sorvane-convert: " + s(in / "b.mid") + ": No such file or directory"});
}

TEST(Cli, ExitStatusZeroWhenEverythingWasConvertedCopiedOrLeftAlone) {
    TempFolder in, out;
    const Outcome r = run({"-o", s(out.path()), s(in.write("a.mid", kTwoTracks)), s(in.write("b.mid", kOneTrack))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Again: now both exist and are left alone, as cp -n and rsync do, which is no failure.
    const Outcome again = run({"-o", s(out.path()), s(in / "a.mid"), s(in / "b.mid")});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.outLines(), (std::vector<std::string>{s(in / "a.mid") + kExists, s(in / "b.mid") + kExists,
                                                          "2 files: 0 converted, 0 copied, 2 left alone, 0 not converted"}));
    EXPECT_EQ(test::readFile(out / "a.mid"), kTwoTracksOut);
}

// A list of names that cannot be read leaves the run without its inputs: it
// is refused as a wrong command line, before anything is converted.
TEST(Cli, ListOfNamesThatCannotBeRead) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    for (const fs::path& list : {in / "missing.txt", in.path()}) {
        const Outcome r = run({"--files-from", s(list), "-o", s(out.path()), s(song)});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.errLines(), std::vector<std::string>{"sorvane-convert: " + s(list) + ": cannot read the list of names: " +
                                                         (list == in.path() ? "Is a directory" : "No such file or directory")});
        EXPECT_TRUE(out.names().empty());
    }
}

// Far more threads than the machine can use: the run goes on with fewer,
// and says so once on standard error.
TEST(Cli, TooManyThreadsAreClampedWithANote) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    const Outcome r = run({"-j", "100000", "-o", s(out.path()), s(song)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(song) + kConverted,
                                                      "1 file: 1 converted, 0 copied, 0 left alone, 0 not converted"}));
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_TRUE(r.err.starts_with("sorvane-convert: 100000 threads asked for")) << r.err;
}

// A report that cannot be written is a failure of the run, said on standard error.
TEST(Cli, ReportOnAFullDeviceFails) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    const Outcome r = run({"-o", s(out.path()), s(song)}, reportTo("/dev/full"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errLines(), std::vector<std::string>{"sorvane-convert: write error: No space left on device"});
    EXPECT_EQ(test::readFile(out / "a.mid"), kTwoTracksOut);
}

// Two tracks on two ports, each named: both notes, and the merged bytes as ever.
const Bytes kNotedSong = test::smf(1, 96, {{
                                               0x00, 0xFF, 0x21, 0x01, 0x00,  // port 0
                                               0x00, 0xFF, 0x03, 0x01, 'A',   // track name "A"
                                               0x00, 0xC0, 0x05,              // program change
                                               0x00, 0xFF, 0x2F, 0x00,        // end of track
                                           },
                                           {
                                               0x00, 0xFF, 0x21, 0x01, 0x01,  // port 1
                                               0x00, 0xFF, 0x03, 0x01, 'B',   // track name "B"
                                               0x10, 0xC1, 0x06,              // program change at 16
                                               0x00, 0xFF, 0x2F, 0x00,        // end of track
                                           }});
const Bytes kNotedSongOut = test::smf(0, 96, {{
                                                  0x00, 0xFF, 0x21, 0x01, 0x00,  // port 0
                                                  0x00, 0xFF, 0x03, 0x01, 'A',   // track name "A"
                                                  0x00, 0xC0, 0x05,              // program change
                                                  0x00, 0xFF, 0x21, 0x01, 0x01,  // port 1
                                                  0x00, 0xFF, 0x03, 0x01, 'B',   // track name "B"
                                                  0x10, 0xC1, 0x06,              // program change at 16
                                                  0x00, 0xFF, 0x2F, 0x00,        // end of track
                                              }});

// The notes go to standard error after the file's line, in JSON into its
// object; -q silences them; the output is the same at every -j.
TEST(Cli, NotesOnASongAreSaidAndChangeNothing) {
    TempFolder in;
    const auto song = in.write("noted.mid", kNotedSong);
    const auto plain = in.write("plain.mid", kTwoTracks);
    for (const char* jobs : {"1", "2", "4"}) {
        TempFolder out;
        const Outcome r = run({"-j", jobs, "-o", s(out.path()), s(song), s(plain)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(song) + kConverted, s(plain) + kConverted,
                                                          "2 files: 2 converted, 0 copied, 0 left alone, 0 not converted"}));
        const std::vector<std::string> notes = r.errLines();
        ASSERT_EQ(notes.size(), 2u) << r.err;
        EXPECT_TRUE(notes[0].starts_with("sorvane-convert: " + s(song) + ": note: ports: ")) << notes[0];
        EXPECT_TRUE(notes[1].starts_with("sorvane-convert: " + s(song) + ": note: track-names: ")) << notes[1];
        EXPECT_EQ(test::readFile(out / "noted.mid"), kNotedSongOut) << "-j " << jobs;
    }
    TempFolder quiet;
    const Outcome q = run({"-q", "-o", s(quiet.path()), s(song)});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.err, "");

    TempFolder json;
    const Outcome j = run({"--json", "-o", s(json.path()), s(song), s(plain)});
    ASSERT_EQ(j.outLines().size(), 3u) << j.out;
    EXPECT_NE(j.outLines()[0].find(R"(,"notes":["ports","track-names"]})"), std::string::npos) << j.out;
    EXPECT_EQ(j.outLines()[1].find("notes"), std::string::npos) << j.out;
}

// A dry run reads and judges every file as the run after it does, and gives
// the same lines, reasons, notes and exit status, its summary saying "would";
// it makes nothing at all, OUTDIR and its subfolders included. After the run,
// it finds every file made.
TEST(Cli, DryRunSaysWhatTheRunWouldDoAndMakesNothing) {
    TempFolder in;
    in.write("a.mid", kTwoTracks);
    in.write("b.mid", kOneTrack);
    in.write("c.mid", test::ascii("not midi"));
    in.write("d.mid", kBadTrack);
    in.write("e.mid", kNotedSong);
    in.write("sub/f.rmi", test::rmid(kTwoTracks));
    in.write("sub/deeper/g.mid", kTwoTracks);
    // Two files for one output name: the second finds the first's output.
    const auto first = in.write("one/x.mid", kTwoTracks);
    const auto second = in.write("two/x.mid", kOneTrack);
    const auto wouldSay = [](std::string summary) {
        for (const char* word : {" converted", " copied", " left alone"})
            summary.replace(summary.find(word), 0, " would be");
        return summary.replace(summary.find(" not converted"), 14, " would not be converted");
    };
    for (const char* jobs : {"1", "4"}) {
        for (const bool json : {false, true}) {
            TempFolder base;
            const fs::path outdir = base / "new/out";
            std::vector<std::string> args = {"-j",         jobs,     "-r",           "-o", s(outdir), s(in.path()),
                                             SORVANE_EXAMPLES, s(first), s(second)};
            if (json) args.insert(args.begin(), "--json");
            std::vector<std::string> dry = args;
            dry.insert(dry.begin(), "--dry-run");
            for (int pass = 0; pass < 2; ++pass) {  // onto nothing, then onto what the run made
                const Outcome judged = run(dry);
                if (pass == 0) {
                    EXPECT_FALSE(fs::exists(base / "new")) << "a dry run made its output folder";
                }
                const Outcome done = run(args);
                EXPECT_EQ(judged.status, done.status) << judged.err;
                EXPECT_EQ(judged.err, done.err);
                std::vector<std::string> expected = done.outLines();
                ASSERT_FALSE(expected.empty());
                if (json) {
                    expected.back().replace(expected.back().size() - 1, 0, ",\"dry_run\":true");
                } else {
                    expected.back() = wouldSay(expected.back());
                }
                EXPECT_EQ(judged.outLines(), expected) << "-j " << jobs << (json ? " --json" : "") << " pass " << pass;
            }
        }
    }
    // Where a subfolder of OUTDIR cannot be made (a file, a link in its place),
    // the dry run finds it so too, making and opening nothing.
    TempFolder blocked;
    test::writeFile(blocked / "sub", {});
    fs::create_directory(blocked / "one");
    fs::create_directory_symlink(blocked / "one", blocked / "two");
    in.write("two/y.mid", kTwoTracks);
    const std::vector<std::string> args = {"-r", "-o", s(blocked.path()), s(in.path())};
    std::vector<std::string> dry = args;
    dry.insert(dry.begin(), "-n");
    const Outcome judged = run(dry);
    EXPECT_FALSE(fs::exists(blocked / "one/x.mid"));
    const Outcome done = run(args);
    EXPECT_EQ(judged.err, done.err);
    std::vector<std::string> judgedLines = judged.outLines(), doneLines = done.outLines();
    ASSERT_FALSE(doneLines.empty());
    judgedLines.back() = doneLines.back() = "";  // the summaries differ by "would"
    EXPECT_EQ(judgedLines, doneLines);
    EXPECT_NE(done.err.find("Too many levels of symbolic links"), std::string::npos) << done.err;

    // An OUTDIR that cannot be made, below a file: every file is told why, as in the run.
    TempFolder base;
    test::writeFile(base / "file", {});
    const std::vector<std::string> below = {"-o", s(base / "file/sub"), s(in / "a.mid"), SORVANE_EXAMPLES};
    std::vector<std::string> dryBelow = below;
    dryBelow.insert(dryBelow.begin(), "-n");
    const Outcome notMade = run(dryBelow);
    const Outcome notDone = run(below);
    EXPECT_EQ(notMade.status, 1);
    EXPECT_EQ(notMade.status, notDone.status);
    EXPECT_EQ(notMade.err, notDone.err);
    EXPECT_NE(notMade.err.find("Not a directory"), std::string::npos) << notMade.err;
    std::vector<std::string> notMadeLines = notMade.outLines(), notDoneLines = notDone.outLines();
    ASSERT_FALSE(notDoneLines.empty());
    notMadeLines.back() = notDoneLines.back() = "";
    EXPECT_EQ(notMadeLines, notDoneLines);
}

// A dry run of a list of names (--files-from) mirrors their folders as the run
// does, refuses a name that climbs out of OUTDIR as the run does, and finds a
// namesake taken far down the list (past what a run keeps in flight), with
// the earlier name it would collide with, as the run after it does.
TEST(Cli, DryRunOfAListGivesTheLinesOfItsRun) {
    TempFolder in;
    in.write("a/x.mid", kTwoTracks);
    in.write("b/y.mid", kOneTrack);
    std::string list = "a/x.mid\nb/y.mid\n../climbs.mid\n";
    for (int i = 0; i < 700; ++i) {
        const std::string name = "many/" + std::to_string(i) + ".mid";
        in.write(name, kOneTrack);
        list += name + "\n";
    }
    list += "./a/x.mid\n";  // the first one's output, spelled otherwise
    in.write("list.txt", test::ascii(list));
    for (const char* jobs : {"1", "4"}) {
        TempFolder base;
        const std::vector<std::string> args = {"-j", jobs, "--files-from", "list.txt", "-o", s(base / "out")};
        std::vector<std::string> dry = args;
        dry.insert(dry.begin(), "-n");
        const Outcome judged = run(dry, startingIn(in.path()));
        EXPECT_FALSE(fs::exists(base / "out")) << "a dry run made its output folder";
        const Outcome done = run(args, startingIn(in.path()));
        EXPECT_EQ(judged.status, 1);
        EXPECT_EQ(judged.status, done.status);
        EXPECT_EQ(judged.err, done.err);
        EXPECT_NE(done.err.find("same output as a/x.mid in this run"), std::string::npos) << done.err;
        EXPECT_NE(done.err.find("climbs out of the output folder"), std::string::npos) << done.err;
        std::vector<std::string> judgedLines = judged.outLines(), doneLines = done.outLines();
        ASSERT_EQ(doneLines.size(), 705u);
        EXPECT_EQ(doneLines[703], "./a/x.mid\t1\t该文件已存在于目标路径");
        judgedLines.back() = doneLines.back() = "";  // the summaries differ by "would"
        EXPECT_EQ(judgedLines, doneLines) << "-j " << jobs;
        EXPECT_TRUE(fs::exists(base / "out/a/x.mid"));
    }
}

TEST(Cli, OutputFolderIsCreatedWhenMissing) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    const Outcome r = run({"-o", s(out / "x/y/z"), s(song)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::readFile(out / "x/y/z/a.mid"), kTwoTracksOut);
}

// An output folder that cannot be made, opened or written is no reason to
// say nothing of the files: each gets its line, result 7 and the system's
// reason, then the summary comes, and the run fails. JSON gives each file's
// full path under OUTDIR.
struct ImpossibleOutput {
    const char* name;
    // Makes what stands in the way under `root` and gives OUTDIR.
    fs::path (*prepare)(const fs::path& root);
    const char* reason;
};
void PrintTo(const ImpossibleOutput& c, std::ostream* os) { *os << c.name; }

class CliImpossibleOutput : public ::testing::TestWithParam<ImpossibleOutput> {};

TEST_P(CliImpossibleOutput, EveryFileGetsItsLineAndResult7) {
    TempFolder in, root;
    fs::permissions(in.path(), fs::perms::all);
    fs::permissions(root.path(), fs::perms::all);
    const auto first = in.write("a.mid", kTwoTracks);
    const auto second = in.write("b.mid", kOneTrack);
    const fs::path outdir = GetParam().prepare(root.path());
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {"-o", s(outdir), s(first), s(second)};
        if (json) args.insert(args.begin(), "--json");
        const Outcome r = run(args, true);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string reason = GetParam().reason;
        if (!json) {
            EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(first) + "\t7\t写入文件失败", s(second) + "\t7\t写入文件失败",
                                                              "2 files: 0 converted, 0 copied, 0 left alone, 2 not converted"}));
            EXPECT_EQ(r.errLines(), (std::vector<std::string>{"sorvane-convert: " + s(first) + ": " + reason,
                                                              "sorvane-convert: " + s(second) + ": " + reason}));
        } else {
            ASSERT_EQ(r.outLines().size(), 3u) << r.out;
            EXPECT_NE(r.outLines()[0].find("\"output\":\"" + s(outdir / "a.mid") + "\""), std::string::npos) << r.out;
            EXPECT_NE(r.outLines()[1].find("\"reason\":\"" + reason + "\""), std::string::npos) << r.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, CliImpossibleOutput,
    ::testing::Values(
        ImpossibleOutput{"below_a_file",
                         [](const fs::path& root) {
                             test::writeFile(root / "file", {});
                             return root / "file/sub";
                         },
                         "Not a directory"},
        ImpossibleOutput{"an_existing_file",
                         [](const fs::path& root) {
                             test::writeFile(root / "file", {});
                             return root / "file";
                         },
                         "Not a directory"},
        ImpossibleOutput{"read_only",
                         [](const fs::path& root) {
                             fs::create_directory(root / "locked");
                             fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                                                  fs::perms::others_read | fs::perms::others_exec);
                             return root / "locked";
                         },
                         "Permission denied"},
        ImpossibleOutput{"below_a_folder_not_to_be_entered",
                         [](const fs::path& root) {
                             fs::create_directories(root / "closed/out");
                             fs::permissions(root / "closed", fs::perms::owner_all);
                             return root / "closed/out";
                         },
                         "Permission denied"},
        ImpossibleOutput{"a_name_too_long",
                         [](const fs::path& root) { return root / std::string(300, 'o'); }, "File name too long"},
        ImpossibleOutput{"a_loop_of_links",
                         [](const fs::path& root) {
                             fs::create_symlink(root / "loop", root / "loop");
                             return root / "loop";
                         },
                         "Too many levels of symbolic links"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the top of OUTDIR is read-only: the files that go there fail with the
// reason, those that go into its writable subfolders are converted.
TEST(Cli, ReadOnlyTopOfTheOutputFolder) {
    TempFolder in, out;
    fs::permissions(in.path(), fs::perms::all);
    in.write("top.mid", kTwoTracks);
    in.write("sub/below.mid", kTwoTracks);
    fs::create_directory(out / "sub");
    fs::permissions(out / "sub", fs::perms::all);
    fs::permissions(out.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const Outcome r = run({"-r", "-o", s(out.path()), s(in.path())}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(in / "sub/below.mid") + kConverted, s(in / "top.mid") + "\t7\t写入文件失败",
                                                      "2 files: 1 converted, 0 copied, 0 left alone, 1 not converted"}));
    EXPECT_EQ(r.errLines(), std::vector<std::string>{"sorvane-convert: " + s(in / "top.mid") + ": Permission denied"});
    EXPECT_EQ(test::readFile(out / "sub/below.mid"), kTwoTracksOut);
}

// --- What the report cannot say, and how it says it ---

enum class Stdout { Closed, Full };
struct LostReportCase {
    const char* name;
    std::vector<std::string> args;  // "OUT" and "IN": the output folder and a song
    Stdout stdout_;
    std::string says;  // the one line on standard error
    bool converts;     // the song is converted all the same
};
void PrintTo(const LostReportCase& c, std::ostream* os) { *os << c.name; }

class CliLostReport : public ::testing::TestWithParam<LostReportCase> {};

// A report, or the text asked for, that never reached standard output is no
// success: one "write error" line as coreutils' close_stdout writes it, exit
// 1. A standard output that was closed is one, though the program writes to
// the null device put in its place; the songs are converted all the same.
TEST_P(CliLostReport, IsAFailureSaidOnce) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    std::vector<std::string> args;
    for (const auto& a : GetParam().args) args.push_back(a == "OUT" ? s(out.path()) : a == "IN" ? s(song) : a);
    RunSetting setting;
    setting.outputClosed = GetParam().stdout_ == Stdout::Closed;
    if (GetParam().stdout_ == Stdout::Full) setting.output = "/dev/full";
    const Outcome r = run(args, setting);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errLines(), std::vector<std::string>{"sorvane-convert: write error: " + GetParam().says});
    if (GetParam().converts) {
        EXPECT_EQ(test::readFile(out / "a.mid"), kTwoTracksOut);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliLostReport,
    ::testing::Values(
        LostReportCase{"run_with_stdout_closed", {"-o", "OUT", "IN"}, Stdout::Closed, "Bad file descriptor", true},
        LostReportCase{"json_run_with_stdout_closed", {"--json", "-q", "-o", "OUT", "IN"}, Stdout::Closed,
                       "Bad file descriptor", true},
        LostReportCase{"help_with_stdout_closed", {"--help"}, Stdout::Closed, "Bad file descriptor", false},
        LostReportCase{"version_with_stdout_closed", {"--version"}, Stdout::Closed, "Bad file descriptor", false},
        LostReportCase{"help_on_a_full_device", {"-h"}, Stdout::Full, "No space left on device", false},
        LostReportCase{"version_on_a_full_device", {"--version"}, Stdout::Full, "No space left on device", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PipeRun {
    int status = 0;  // as waitpid gives it
    std::string err;
};

// Runs sorvane-convert with standard output into a pipe whose reader takes
// `linesRead` lines (none: the pipe is closed before the program starts) and
// goes away, as `| head -n 1` does; SIGPIPE ignored or in force.
PipeRun runIntoAPipeThatCloses(const std::vector<std::string>& args, int linesRead, bool ignoreSigpipe) {
    TempFolder capture;
    const fs::path errPath = capture / "stderr";
    int ends[2];
    if (::pipe(ends) != 0) return {-1, "no pipe"};
    const pid_t child = start(args, {}, [&] {
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0) ::_exit(126);
        ::dup2(ends[1], 1);
        ::dup2(err, 2);
        ::close(ends[0]);
        ::close(ends[1]);
        setEnvironment({});
        std::signal(SIGPIPE, ignoreSigpipe ? SIG_IGN : SIG_DFL);
    });
    ::close(ends[1]);
    for (int i = 0; i < linesRead; ++i) readLine(ends[0]);
    ::close(ends[0]);
    PipeRun r;
    if (child <= 0 || ::waitpid(child, &r.status, 0) != child) r.status = -1;
    const Bytes err = test::readFile(errPath);
    r.err.assign(err.begin(), err.end());
    return r;
}

struct ClosedPipeCase {
    const char* name;
    int linesRead;
    bool ignoreSigpipe;
};
void PrintTo(const ClosedPipeCase& c, std::ostream* os) { *os << c.name; }

class CliClosedPipe : public ::testing::TestWithParam<ClosedPipeCase> {};

// A reader that goes away ends the run by SIGPIPE without a word, as it ends
// any program in a pipe; where SIGPIPE is ignored, the failed write is said
// once and the run fails. Whether the reader goes before or after the last
// line is a race (a short run may have written everything already, and then
// succeeded): the run is made many times so that each moment is met.
TEST_P(CliClosedPipe, EndsQuietlyBySigpipeOrWithOneWriteError) {
    TempFolder in;
    for (int i = 0; i < 40; ++i) in.write(songName(static_cast<std::size_t>(i)), kTwoTracks);
    int endings[3] = {};  // exit 0, SIGPIPE, exit 1
    for (int attempt = 0; attempt < 20; ++attempt) {
        TempFolder out;
        const PipeRun r = runIntoAPipeThatCloses({"-j2", "-o", s(out.path()), s(in.path())}, GetParam().linesRead,
                                                 GetParam().ignoreSigpipe);
        if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) {
            ++endings[0];
            EXPECT_EQ(r.err, "");
        } else if (!GetParam().ignoreSigpipe) {
            ++endings[1];
            EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGPIPE) << "status " << r.status;
            EXPECT_EQ(r.err, "") << "attempt " << attempt;
        } else {
            ++endings[2];
            EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << "status " << r.status;
            EXPECT_EQ(r.err, "sorvane-convert: write error: Broken pipe\n") << "attempt " << attempt;
        }
        for (const std::string& name : out.names()) EXPECT_TRUE(name.ends_with(".mid") && name.size() == 7) << name;
    }
    // A pipe closed before the first line leaves no run a chance to succeed.
    if (GetParam().linesRead == 0) {
        EXPECT_EQ(endings[0], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CliClosedPipe,
                         ::testing::Values(ClosedPipeCase{"closed_before_the_first_line", 0, false},
                                           ClosedPipeCase{"closed_after_one_line", 1, false},
                                           ClosedPipeCase{"closed_before_the_first_line_sigpipe_ignored", 0, true},
                                           ClosedPipeCase{"closed_after_one_line_sigpipe_ignored", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name holding ESC [31m, BEL or DEL cannot drive the terminal: in the lines
// and on standard error every control byte is escaped (\xHH); JSON, which
// has escapes of its own, gives the name as it is.
TEST(Cli, ControlBytesInNamesAreEscapedExceptInJson) {
    TempFolder in, out;
    const auto red = in.write("red\x1b[31m.mid", kTwoTracks);
    const auto bell = in / "bell\x07.mid";  // missing
    const auto rubout = in.write("rub\x7fout.mid", test::ascii("not midi"));
    const std::string shownIn = s(in.path()) + "/";
    const Outcome r = run({"-o", s(out.path()), s(red), s(bell), s(rubout)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.outLines(), (std::vector<std::string>{shownIn + "red\\x1b[31m.mid" + kConverted,
                                                      shownIn + "bell\\x07.mid" + kOpenFailed,
                                                      shownIn + "rub\\x7fout.mid" + kNotMidi,
                                                      "3 files: 1 converted, 0 copied, 0 left alone, 2 not converted"}));
    EXPECT_EQ(r.errLines(), (std::vector<std::string>{
                                "sorvane-convert: " + shownIn + "bell\\x07.mid: No such file or directory",
                                "sorvane-convert: " + shownIn + "rub\\x7fout.mid: not a Standard MIDI File"}));
    for (const std::string* text : {&r.out, &r.err})
        for (const char c : *text)
            EXPECT_TRUE(c == '\n' || c == '\t' || !(static_cast<unsigned char>(c) < 0x20 || c == 0x7F))
                << "control byte " << int(c);
    EXPECT_EQ(test::readFile(out / "red\x1b[31m.mid"), kTwoTracksOut);

    const Outcome json = run({"--json", "-o", s(out.path()), s(red)});
    EXPECT_NE(json.out.find("\"source\":\"" + shownIn + "red\\u001b[31m.mid\""), std::string::npos) << json.out;
}

struct LocaleCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string missing, denied;  // the system's reasons for ENOENT and EACCES
};
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

class CliLocale : public ::testing::TestWithParam<LocaleCase> {};

// The system's reasons come in the user's language, as cp gives them, on
// standard error; the status texts, the texts of our own and JSON (English
// reason, errno name) are the same under every locale.
TEST_P(CliLocale, ReasonsFollowItJsonDoesNot) {
    const locale_t chinese = ::newlocale(LC_MESSAGES_MASK, "zh_CN.UTF-8", static_cast<locale_t>(nullptr));
    ASSERT_TRUE(chinese) << "the locale zh_CN.UTF-8 is not installed (scripts/setup-debian.sh makes it)";
    ::freelocale(chinese);
    TempFolder in, out;
    const auto locked = in.write("locked.mid", kTwoTracks);
    fs::permissions(locked, fs::perms::none);
    fs::permissions(in.path(), fs::perms::all);  // the user nobody must reach it
    const auto text = in.write("text.mid", test::ascii("not midi"));
    const auto gone = in / "gone.mid";
    RunSetting setting;
    setting.asUser = true;
    setting.environment = GetParam().environment;
    const std::vector<std::string> inputs = {s(gone), s(locked), s(text)};

    std::vector<std::string> args = {"-o", s(out.path())};
    args.insert(args.end(), inputs.begin(), inputs.end());
    fs::permissions(out.path(), fs::perms::all);
    const Outcome r = run(args, setting);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(gone) + kOpenFailed, s(locked) + kOpenFailed, s(text) + kNotMidi,
                                                      "3 files: 0 converted, 0 copied, 0 left alone, 3 not converted"}));
    EXPECT_EQ(r.errLines(), (std::vector<std::string>{"sorvane-convert: " + s(gone) + ": " + GetParam().missing,
                                                      "sorvane-convert: " + s(locked) + ": " + GetParam().denied,
                                                      "sorvane-convert: " + s(text) + ": not a Standard MIDI File"}));

    args.insert(args.begin(), "--json");
    const std::vector<std::string> json = run(args, setting).outLines();
    ASSERT_EQ(json.size(), 4u);
    EXPECT_TRUE(json[0].ends_with(R"("result":2,"status":"打开文件失败","reason":"No such file or directory","errno":"ENOENT"})"))
        << json[0];
    EXPECT_TRUE(json[1].ends_with(R"("result":2,"status":"打开文件失败","reason":"Permission denied","errno":"EACCES"})"))
        << json[1];
    EXPECT_TRUE(json[2].ends_with(R"("result":5,"status":"该文件不是mid文件","reason":"not a Standard MIDI File"})"))
        << json[2];
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliLocale,
    ::testing::Values(
        LocaleCase{"plain", {}, "No such file or directory", "Permission denied"},
        LocaleCase{"lc_all_chinese", {{"LC_ALL", "zh_CN.UTF-8"}}, "没有那个文件或目录", "权限不够"},
        LocaleCase{"lang_chinese", {{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, "没有那个文件或目录", "权限不够"},
        LocaleCase{"lc_messages_chinese", {{"LC_ALL", ""}, {"LANG", "C.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}},
                   "没有那个文件或目录", "权限不够"},
        // LC_ALL is above LANG, as everywhere.
        LocaleCase{"lc_all_above_lang", {{"LC_ALL", "C.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, "No such file or directory",
                   "Permission denied"},
        // A locale that is not installed leaves the system's English.
        LocaleCase{"missing_locale", {{"LC_ALL", "xx_YY.UTF-8"}}, "No such file or directory", "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FirstAnswerCase {
    const char* name;
    std::vector<std::string> args;
    bool help;  // otherwise the version
};
void PrintTo(const FirstAnswerCase& c, std::ostream* os) { *os << c.name; }

class CliFirstAnswer : public ::testing::TestWithParam<FirstAnswerCase> {};

// The first of --help and --version is answered, and nothing after it is
// looked at, as GNU programs do.
TEST_P(CliFirstAnswer, IsGiven) {
    const Outcome r = run(GetParam().args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, run({GetParam().help ? "--help" : "--version"}).out);
}

INSTANTIATE_TEST_SUITE_P(Table, CliFirstAnswer,
                         ::testing::Values(FirstAnswerCase{"version_then_help", {"--version", "--help"}, false},
                                           FirstAnswerCase{"help_then_version", {"-h", "--version"}, true},
                                           FirstAnswerCase{"help_then_a_wrong_option", {"--help", "-x", "--jobs"}, true},
                                           FirstAnswerCase{"version_after_other_options",
                                                           {"-r", "-o", "somewhere", "--version", "--bogus"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string textOf(const fs::path& path) {
    const Bytes bytes = test::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The manual page as man shows it, one long line per paragraph.
std::vector<std::string> renderedManual() {
    const std::string command = "MANWIDTH=250 MAN_KEEP_FORMATTING= man -l " SORVANE_MANUAL " 2>/dev/null";
    std::string text;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
        ::pclose(pipe);
    }
    std::vector<std::string> lines;
    for (std::string line : linesOf(text)) {
        // Bold and underlining come as overstrikes when the output is no terminal.
        std::string plain;
        for (std::size_t i = 0; i < line.size(); ++i)
            if (line[i] == '\b' && !plain.empty()) plain.pop_back();
            else plain += line[i];
        const auto first = plain.find_first_not_of(' ');
        lines.push_back(first == std::string::npos ? std::string() : plain.substr(first));
    }
    return lines;
}

// One description in four places: every option of the parser's table is in
// --help, the manual and the README, and they give the same synopsis, which
// is also the usage shown after an error.
TEST(Cli, OptionsAndSynopsisAreTheSameInHelpManualAndReadme) {
    const std::string help = run({"--help"}).out;
    const std::vector<std::string> manual = renderedManual();
    ASSERT_FALSE(manual.empty()) << "man -l " SORVANE_MANUAL " gave nothing";
    const std::string readme = textOf(SORVANE_README);
    const auto manualHas = [&](const std::string& text) {
        return std::any_of(manual.begin(), manual.end(), [&](const std::string& line) { return line.starts_with(text); });
    };
    for (const sorvane::OptionSpelling& option : sorvane::knownOptions()) {
        const std::string both = option.shortForm.empty() ? option.longForm : option.shortForm + ", " + option.longForm;
        EXPECT_NE(help.find("\n  " + (option.shortForm.empty() ? "    " + option.longForm : both)), std::string::npos)
            << option.longForm << " is not in --help";
        EXPECT_TRUE(manualHas(both)) << option.longForm << " is not in the manual's options";
        const std::string row = option.shortForm.empty() ? "| `" + option.longForm : "| `" + option.shortForm + "`, `" + option.longForm;
        EXPECT_NE(readme.find(row), std::string::npos) << option.longForm << " is not in the README's table";
    }

    const std::vector<std::string> helpLines = linesOf(help);
    ASSERT_GE(helpLines.size(), 2u);
    ASSERT_TRUE(helpLines[0].starts_with("Usage: ") && helpLines[1].starts_with("  or:  ")) << help;
    const std::vector<std::string> synopsis = {helpLines[0].substr(7), helpLines[1].substr(7)};
    const auto at = std::find(manual.begin(), manual.end(), "SYNOPSIS");
    ASSERT_GE(manual.end() - at, 3) << "no SYNOPSIS in the manual";
    EXPECT_EQ((std::vector<std::string>{at[1], at[2]}), synopsis);
    EXPECT_NE(readme.find("## The command line\n\n    " + synopsis[0] + "\n    " + synopsis[1] + "\n"), std::string::npos)
        << "the README's synopsis differs from --help";
}

}  // namespace
