// Collections of any size and shape through the real command line: more
// names than open files, lists of names, trees deeper than the longest path,
// namesakes within one run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/test_files.h"

namespace {

namespace fs = std::filesystem;
using sorvane::test::Bytes;
using sorvane::test::kOneTrack;
using sorvane::test::kTwoTracks;
using sorvane::test::kTwoTracksOut;
using sorvane::test::TempFolder;
namespace test = sorvane::test;

struct Finished {
    int status = -1;
    std::string out, err;
    std::vector<std::string> outLines() const { return linesOf(out); }
    std::vector<std::string> errLines() const { return linesOf(err); }
    static std::vector<std::string> linesOf(const std::string& text) {
        std::vector<std::string> all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }
};

struct Setting {
    std::string input;        // standard input
    fs::path workingFolder;   // where the program starts, when not empty
    rlim_t openFiles = 0;     // the limit of open files, when not 0
};

// Runs the built sorvane-convert with its output and errors caught in files.
Finished run(const std::vector<std::string>& args, const Setting& setting = {}) {
    TempFolder capture;
    const fs::path in = capture / "stdin", out = capture / "stdout", err = capture / "stderr";
    test::writeFile(in, test::ascii(setting.input));
    const pid_t child = ::fork();
    if (child == 0) {
        const int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                  e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (i < 0 || o < 0 || e < 0) ::_exit(126);
        ::dup2(i, 0), ::dup2(o, 1), ::dup2(e, 2);
        for (const int fd : {i, o, e}) ::close(fd);
        if (setting.openFiles != 0) {
            const rlimit limit{setting.openFiles, setting.openFiles};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
        }
        if (!setting.workingFolder.empty() && ::chdir(setting.workingFolder.c_str()) != 0) ::_exit(124);
        std::vector<char*> argv{const_cast<char*>(SORVANE_CONVERT)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(SORVANE_CONVERT, argv.data());
        ::_exit(127);
    }
    Finished r;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    const Bytes o = test::readFile(out), e = test::readFile(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

std::string s(const fs::path& p) { return p.string(); }

const std::string kConverted = "\t0\t转换成功";
const std::string kCopied = "\t6\t转换成功";
const std::string kExists = "\t1\t该文件已存在于目标路径";
const std::string kNotWritten = "\t7\t写入文件失败";

// Every file named on the command line, far more than may be open at once,
// is converted at every thread count: they share one open output folder.
TEST(Collection, MoreNamedFilesThanOpenFiles) {
    TempFolder in;
    std::vector<std::string> names;
    const fs::path first = in.write("s0000.mid", kTwoTracks);
    for (int i = 0; i < 1100; ++i) {
        const fs::path name = in / ("s" + std::to_string(10000 + i) + ".mid");
        fs::create_hard_link(first, name);
        names.push_back(s(name));
    }
    for (const char* jobs : {"-j1", "-j0"}) {
        TempFolder out;
        std::vector<std::string> args = {jobs, "-q", "-o", s(out.path())};
        args.insert(args.end(), names.begin(), names.end());
        Setting setting;
        setting.openFiles = 256;
        const Finished r = run(args, setting);
        EXPECT_EQ(r.status, 0) << jobs << ": " << r.err.substr(0, 500);
        EXPECT_EQ(r.out, "1100 files: 1100 converted, 0 copied, 0 left alone, 0 not converted\n") << jobs;
        EXPECT_EQ(out.names().size(), 1100u) << jobs;
    }
}

// A list of names in more folders than may be open at once: each keeps its
// folder under OUTDIR, and all are converted.
TEST(Collection, AListOverMoreFoldersThanOpenFiles) {
    TempFolder in, out;
    const fs::path first = in.write("song.mid", kTwoTracks);
    std::string list;
    for (int folder = 0; folder < 400; ++folder)
        for (int i = 0; i < 3; ++i) {
            const fs::path name = in / ("f" + std::to_string(folder)) / ("s" + std::to_string(i) + ".mid");
            fs::create_directories(name.parent_path());
            fs::create_hard_link(first, name);
            list += s(name) + "\n";
        }
    Setting setting;
    setting.input = list;
    setting.openFiles = 256;
    const Finished r = run({"-q", "--files-from", "-", "-o", s(out.path())}, setting);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
    EXPECT_EQ(r.out, "1200 files: 1200 converted, 0 copied, 0 left alone, 0 not converted\n");
    EXPECT_EQ(test::readFile(out / in.path().relative_path() / "f399/s2.mid"), kTwoTracksOut);
}

// Makes `depth` folders one in the other below `top`, each name `width`
// characters long, with a song in each; gives the relative path of the deepest.
fs::path deepTree(const fs::path& top, int depth, std::size_t width) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    fs::path relative;
    for (int level = 0; level < depth && fd >= 0; ++level) {
        const std::string name = std::string(width, 'd') + std::to_string(level);
        relative /= name;
        if (::mkdirat(fd, name.c_str(), 0755) != 0) break;
        const int below = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = below;
        const int song = ::openat(fd, "song.mid", O_WRONLY | O_CREAT, 0644);
        const bool written = song >= 0 && ::write(song, kTwoTracks.data(), kTwoTracks.size()) ==
                                              static_cast<ssize_t>(kTwoTracks.size());
        if (song >= 0) ::close(song);
        if (!written) break;
    }
    if (fd >= 0) ::close(fd);
    return relative;
}

// The bytes of `relative` below `top`, read folder by folder.
Bytes readDeep(const fs::path& top, const fs::path& relative) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (const fs::path& part : relative.parent_path()) {
        const int below = fd < 0 ? -1 : ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) ::close(fd);
        fd = below;
    }
    Bytes bytes;
    const int file = fd < 0 ? -1 : ::openat(fd, relative.filename().c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
    if (file < 0) return bytes;
    std::uint8_t block[4096];
    for (ssize_t got; (got = ::read(file, block, sizeof block)) > 0;) bytes.insert(bytes.end(), block, block + got);
    ::close(file);
    return bytes;
}

// GNU rm goes as deep as the tree does, which the test folder's own removal does not.
void removeDeep(const fs::path& folder) {
    const std::string command = "rm -rf '" + s(folder) + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// A tree 50 folders deep, its deepest path past 10,000 characters (PATH_MAX
// is 4,096): every song is reached, converted and mirrored that deep, also
// at a low limit of open files.
TEST(Collection, ATreeDeeperThanTheLongestPath) {
    TempFolder root;
    const fs::path in = root / "in", out = root / "out";
    fs::create_directory(in);
    const fs::path deepest = deepTree(in, 50, 200);
    ASSERT_GT(s(in / deepest).size(), 10000u);
    for (const char* jobs : {"-j1", "-j0"}) {
        Setting setting;
        setting.openFiles = 256;
        const Finished r = run({jobs, "-r", "-o", s(out), s(in)}, setting);
        EXPECT_EQ(r.status, 0) << jobs << ": " << r.err.substr(0, 300);
        const std::vector<std::string> lines = r.outLines();
        ASSERT_EQ(lines.size(), 51u) << jobs;
        // A folder comes before the files beside it: the deepest song first.
        EXPECT_EQ(lines.front(), s(in / deepest / "song.mid") + kConverted) << jobs;
        EXPECT_EQ(lines.back(), "50 files: 50 converted, 0 copied, 0 left alone, 0 not converted");
        EXPECT_EQ(readDeep(out, deepest / "song.mid"), kTwoTracksOut) << jobs;
        removeDeep(out);
    }
    removeDeep(in);
}

// A NUL in a list of one name a line (find -print0 without -0) would cut a
// name in two: the list is refused, naming the line, and nothing is converted.
TEST(Collection, ANulInANewlineListIsAUsageError) {
    TempFolder in, out;
    in.write("nul/a.mid", kTwoTracks);
    in.write("nul/b.mid", kOneTrack);
    const std::string text = "nul/a.mid\nnul/b.mid\nnul/a.mid";
    const std::string list = text.substr(0, 19) + '\0' + text.substr(19) + "\n";  // a NUL on line 2
    const fs::path file = in.write("list.txt", test::ascii(list));
    for (const std::string& from : {std::string("-"), s(file)}) {
        Setting setting;
        setting.input = list;
        setting.workingFolder = in.path();
        const Finished r = run({"--files-from", from, "-o", s(out.path()), "nul/a.mid"}, setting);
        EXPECT_EQ(r.status, 2) << from;
        EXPECT_EQ(r.out, "") << from;
        ASSERT_FALSE(r.errLines().empty()) << from;
        EXPECT_EQ(r.errLines()[0], "sorvane-convert: " + (from == "-" ? std::string("standard input") : from) +
                                       ": line 2 holds a NUL byte, which no name may hold (for names that end with NUL, give -0)")
            << from;
        EXPECT_TRUE(out.names().empty()) << from;
    }
}

// Names from a list keep their folders under OUTDIR, as rsync's --files-from
// does: relative ones as they are, absolute ones without their leading "/",
// spelled plainly; one that climbs out of OUTDIR is refused with its reason.
// Names given as arguments still keep only their own name.
TEST(Collection, AListKeepsItsFolders) {
    TempFolder root;
    const fs::path work = root / "work";
    const fs::path out = root / "out";
    test::TempFolder elsewhere;
    const fs::path absolute = elsewhere.write("abs/z.mid", kOneTrack);
    for (const char* name : {"a/x.mid", "b/c/y.mid", "up.mid", "arg/w.mid"}) {
        fs::create_directories((work / name).parent_path());
        test::writeFile(work / name, kTwoTracks);
    }
    struct Case {
        std::string listed;
        fs::path output;  // under OUTDIR; empty: refused
    };
    const std::vector<Case> cases = {
        {"a/x.mid", "a/x.mid"},
        {"./b//c/y.mid", "b/c/y.mid"},
        {"a/../up.mid", "up.mid"},
        {s(absolute), absolute.relative_path()},
        {"../work/a/x.mid", {}},
    };
    std::string list;
    for (const Case& c : cases) list += c.listed + "\n";
    Setting setting;
    setting.input = list;
    setting.workingFolder = work;
    const Finished r = run({"--json", "--files-from", "-", "-o", s(out), "arg/w.mid"}, setting);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> lines = r.outLines();
    ASSERT_EQ(lines.size(), cases.size() + 2) << r.out;
    EXPECT_EQ(lines[0], "{\"source\":\"arg/w.mid\",\"output\":\"" + s(out / "w.mid") +
                            "\",\"result\":0,\"status\":\"转换成功\"}");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string& line = lines[i + 1];
        if (c.output.empty()) {
            EXPECT_EQ(line, "{\"source\":\"" + c.listed + "\",\"output\":null,\"result\":7,\"status\":\"写入文件失败\","
                                                           "\"reason\":\"the output cannot be written (its name climbs out "
                                                           "of the output folder with ..)\"}");
        } else {
            EXPECT_NE(line.find("\"output\":\"" + s(out / c.output) + "\""), std::string::npos) << line;
            EXPECT_NE(line.find("\"result\":"), std::string::npos) << line;
            EXPECT_EQ(test::readFile(out / c.output), c.listed == s(absolute) ? kOneTrack : kTwoTracksOut) << c.listed;
        }
    }
    EXPECT_FALSE(fs::exists(root / "work/x.mid"));
}

// Two files of one run that go to one output: the earlier in input order
// takes it at every thread count; the later is left alone (result 1) and
// says which file took it. An output there before the run is no namesake.
TEST(Collection, NamesakesInOneRunAreToldWhichFileTookTheOutput) {
    TempFolder in;
    const fs::path one = in.write("one/x.mid", kTwoTracks);
    const fs::path two = in.write("two/x.mid", kOneTrack);
    const fs::path other = in.write("three/y.mid", kOneTrack);
    for (const char* jobs : {"-j1", "-j0"}) {
        TempFolder out;
        test::writeFile(out / "y.mid", {});
        const Finished r = run({jobs, "-o", s(out.path()), s(one), s(other), s(two), s(one)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(one) + kConverted, s(other) + kExists, s(two) + kExists,
                                                          s(one) + kExists,
                                                          "4 files: 1 converted, 0 copied, 3 left alone, 0 not converted"}))
            << jobs;
        EXPECT_EQ(r.errLines(), (std::vector<std::string>{
                                    "sorvane-convert: " + s(two) + ": same output as " + s(one) + " in this run",
                                    "sorvane-convert: " + s(one) + ": same output as " + s(one) + " in this run"}))
            << jobs;
        EXPECT_EQ(test::readFile(out / "x.mid"), kTwoTracksOut) << jobs;
    }
}

// Whatever has a song's name in a scanned folder but is no folder is taken
// and fails with its reason: a FIFO, a device reached through a link, a link
// to nothing. A folder with a song's name is no song.
TEST(Collection, EntriesThatAreNoRegularFileFailWithTheirReason) {
    TempFolder in;
    const fs::path song = in.write("a.mid", kTwoTracks);
    ASSERT_EQ(::mkfifo((in / "b.mid").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", in / "c.mid");
    fs::create_symlink(in / "gone", in / "d.mid");
    fs::create_directory(in / "e.mid");
    for (const char* recursive : {"-j1", "-r"}) {
        TempFolder out;
        const Finished r = run({recursive, "-o", s(out.path()), s(in.path())});
        EXPECT_EQ(r.status, 1) << recursive;
        EXPECT_EQ(r.outLines(), (std::vector<std::string>{s(song) + kConverted, s(in / "b.mid") + "\t2\t打开文件失败",
                                                          s(in / "c.mid") + "\t2\t打开文件失败",
                                                          s(in / "d.mid") + "\t2\t打开文件失败",
                                                          "4 files: 1 converted, 0 copied, 0 left alone, 3 not converted"}))
            << recursive;
        EXPECT_EQ(r.errLines(), (std::vector<std::string>{
                                    "sorvane-convert: " + s(in / "b.mid") + ": Operation not supported",
                                    "sorvane-convert: " + s(in / "c.mid") + ": Operation not supported",
                                    "sorvane-convert: " + s(in / "d.mid") + ": No such file or directory"}))
            << recursive;
        EXPECT_EQ(out.names(), std::set<std::string>{"a.mid"}) << recursive;
    }
}

}  // namespace
