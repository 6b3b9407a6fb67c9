// Where people really put their songs: a FAT stick and an NTFS disk, each a
// real file system image mounted through FUSE (fusefat, ntfs-3g). FAT has no
// hard links and FUSE no rename without replacing, so outputs are written in
// place there; NTFS has hard links. Skipped, with the reason, where nothing
// can be mounted.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "batch/conversion_batch.h"
#include "batch/convert_all.h"
#include "batch/folder_walk.h"
#include "engine/convert_file.h"
#include "engine/file_io.h"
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
};

void PrintTo(const FileSystemKind& kind, std::ostream* out) { *out << kind.name; }

// The image mounted on a folder for the life of the object.
class Mounted {
public:
    Mounted(const FileSystemKind& kind, const TempDir& dir) : at_(dir / "mnt") {
        const fs::path image = dir / "image";
        fs::create_directory(at_);
        robust::writeFile(image, {});
        fs::resize_file(image, 32 << 20);
        std::vector<std::string> args = kind.makerArgs, mountArgs = kind.mounterArgs;
        args.push_back(image.string());
        mountArgs.insert(mountArgs.end(), {image.string(), at_.string()});
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            problem_ = "no /dev/fuse here";
        else if (program(kind.maker).empty() || program(kind.mounter).empty())
            problem_ = std::string("needs ") + kind.maker + " and " + kind.mounter + " (scripts/setup-debian.sh)";
        else if (!run(program(kind.maker), args))
            problem_ = std::string(kind.maker) + " failed";
        else if (!run(program(kind.mounter), mountArgs) || !isMountPoint())
            problem_ = std::string("cannot mount with ") + kind.mounter + " here (not root, or FUSE not allowed)";
    }
    ~Mounted() { unmount(); }
    void unmount() {
        if (isMountPoint()) run(program("fusermount"), {"-u", at_.string()}) || run(program("umount"), {at_.string()});
    }
    bool remount(const FileSystemKind& kind, const TempDir& dir) {
        unmount();
        std::vector<std::string> args = kind.mounterArgs;
        args.insert(args.end(), {(dir / "image").string(), at_.string()});
        return run(program(kind.mounter), args) && isMountPoint();
    }
    const std::string& problem() const { return problem_; }
    fs::path operator/(const fs::path& part) const { return at_ / part; }

private:
    bool isMountPoint() const {
        struct stat here {}, parent {};
        return ::stat(at_.c_str(), &here) == 0 && ::stat(at_.parent_path().c_str(), &parent) == 0 &&
               here.st_dev != parent.st_dev;
    }
    fs::path at_;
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
    ASSERT_TRUE(mounted.remount(kind, dir));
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

INSTANTIATE_TEST_SUITE_P(
    FileSystems, OnFuse,
    ::testing::Values(FileSystemKind{"Fat", "mkfs.fat", {}, "fusefat", {"-o", "rw+"}, PublishingWay::ReserveThenRename, "q?.mid"},
                      FileSystemKind{"Ntfs", "mkntfs", {"-F", "-f", "-q"}, "ntfs-3g", {}, PublishingWay::LinkThenUnlink,
                                     nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane
