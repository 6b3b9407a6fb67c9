// Where people really put their songs: a FAT stick, an exFAT stick and an
// NTFS disk, each a real file system image mounted through FUSE (fusefat,
// exfat-fuse on a loop device, ntfs-3g). FAT and exFAT have no hard links and
// FUSE no rename without replacing, so outputs reserve their name and are
// renamed onto it there; NTFS has hard links. Skipped, with the reason, where
// nothing can be mounted.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch/conversion_batch.h"
#include "batch/convert_all.h"
#include "batch/folder_walk.h"
#include "engine/convert_file.h"
#include "engine/io/file_io.h"
#include "tests/files/support.h"
#include "tests/robustness/support.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using robust::Bytes;
using robust::TempDir;
using robust::treeOf;

// A program on the PATH or in the system folders, or empty.
fs::path program(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const fs::path candidate = fs::path(path.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

bool run(const fs::path& tool, const std::vector<std::string>& args) {
    return !tool.empty() && robust::runProgram(tool, args, "/").exitCode == 0;
}

struct FileSystemKind {
    const char* name;
    const char* maker;           // makes the file system in an image file
    std::vector<std::string> makerArgs;
    const char* mounter;         // mounts the image through FUSE
    std::vector<std::string> mounterArgs;
    PublishingWay way;           // how outputs get their names there
    const char* refusedName;     // a name the file system refuses, if any
    bool onBlockDevice = false;  // the mounter takes a block device only: a loop device over the image
    const char* checker = nullptr;  // checks the image without changing it
    std::vector<std::string> checkerArgs = {};
};

void PrintTo(const FileSystemKind& kind, std::ostream* out) { *out << kind.name; }

// The image mounted on a folder for the life of the object.
class Mounted {
public:
    Mounted(const FileSystemKind& kind, const TempDir& dir, std::uintmax_t size = 32 << 20)
        : at_(dir / "mnt"), image_(dir / "image") {
        fs::create_directory(at_);
        robust::writeFile(image_, {});
        fs::resize_file(image_, size);
        std::vector<std::string> args = kind.makerArgs;
        args.push_back(image_.string());
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            problem_ = "no /dev/fuse here";
        else if (program(kind.maker).empty() || program(kind.mounter).empty())
            problem_ = std::string("needs ") + kind.maker + " and " + kind.mounter + " (scripts/setup-debian.sh)";
        else if (!run(program(kind.maker), args))
            problem_ = std::string(kind.maker) + " failed";
        else if (kind.onBlockDevice && !attachLoop())
            problem_ = "no loop device for the image here (not root, or none in this machine)";
        else if (!mount(kind))
            problem_ = std::string("cannot mount with ") + kind.mounter + " here (not root, or FUSE not allowed)";
    }
    ~Mounted() {
        unmount();
        if (!loop_.empty()) run(program("losetup"), {"-d", loop_});
    }
    void unmount() {
        if (isMountPoint()) run(program("fusermount"), {"-u", at_.string()}) || run(program("umount"), {at_.string()});
    }
    bool remount(const FileSystemKind& kind) {
        unmount();
        return mount(kind);
    }
    // Whether the file system's own checker finds the image clean, unmounted.
    std::string check(const FileSystemKind& kind) {
        unmount();
        if (!kind.checker || program(kind.checker).empty()) return "";
        std::vector<std::string> args = kind.checkerArgs;
        args.push_back(loop_.empty() ? image_.string() : loop_);
        const auto result = robust::runProgram(program(kind.checker), args, "/");
        if (result.exitCode == 0) return "";
        return std::string(kind.checker) + " says:\n" + result.out + result.err;
    }
    const std::string& problem() const { return problem_; }
    fs::path operator/(const fs::path& part) const { return at_ / part; }

private:
    bool attachLoop() {
        const auto result = robust::runProgram(program("losetup"), {"-f", "--show", image_.string()}, "/");
        if (result.exitCode != 0) return false;
        loop_ = result.out.substr(0, result.out.find('\n'));
        return true;
    }
    bool mount(const FileSystemKind& kind) {
        std::vector<std::string> args = kind.mounterArgs;
        args.insert(args.end(), {loop_.empty() ? image_.string() : loop_, at_.string()});
        return run(program(kind.mounter), args) && isMountPoint();
    }
    bool isMountPoint() const {
        struct stat here {}, parent {};
        return ::stat(at_.c_str(), &here) == 0 && ::stat(at_.parent_path().c_str(), &parent) == 0 &&
               here.st_dev != parent.st_dev;
    }
    fs::path at_, image_;
    std::string loop_;
    std::string problem_;
};

class OnFuse : public ::testing::TestWithParam<FileSystemKind> {
protected:
    // Converts every song into OUTDIR on the mounted file system as the command line does.
    std::map<std::string, ConversionOutcome> convertInto(const fs::path& outdir) {
        const Walk walk = walkInputs({sources.path().string()}, false, outdir);
        std::vector<ConversionJob> jobs;
        for (const WalkedInput& input : walk.inputs) jobs.push_back(input.job);
        std::map<std::string, ConversionOutcome> outcomes;
        convertAll(jobs, 0, [&](std::size_t i, const ConversionOutcome& outcome) {
            outcomes[jobs[i].source.filename().string()] = outcome;
        });
        const std::error_code flushed = flushPublishedOutputs();
        EXPECT_FALSE(flushed) << flushed.message();
        return outcomes;
    }

    TempDir sources, dir;
};

TEST_P(OnFuse, ConvertsAndCopiesThenFindsThemExisting) {
    const FileSystemKind& kind = GetParam();
    const Bytes song = robust::songOf(4, 300);
    Bytes single = robust::songOf(1, 300);
    single[9] = 0;  // format 0, one track: copied as it is
    robust::writeFile(sources / "merged.mid", song);
    robust::writeFile(sources / "single.mid", single);
    if (kind.refusedName) robust::writeFile(sources / kind.refusedName, song);
    std::vector<std::uint8_t> merged;
    convertBytes(song, merged);

    Mounted mounted(kind, dir);
    if (!mounted.problem().empty()) GTEST_SKIP() << kind.name << ": " << mounted.problem();
    const fs::path outdir = mounted / "out";
    fs::create_directory(outdir);

    auto first = convertInto(outdir);
    ASSERT_EQ(first.size(), kind.refusedName ? 3u : 2u);
    EXPECT_EQ(first["merged.mid"], ConversionResult::Converted) << first["merged.mid"];
    EXPECT_EQ(first["single.mid"], ConversionResult::Copied) << first["single.mid"];
    if (kind.refusedName) {
        // A name the file system refuses is a failure with the system's reason.
        const ConversionOutcome& refused = first[kind.refusedName];
        EXPECT_EQ(refused, ConversionResult::WriteFailed) << refused;
        EXPECT_TRUE(refused.reason) << "no reason given";
    }
    EXPECT_EQ((*OutputFolder::open(outdir))->way(), kind.way);

    // What the device holds, read back after it was mounted afresh.
    ASSERT_TRUE(mounted.remount(kind));
    EXPECT_EQ(treeOf(outdir), (std::set<std::string>{"merged.mid", "single.mid"}));
    EXPECT_EQ(robust::readFile(outdir / "merged.mid"), Bytes(merged.begin(), merged.end()));
    EXPECT_EQ(robust::readFile(outdir / "single.mid"), single);

    for (const char* name : {"merged.mid", "single.mid"}) {
        const ConversionOutcome again = convertInto(outdir)[name];
        EXPECT_EQ(again, ConversionResult::DestinationExists) << name << ": " << again;
        EXPECT_EQ(statusText(again.result), "该文件已存在于目标路径");
    }
    EXPECT_EQ(treeOf(outdir), (std::set<std::string>{"merged.mid", "single.mid"}));
}

// On FAT "Song3.mid" and "song3.mid" are one name: of two such files of a
// run, the earlier in the run's order takes the output and the later is left
// alone saying so, the same in every run and at every thread count.
TEST_P(OnFuse, NamesakesByLetterCaseEndTheSameInEveryRun) {
    const FileSystemKind& kind = GetParam();
    if (std::string(kind.name) != "Fat") GTEST_SKIP() << "NTFS through ntfs-3g keeps letter case apart";
    const Bytes two = robust::songOf(2, 300);
    Bytes one = robust::songOf(1, 300);
    one[9] = 0;
    for (int i = 0; i < 12; ++i) {
        robust::writeFile(sources / ("Song" + std::to_string(i) + ".mid"), two);
        robust::writeFile(sources / ("song" + std::to_string(i) + ".mid"), one);
    }
    std::vector<std::uint8_t> merged;
    convertBytes(two, merged);
    Mounted mounted(kind, dir);
    if (!mounted.problem().empty()) GTEST_SKIP() << kind.name << ": " << mounted.problem();
    std::vector<std::string> first;
    for (int round = 0; round < 10; ++round) {
        for (const unsigned threads : {1u, 0u}) {
            const fs::path outdir = mounted / ("out" + std::to_string(round) + "-" + std::to_string(threads));
            InputWalk walk(outdir, false, [&, given = false]() mutable -> std::optional<NamedInput> {
                if (given) return std::nullopt;
                given = true;
                return NamedInput{sources.path().string(), false};
            });
            std::vector<std::string> lines;
            convertStream([&]() -> std::optional<RunEntry> {
                std::optional<WalkItem> item = walk.next();
                if (!item) return std::nullopt;
                return std::move(item->entry);
            }, threads, [&](std::size_t, RunEntry& entry, const ConversionOutcome& outcome) {
                lines.push_back(fs::path(entry.shown).filename().string() + " " + std::to_string(toInt(outcome.result)) +
                                " " + outcome.diagnostic + (outcome.reason ? "(" + outcome.reason.message() + ")" : ""));
            });
            ASSERT_EQ(lines.size(), 24u);
            if (first.empty()) first = lines;
            EXPECT_EQ(lines, first) << "round " << round << ", " << threads << " threads";
            for (int i = 0; i < 12; ++i)
                EXPECT_EQ(robust::readFile(outdir / ("song" + std::to_string(i) + ".mid")), Bytes(merged.begin(), merged.end()));
        }
    }
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(first[0], "Song0.mid 0 ");
    EXPECT_EQ(first[12], "song0.mid 1 same output as " + (sources / "Song0.mid").string() + " in this run");
    EXPECT_TRUE(flushPublishedOutputs() == std::error_code());
}

// A dry run onto such a stick finds the same namesakes as the run after it,
// and makes nothing there.
TEST_P(OnFuse, DryRunFindsNamesakesByLetterCaseAsTheRunDoes) {
    const FileSystemKind& kind = GetParam();
    if (std::string(kind.name) != "Fat") GTEST_SKIP() << "NTFS through ntfs-3g keeps letter case apart";
    const Bytes two = robust::songOf(2, 300);
    for (const char* name : {"Song.mid", "song.mid", "Other.mid"}) robust::writeFile(sources / name, two);
    Mounted mounted(kind, dir);
    if (!mounted.problem().empty()) GTEST_SKIP() << kind.name << ": " << mounted.problem();
    robust::writeFile(mounted / "Readme.txt", {});  // what a stick holds already
    const fs::path outdir = mounted / "out";
    std::vector<std::vector<std::string>> runs;
    for (const bool dryRun : {true, false}) {
        InputWalk walk(
            outdir, false,
            [&, given = false]() mutable -> std::optional<NamedInput> {
                if (given) return std::nullopt;
                given = true;
                return NamedInput{sources.path().string(), false};
            },
            dryRun);
        std::vector<std::string> lines;
        convertStream([&]() -> std::optional<RunEntry> {
            std::optional<WalkItem> item = walk.next();
            if (!item) return std::nullopt;
            return std::move(item->entry);
        }, 0, [&](std::size_t, RunEntry& entry, const ConversionOutcome& outcome) {
            lines.push_back(fs::path(entry.shown).filename().string() + " " + std::to_string(toInt(outcome.result)) +
                            " " + outcome.diagnostic);
        });
        if (dryRun) {
            EXPECT_FALSE(fs::exists(outdir));
        }
        runs.push_back(lines);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[1], (std::vector<std::string>{"Other.mid 0 ", "Song.mid 0 ",
                                                 "song.mid 1 same output as " + (sources / "Song.mid").string() +
                                                     " in this run"}));
    // As a batch ends: what it published is flushed before the stick goes.
    EXPECT_TRUE(flushPublishedOutputs() == std::error_code());
}


// Many songs into one folder, at every core: fusefat loses directory entries
// when a file with a long name is removed or renamed, and then the folder
// takes no new file, or fsck finds fragments of names; and it breaks a folder
// when a file there is removed before its close is answered. Names of many
// lengths, as real songs have: 80 of one length came through when each
// reservation was renamed over, 150 of these did not.
TEST_P(OnFuse, ManySongsIntoOneFolderAllArrive) {
    const FileSystemKind& kind = GetParam();
    const Bytes song = robust::songOf(2, 40);
    constexpr int kSongs = 150;
    for (int i = 0; i < kSongs; ++i)
        robust::writeFile(sources / ("A song with a long name " + std::to_string(i) + std::string(i % 23, 'x') + ".mid"), song);
    Mounted mounted(kind, dir);
    if (!mounted.problem().empty()) GTEST_SKIP() << kind.name << ": " << mounted.problem();
    const fs::path outdir = mounted / "out";
    fs::create_directory(outdir);
    int converted = 0;
    for (const auto& [name, outcome] : convertInto(outdir)) {
        EXPECT_EQ(outcome, ConversionResult::Converted) << name << ": " << outcome;
        converted += outcome == ConversionResult::Converted;
    }
    EXPECT_EQ(converted, kSongs);
    EXPECT_EQ(treeOf(outdir).size(), std::size_t{kSongs});
    std::vector<std::uint8_t> merged;
    convertBytes(song, merged);
    for (const std::string& name : treeOf(outdir)) EXPECT_EQ(robust::readFile(outdir / name), Bytes(merged.begin(), merged.end())) << name;
    EXPECT_EQ(mounted.check(kind), "");
}

// A stick with room for three and a half of five large songs: side by side
// they all start and would all run out of room; those that failed beside
// others are tried again alone at the end, so three are written, and only
// the two that cannot fit fail (result 7, "no space"), leaving nothing.
TEST_P(OnFuse, AFullStickTakesWhatFitsAndOnlyTheRestFails) {
    const FileSystemKind& kind = GetParam();
    if (kind.way != PublishingWay::ReserveThenFill) GTEST_SKIP() << "a stick's file systems only";
    const Bytes song = robust::songOf(16, 40000);  // 5 MB
    std::vector<std::uint8_t> merged;
    convertBytes(song, merged);
    for (int i = 0; i < 5; ++i) robust::writeFile(sources / ("big" + std::to_string(i) + ".mid"), song);

    Mounted mounted(kind, dir, 40 << 20);
    if (!mounted.problem().empty()) GTEST_SKIP() << kind.name << ": " << mounted.problem();
    const fs::path outdir = mounted / "out";
    fs::create_directory(outdir);
    struct statvfs st {};
    ASSERT_EQ(::statvfs(outdir.c_str(), &st), 0);
    const std::uint64_t room = merged.size() * 7 / 2;
    const std::uint64_t available = std::uint64_t{st.f_bavail} * st.f_frsize;
    ASSERT_GT(available, room);
    robust::writeFile(mounted / "filler", Bytes(available - room, 0));

    auto outcomes = convertInto(outdir);
    int converted = 0;
    for (auto& [name, outcome] : outcomes) {
        if (outcome == ConversionResult::Converted) {
            ++converted;
            EXPECT_EQ(robust::readFile(outdir / name), Bytes(merged.begin(), merged.end())) << name;
        } else {
            EXPECT_EQ(outcome, ConversionResult::WriteFailed) << name << ": " << outcome;
            EXPECT_EQ(outcome.reason, std::errc::no_space_on_device) << name << ": " << outcome;
            EXPECT_FALSE(fs::exists(outdir / name)) << name << " failed but is there";
        }
    }
    EXPECT_EQ(converted, 3);
    EXPECT_EQ(treeOf(outdir).size(), 3u) << "something besides the songs is left";
    EXPECT_EQ(mounted.check(kind), "");
}

// Songs large enough that an interruption finds several of them part way
// through FUSE, and what each must become.
struct LargeSongs {
    static constexpr int kCount = 16;
    TempDir sources;
    std::map<std::string, Bytes> expected;
    LargeSongs() {
        const Bytes song = robust::songOf(16, 12000);  // 1.5 MB
        std::vector<std::uint8_t> converted;
        convertBytes(song, converted);
        robust::writeFile(sources / "base", song);
        for (int i = 0; i < kCount; ++i) {
            const std::string name = "song" + std::to_string(100 + i) + ".mid";
            fs::create_hard_link(sources / "base", sources / name);
            expected[name] = Bytes(converted.begin(), converted.end());
        }
        fs::remove(sources / "base");
    }
};

struct Stop {
    const char* name;
    int signal;
    int afterLines;  // files reported before it comes
};
void PrintTo(const Stop& stop, std::ostream* out) { *out << stop.name; }

// A batch run into a folder on the mounted image, as the command line runs one.
struct DriverRun {
    pid_t pid = -1;
    FILE* lines = nullptr;
    DriverRun(const fs::path& outdir, const fs::path& sources) {
        int ends[2];
        if (::pipe(ends) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(ends[1], 1);
            ::close(ends[0]);
            ::close(ends[1]);
            // Every way left as the file system offers it.
            ::execl(SORVANE_INTERRUPTED_RUN_DRIVER, "driver", outdir.c_str(), "4", sources.c_str(), "UnnamedFile",
                    nullptr);
            ::_exit(127);
        }
        ::close(ends[1]);
        lines = ::fdopen(ends[0], "r");
    }
    // The next song's line: its name and result, or none at the end.
    std::optional<std::pair<std::string, int>> next() {
        char line[512];
        while (std::fgets(line, sizeof line, lines)) {
            const std::string text(line);
            if (!text.starts_with("song")) continue;
            const auto tab = text.find('\t');
            return std::pair{text.substr(0, tab), std::stoi(text.substr(tab + 1))};
        }
        return std::nullopt;
    }
    int wait() {
        while (next()) {
        }
        std::fclose(lines);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
};

class InterruptedOnFuse : public ::testing::TestWithParam<std::tuple<FileSystemKind, Stop>> {
protected:
    static void SetUpTestSuite() { songs = new LargeSongs; }
    static void TearDownTestSuite() { delete songs; }
    static LargeSongs* songs;
    TempDir dir;
};
LargeSongs* InterruptedOnFuse::songs = nullptr;

// Ctrl-C, kill or a closed terminal part way through a run onto a stick: the
// run ends by the signal soon after; the folder holds the finished songs,
// complete, and nothing else; the file system's checker finds it clean. A
// SIGKILL may leave a dead run's files, but the next run takes none of them
// for a finished song: afterwards every song equals a clean run's.
TEST_P(InterruptedOnFuse, LeavesTheStickCleanAndTheNextRunCompletesIt) {
    const auto& [kind, stop] = GetParam();
    Mounted mounted(kind, dir, 64 << 20);
    if (!mounted.problem().empty()) GTEST_SKIP() << kind.name << ": " << mounted.problem();
    const fs::path outdir = mounted / "out";
    fs::create_directory(outdir);

    DriverRun first(outdir, songs->sources.path());
    ASSERT_GT(first.pid, 0);
    std::set<std::string> reported;
    for (int seen = 0; seen < stop.afterLines;) {
        const auto line = first.next();
        ASSERT_TRUE(line) << "the run ended before the interruption";
        ++seen;
        if (line->second == 0) reported.insert(line->first);
    }
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(first.pid, stop.signal);
    while (const auto line = first.next())
        if (line->second == 0) reported.insert(line->first);
    const int status = first.wait();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    RecordProperty("seconds_from_signal_to_end", std::to_string(seconds));
    std::printf("%s, %s: ended %.3f s after the signal\n", kind.name, stop.name, seconds);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop.signal) << "status " << status;
    EXPECT_LT(reported.size(), static_cast<std::size_t>(LargeSongs::kCount)) << "the signal came too late to tell";

    const bool killed = stop.signal == SIGKILL;
    std::set<std::string> complete;  // what a re-run may find there already
    for (const std::string& name : treeOf(outdir)) {
        const auto it = songs->expected.find(name);
        if (it != songs->expected.end() && robust::readFile(outdir / name) == it->second) complete.insert(name);
        // Killed before its line, or a dead run's file: judged by the next run.
        if (killed && (it == songs->expected.end() || !reported.count(name))) continue;
        ASSERT_NE(it, songs->expected.end()) << name << " is left on the stick";
        EXPECT_TRUE(reported.count(name)) << name << " is there but was not reported";
        EXPECT_EQ(robust::readFile(outdir / name), it->second) << name << " is not complete";
    }
    for (const std::string& name : reported) EXPECT_TRUE(fs::exists(outdir / name)) << name << " is missing";
    EXPECT_EQ(mounted.check(kind), "");

    ASSERT_TRUE(mounted.remount(kind));
    DriverRun again(outdir, songs->sources.path());
    while (const auto line = again.next())
        EXPECT_TRUE(line->second == 0 || (line->second == 1 && complete.count(line->first)))
            << line->first << " gave " << line->second << " on the run after";
    EXPECT_EQ(again.wait(), 0);
    std::set<std::string> all;
    for (const auto& [name, bytes] : songs->expected) all.insert(name);
    EXPECT_EQ(treeOf(outdir), all);
    for (const auto& [name, bytes] : songs->expected) EXPECT_EQ(robust::readFile(outdir / name), bytes) << name;
    EXPECT_EQ(mounted.check(kind), "");
}

const FileSystemKind kFat{"Fat", "mkfs.fat", {}, "fusefat", {"-o", "rw+"}, PublishingWay::ReserveThenFill, "q?.mid",
                          false, "fsck.vfat", {"-n"}};
const FileSystemKind kExfat{"Exfat", "mkfs.exfat", {}, "mount.exfat-fuse", {}, PublishingWay::ReserveThenFill,
                            "q?.mid", true, "fsck.exfat", {"-n"}};
const FileSystemKind kNtfs{"Ntfs", "mkntfs", {"-F", "-f", "-q"}, "ntfs-3g", {}, PublishingWay::LinkThenUnlink, nullptr,
                           false, "ntfsfix", {"-n"}};

INSTANTIATE_TEST_SUITE_P(FileSystems, OnFuse, ::testing::Values(kFat, kExfat, kNtfs),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    FileSystems, InterruptedOnFuse,
    ::testing::Combine(::testing::Values(kFat, kExfat, kNtfs),
                       ::testing::Values(Stop{"CtrlCAtOnce", SIGINT, 0}, Stop{"CtrlCAfter3", SIGINT, 3},
                                         Stop{"TermAfter1", SIGTERM, 1}, Stop{"HangUpAfter6", SIGHUP, 6},
                                         Stop{"KillAtOnce", SIGKILL, 0}, Stop{"KillAfter2", SIGKILL, 2},
                                         Stop{"KillAfter7", SIGKILL, 7})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace sorvane
