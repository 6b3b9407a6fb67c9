// Every failure says why, in the system's words; permission cases run as the
// unprivileged user nobody, since for root they stop nothing. And the output
// tree cannot be redirected by a link, before the walk or during the run.
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "batch/convert_all.h"
#include "batch/folder_walk.h"
#include "engine/convert_file.h"
#include "tests/files/support.h"
#include "tests/robustness/support.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using robust::TempDir;
using robust::treeOf;

// A folder tree that the user nobody can enter.
class OpenTree {
public:
    // The permissions given here replace the root's mode instead of adding to it, so a user who
    // doesn't own the folder can pass through it to the paths below.
    OpenTree() { fs::permissions(root.path(), fs::perms::all); }
    // The mode is set in a second step because the one create_directories gives is cut down by the
    // umask. Only the last folder of the path gets `perms`; a parent made on the way keeps the
    // default mode, so a test that cares about the parent makes it first.
    fs::path folder(const std::string& name, fs::perms perms) {
        fs::create_directories(root / name);
        fs::permissions(root / name, perms);
        return root / name;
    }
    // The default mode is 0404. To nobody, who is neither the owner nor in the group, the bits for
    // others decide: with them the song can be read, with owner_read alone (0400) it can't. The
    // bytes go in first, since the final mode has no write bit.
    fs::path song(const fs::path& at, fs::perms perms = fs::perms::owner_read | fs::perms::others_read) {
        robust::writeFile(at, robust::songOf(2, 10));
        fs::permissions(at, perms);
        return at;
    }
    TempDir root;
};

// Mode 0755: others can list the folder and enter it, but can't make a file in it.
constexpr auto kReadOnly = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;

// The tree is built before the child gives up its rights, and each conversion has one obstacle
// only, so the result shows which side was refused.
TEST(Reasons, PermissionDeniedIsSaidForTheSourceAndTheOutputFolder) {
    OpenTree tree;
    const fs::path sources = tree.folder("sources", kReadOnly);
    const fs::path readable = tree.song(sources / "readable.mid");
    const fs::path locked = tree.song(sources / "locked.mid", fs::perms::owner_read);
    const fs::path readOnly = tree.folder("read-only", kReadOnly);
    const fs::path writable = tree.folder("writable", fs::perms::all);
    const std::string findings = test::inChild([&](test::Findings& f) {
        f.expect(test::becomeNobody(), "cannot become nobody");
        // The output folder is open to everyone here, so the refusal can only come from the
        // source's mode 0400.
        const ConversionOutcome unreadable = convertFile(writable / "locked.mid", locked);
        f.expect(unreadable == ConversionResult::SourceOpenFailed, "locked: " + ::testing::PrintToString(unreadable));
        f.expect(unreadable.reason == std::errc::permission_denied, "locked: " + unreadable.reason.message());
        // The reverse case: the source can be read and the folder takes no new file, so the same
        // system reason arrives with WriteFailed.
        const ConversionOutcome unwritable = convertFile(readOnly / "readable.mid", readable);
        f.expect(unwritable == ConversionResult::WriteFailed, "read-only: " + ::testing::PrintToString(unwritable));
        f.expect(unwritable.reason == std::errc::permission_denied, "read-only: " + unwritable.reason.message());
        // Others may enter `sources`, so looking up the absent name ends in "no such file" and not
        // in "permission denied".
        const ConversionOutcome missing = convertFile(writable / "missing.mid", sources / "missing.mid");
        f.expect(missing.reason == std::errc::no_such_file_or_directory, "missing: " + missing.reason.message());
    });
    EXPECT_EQ(findings, "");
    EXPECT_TRUE(treeOf(readOnly).empty());
    EXPECT_TRUE(treeOf(writable).empty());
}

TEST(Reasons, AnUnreadableSubfolderIsReportedAndTheOthersAreStillTaken) {
    OpenTree tree;
    // Made before its subfolders, so that it has mode 0755 and nobody can list it; otherwise the
    // walk could stop here and never reach `open` or `locked`.
    tree.folder("songs", kReadOnly);
    tree.song(tree.folder("songs/open", kReadOnly) / "a.mid");
    // The folder has mode 0700 while the song itself is readable by others, so it is the folder
    // alone that keeps the song out of reach.
    tree.song(tree.folder("songs/locked", fs::perms::owner_all) / "hidden.mid");
    const fs::path out = tree.folder("out", fs::perms::all);
    const std::string findings = test::inChild([&](test::Findings& f) {
        f.expect(test::becomeNobody(), "cannot become nobody");
        const std::string named = (tree.root / "songs").string();
        const Walk walk = walkInputs({named}, true, out);
        f.expect(walk.problems.size() == 1, std::to_string(walk.problems.size()) + " problems");
        // A failed expectation doesn't end the function, and without this return problems[0] would
        // be read from an empty list.
        if (walk.problems.size() != 1) return;
        const WalkProblem& problem = walk.problems[0];
        f.expect(problem.kind == WalkProblem::Kind::UnreadableFolder, "not an unreadable folder");
        f.expect(problem.path == named + "/locked", "the problem is at " + problem.path);
        f.expect(problem.reason == std::errc::permission_denied, "reason: " + problem.reason.message());
        f.expect(walk.inputs.size() == 1 && walk.inputs[0].job.source.filename() == "a.mid", "a.mid is not taken");
    });
    EXPECT_EQ(findings, "");
}

