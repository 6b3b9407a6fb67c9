#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/test_files.h"

namespace {

namespace fs = std::filesystem;
using sorvane::test::Bytes;
using sorvane::test::TempFolder;
namespace test = sorvane::test;

struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<std::string> outLines() const { return lines(out); }
    std::vector<std::string> errLines() const { return lines(err); }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }
};

// Runs the built sorvane-convert with its output and errors caught in files;
// asUser: as an ordinary user even when the tests run as root, so that
// permissions count.
Outcome run(const std::vector<std::string>& args, bool asUser = false) {
    TempFolder capture;
    const fs::path outPath = capture / "stdout", errPath = capture / "stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) ::_exit(126);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (asUser && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(SORVANE_CONVERT));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(SORVANE_CONVERT, argv.data());
        ::_exit(127);
    }
    Outcome r;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    const Bytes out = test::readFile(outPath), err = test::readFile(errPath);
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    return r;
}

using sorvane::test::kOneTrack;
using sorvane::test::kTwoTracks;
using sorvane::test::kTwoTracksOut;
// Declares two tracks and ends after the first.
const Bytes kBadTrack = test::join({test::header(1, 2, 96), test::track({0x00, 0xFF, 0x2F, 0x00})});

const std::string kConverted = "\t0\t转换成功";
const std::string kCopied = "\t6\t转换成功";
const std::string kExists = "\t1\t该文件已存在于目标路径";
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
        s(in / "g.mid") + kBad,       "7 files: 3 converted, 2 copied, 2 not converted",
    };
    EXPECT_EQ(r.outLines(), expected);
    EXPECT_EQ(out.names(), (std::set<std::string>{"a.mid", "b.MID", "c.Midi", "d.kar", "e.RMI"}));
    EXPECT_EQ(test::readFile(out / "a.mid"), kTwoTracksOut);
    EXPECT_EQ(test::readFile(out / "b.MID"), kOneTrack);
    EXPECT_EQ(test::readFile(out / "e.RMI"), kTwoTracksOut);  // a plain MIDI file now
}

TEST(Cli, WrongMtGoesToStandardErrorOnly) {
    TempFolder in, out;
    const auto bad = in.write("bad.mid", kBadTrack);
    const Outcome r = run({"-o", s(out.path()), s(bad)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(bad) + kBad, "1 files: 0 converted, 0 copied, 1 not converted"}));
    EXPECT_EQ(r.out.find("Wrong MT!"), std::string::npos);
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("Wrong MT!"), std::string::npos);
    EXPECT_NE(r.err.find(s(bad)), std::string::npos);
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
                                                      "3 files: 2 converted, 1 copied, 0 not converted"}));
    EXPECT_EQ(test::readFile(out / "new/a.mid"), kTwoTracksOut);
    EXPECT_EQ(test::readFile(out / "new/sub/b.mid"), kOneTrack);
    EXPECT_EQ(test::readFile(out / "new/sub/deeper/c.kar"), kTwoTracksOut);
    EXPECT_FALSE(fs::exists(out / "new/sub/deeper/skip.txt"));
}

// Converting a folder into a folder inside it, twice: what the first run wrote
// is output, not input for the second.
TEST(Cli, RecursiveRunSkipsAnOutputFolderInsideTheInput) {
    TempFolder in;
    in.write("a.mid", kTwoTracks);
    in.write("sub/b.mid", kOneTrack);
    const fs::path out = in / "converted";
    const Outcome first = run({"-r", "-o", s(out), s(in.path())});
    EXPECT_EQ(first.status, 0) << first.err;
    const Outcome second = run({"-r", "-o", s(out), s(in.path())});
    EXPECT_EQ(second.outLines(), (std::vector<std::string>{s(in / "a.mid") + kExists, s(in / "sub/b.mid") + kExists,
                                                           "2 files: 0 converted, 0 copied, 2 not converted"}));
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
                                                      "3 files: 1 converted, 0 copied, 2 not converted"}));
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
    EXPECT_EQ(r.outLines().back(), "150 files: 0 converted, 150 copied, 0 not converted");
    EXPECT_EQ(out.names().size(), 150u);
}

TEST(Cli, TwoInputsOnOneOutputName) {
    TempFolder in, out;
    const auto first = in.write("one/x.mid", kTwoTracks);
    const auto second = in.write("two/x.mid", kOneTrack);
    for (const char* jobs : {"1", "4"}) {
        TempFolder target;
        const Outcome r = run({"-j", jobs, "-o", s(target.path()), s(first), s(second)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(first) + kConverted, s(second) + kExists,
                                                          "2 files: 1 converted, 0 copied, 1 not converted"}));
        EXPECT_EQ(test::readFile(target / "x.mid"), kTwoTracksOut);
    }
}