// A link to nothing with a MIDI name is not passed over without a word: it is
// taken, and fails with its reason.
TEST(Reasons, ADanglingLinkInAFolderFailsWithItsReason) {
    TempDir dir;
    fs::create_directories(dir / "songs");
    fs::create_directories(dir / "out");
    // The target is never created. The link's own entry exists, so listing the folder shows it,
    // and only opening it fails.
    fs::create_symlink(dir / "nowhere.mid", dir / "songs/gone.mid");
    for (const bool recursive : {false, true}) {
        const Walk walk = walkInputs({(dir / "songs").string()}, recursive, dir / "out");
        ASSERT_EQ(walk.inputs.size(), 1u);
        std::vector<ConversionOutcome> outcomes;
        convertAll({walk.inputs[0].job}, 1, [&](std::size_t, const ConversionOutcome& o) { outcomes.push_back(o); });
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0], ConversionResult::SourceOpenFailed);
        EXPECT_EQ(outcomes[0].reason, std::errc::no_such_file_or_directory) << outcomes[0].reason.message();
    }
}

// A link standing where an output subfolder goes is refused with its reason,
// and nothing is written where it leads.
TEST(OutputTree, ALinkInPlaceOfASubfolderIsRefused) {
    TempDir dir, elsewhere;
    fs::create_directories(dir / "songs/sub");
    robust::writeFile(dir / "songs/sub/a.mid", robust::songOf(2, 10));
    fs::create_directories(dir / "out");
    // The link has to stand before the walk, because it is the walk that opens the output
    // subfolders.
    fs::create_directory_symlink(elsewhere.path(), dir / "out/sub");
    const Walk walk = walkInputs({(dir / "songs").string()}, true, dir / "out");
    // The song stays in the list although its folder was refused; the refusal travels with the
    // input as a flag and a reason.
    ASSERT_EQ(walk.inputs.size(), 1u);
    EXPECT_FALSE(walk.inputs[0].folderUsable);
    // This is ELOOP, which POSIX open gives when O_NOFOLLOW meets a link; here it doesn't mean a
    // chain of links.
    EXPECT_EQ(walk.inputs[0].folderReason, std::errc::too_many_symbolic_link_levels)
        << walk.inputs[0].folderReason.message();
    EXPECT_TRUE(treeOf(elsewhere.path()).empty());
}

// The walk made and opened the subfolder; it is swapped for a link while the
// run goes on: the outputs still go into the folder the walk opened.
TEST(OutputTree, ALinkSwappedInDuringTheRunIsNeverFollowed) {
    TempDir dir, elsewhere;
    fs::create_directories(dir / "songs/sub");
    fs::create_directories(dir / "out");
    for (const char* name : {"songs/sub/a.mid", "songs/sub/b.mid"}) robust::writeFile(dir / name, robust::songOf(2, 10));
    // `out/sub` doesn't exist until this call makes it, and the rename below would throw without
    // it.
    const Walk walk = walkInputs({(dir / "songs").string()}, true, dir / "out");
    ASSERT_EQ(walk.inputs.size(), 2u);
    std::vector<ConversionJob> jobs;
    for (const WalkedInput& input : walk.inputs) jobs.push_back(input.job);
    // A rename changes the folder's name and not the folder, so a descriptor opened on it earlier
    // still leads to it, now under `out/moved`. A job that looked up `out/sub` by path again would
    // end in `elsewhere`.
    fs::rename(dir / "out/sub", dir / "out/moved");
    fs::create_directory_symlink(elsewhere.path(), dir / "out/sub");
    std::vector<ConversionResult> results;
    convertAll(jobs, 1, [&](std::size_t, const ConversionOutcome& outcome) { results.push_back(outcome.result); });
    EXPECT_EQ(results, (std::vector{ConversionResult::Converted, ConversionResult::Converted}));
    EXPECT_TRUE(treeOf(elsewhere.path()).empty());
    // Both songs are found under the folder's new name, which shows they were written through the
    // opened folder; an empty `elsewhere` alone wouldn't tell where they went.
    EXPECT_EQ(treeOf(dir / "out/moved"), (std::set<std::string>{"a.mid", "b.mid"}));
}

}  // namespace
}  // namespace sorvane