TEST(Cli, LinesComeOutInInputOrderWhateverFinishesFirst) {
    TempFolder in;
    // The large files come first, so the small ones finish before them.
    Bytes large = test::header(1, 2, 96);
    Bytes body = {0x00, 0x90, 0x3C, 0x40};
    while (body.size() < (4 << 20)) body.insert(body.end(), {0x01, 0x3C, 0x40});
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    large = test::join({large, test::track(body), test::track({0x00, 0xFF, 0x2F, 0x00})});
    std::vector<std::string> args = {"-j", "8", "-o", ""};
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string name = std::to_string((i * 17) % 40) + ".mid";
        const auto path = in.write(name, i < 3 ? large : i % 3 == 0 ? kOneTrack : kTwoTracks);
        args.push_back(s(path));
        expected.push_back(s(path) + (i >= 3 && i % 3 == 0 ? kCopied : kConverted));
    }
    expected.push_back("40 files: 27 converted, 13 copied, 0 not converted");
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

TEST(Cli, HelpExplainsEverything) {
    for (const char* flag : {"--help", "-h"}) {
        const Outcome r = run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const char* part : {"sorvane-convert -o OUTDIR", "-r", "-j N", ".mid", ".midi", ".kar", ".rmi",
                                 "Exit status", "overwritten"})
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* says;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsage, IsAUsageErrorWithAMessage) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    std::vector<std::string> args;
    for (const auto& a : GetParam().args) args.push_back(a == "OUT" ? s(out.path()) : a == "IN" ? s(song) : a);
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_NE(r.errLines().front().find(GetParam().says), std::string::npos) << r.err;
    EXPECT_NE(r.errLines().front().find("--help"), std::string::npos) << r.err;
    EXPECT_TRUE(out.names().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, CliUsage,
                         ::testing::Values(UsageCase{"no_input", {"-o", "OUT"}, "no input"},
                                           UsageCase{"no_arguments", {}, "no output folder"},
                                           UsageCase{"no_output_folder", {"IN"}, "no output folder"},
                                           UsageCase{"output_flag_without_folder", {"IN", "-o"}, "-o"},
                                           UsageCase{"unknown_option", {"-x", "-o", "OUT", "IN"}, "-x"},
                                           UsageCase{"jobs_zero", {"-j", "0", "-o", "OUT", "IN"}, "-j"},
                                           UsageCase{"jobs_not_a_number", {"-j", "many", "-o", "OUT", "IN"}, "-j"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, MissingInputIsReportedAndTheRestConverted) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    const Outcome r = run({"-o", s(out.path()), s(in / "missing.mid"), s(song)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(song) + kConverted, "1 files: 1 converted, 0 copied, 0 not converted"}));
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("missing.mid"), std::string::npos);
}

// A folder that cannot be read is no empty folder: it is reported, and the run fails.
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
        EXPECT_EQ(r.outLines().back(), "1 files: 1 converted, 0 copied, 0 not converted");
        ASSERT_EQ(r.errLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find("locked"), std::string::npos) << r.err;
        fs::remove(out / "a.mid");
    }
}

TEST(Cli, ExitStatusZeroWhenEverythingWasConvertedOrCopied) {
    TempFolder in, out;
    const Outcome r = run({"-o", s(out.path()), s(in.write("a.mid", kTwoTracks)), s(in.write("b.mid", kOneTrack))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Again: now both exist, and existing counts as not converted.
    const Outcome again = run({"-o", s(out.path()), s(in / "a.mid"), s(in / "b.mid")});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.outLines(), (std::vector<std::string>{s(in / "a.mid") + kExists, s(in / "b.mid") + kExists,
                                                          "2 files: 0 converted, 0 copied, 2 not converted"}));
    EXPECT_EQ(test::readFile(out / "a.mid"), kTwoTracksOut);
}

TEST(Cli, OutputFolderIsCreatedWhenMissing) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    const Outcome r = run({"-o", s(out / "x/y/z"), s(song)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::readFile(out / "x/y/z/a.mid"), kTwoTracksOut);
}

TEST(Cli, OutputFolderThatCannotBeMadeOrWritten) {
    TempFolder in, out;
    const auto song = in.write("a.mid", kTwoTracks);
    test::writeFile(out / "file", {});
    const Outcome notMade = run({"-o", s(out / "file/sub"), s(song)});
    EXPECT_EQ(notMade.status, 1);
    EXPECT_EQ(notMade.out, "");
    ASSERT_EQ(notMade.errLines().size(), 1u) << notMade.err;
    EXPECT_NE(notMade.err.find("cannot create"), std::string::npos) << notMade.err;

    const fs::path locked = out / "locked";
    fs::create_directory(locked);
    bool mounted = false;
    if (::geteuid() == 0) {
        // Permissions do not stop root; a read-only file system does.
        mounted = ::mount("tmpfs", locked.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
        if (!mounted) GTEST_SKIP() << "cannot mount a read-only tmpfs: " << std::strerror(errno);
    } else {
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const Outcome notWritten = run({"-o", s(locked), s(song)});
    if (mounted) ::umount2(locked.c_str(), MNT_DETACH);
    EXPECT_EQ(notWritten.status, 1);
    EXPECT_EQ(notWritten.out, "");
    ASSERT_EQ(notWritten.errLines().size(), 1u) << notWritten.err;
    EXPECT_NE(notWritten.err.find("cannot write"), std::string::npos) << notWritten.err;
}

}  // namespace
