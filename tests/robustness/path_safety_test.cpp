// Where the command line and the batch write: only into the chosen output
// folder, under the source's own name, never through a link.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/conversion_batch.h"
#include "tests/robustness/support.h"

namespace sorvane::robust {
namespace {

const std::string kConverted = text(ConversionResult::Converted);
const std::string kExists = text(ConversionResult::DestinationExists);

// A file whose text events, track name and RIFF information name other paths.
Bytes fileNamingPaths() {
    Bytes events;
    for (const std::string path : {"../escaped.mid", "/tmp/sorvane-absolute.mid", "sub/dir/inner.mid", "out/../../up.mid"}) {
        append(events, {0x00, 0xFF, 0x03, static_cast<std::uint8_t>(path.size())});
        append(events, ascii(path));
        append(events, {0x00, 0xFF, 0x01, static_cast<std::uint8_t>(path.size())});
        append(events, ascii(path));
    }
    append(events, {0x00, 0x90, 0x3C, 0x40});
    const Bytes smf = format1({events, {0x00, 0x91, 0x40, 0x40}});
    // RIFF wrapping with an INFO list whose name is a path too.
    Bytes info = ascii("INFOINAM");
    append(info, {0x10, 0x00, 0x00, 0x00});
    append(info, ascii("../riff-name.mid"));
    Bytes body = ascii("RMID");
    append(body, ascii("LIST"));
    append(body, {static_cast<std::uint8_t>(info.size()), 0x00, 0x00, 0x00});
    append(body, info);
    append(body, ascii("data"));
    append(body, {static_cast<std::uint8_t>(smf.size()), static_cast<std::uint8_t>(smf.size() >> 8), 0x00, 0x00});
    append(body, smf);
    if (smf.size() & 1) body.push_back(0);
    Bytes riff = ascii("RIFF");
    append(riff, {static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8), 0x00, 0x00});
    append(riff, body);
    return riff;
}

TEST(PathSafety, FileContentNeverNamesWhatIsWritten) {
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "work" / "out");
    writeFile(dir / "src" / "named.rmi", fileNamingPaths());
    const auto before = treeOf(dir.path());

    const CommandResult r =
        runProgram(SORVANE_CONVERT_PROGRAM, {"-o", "out", (dir / "src" / "named.rmi").string()}, dir / "work");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\t0\t" + kConverted), std::string::npos) << r.out;

    RecordingView view;
    ConversionBatch batch(view, 1);
    const std::string source = utf8FromPath(dir / "src" / "named.rmi");
    fs::create_directories(dir / "work" / "batch out");
    batch.selectFiles(source, {source});
    batch.runBatch(source, utf8FromPath(dir / "work" / "batch out"));
    ASSERT_EQ(view.rowsTopFirst.size(), 1u);
    EXPECT_EQ(view.rowsTopFirst[0].status, kConverted);

    auto expected = before;
    expected.insert("work/out/named.rmi");
    expected.insert("work/batch out");
    expected.insert("work/batch out/named.rmi");
    EXPECT_EQ(treeOf(dir.path()), expected);
    EXPECT_FALSE(fs::exists("/tmp/sorvane-absolute.mid"));
}

// A link standing at the destination counts as an existing file: it is never
// followed, whether it points at a file or at nothing.
TEST(PathSafety, LinksAtTheDestinationAreNeverFollowed) {
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "out");
    writeFile(dir / "src" / "to-file.mid", songOf(2, 3));
    writeFile(dir / "src" / "dangling.mid", songOf(2, 3));
    writeFile(dir / "elsewhere" / "target.mid", ascii("not to be touched"));
    fs::create_symlink(dir / "elsewhere" / "target.mid", dir / "out" / "to-file.mid");
    fs::create_symlink(dir / "elsewhere" / "created.mid", dir / "out" / "dangling.mid");

    const CommandResult r = runProgram(SORVANE_CONVERT_PROGRAM, {"-o", "out", "src"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);  // left alone, as cp -n does: no failure
    EXPECT_EQ(r.out, "src/dangling.mid\t1\t" + kExists + "\nsrc/to-file.mid\t1\t" + kExists +
                         "\n2 files: 0 converted, 0 copied, 2 left alone, 0 not converted\n");

    RecordingView view;
    ConversionBatch batch(view, 1);
    const std::vector<std::string> chosen = {utf8FromPath(dir / "src" / "to-file.mid"),
                                             utf8FromPath(dir / "src" / "dangling.mid")};
    batch.selectFiles(utf8FromPath(dir / "src"), chosen);
    batch.runBatch(utf8FromPath(dir / "src"), utf8FromPath(dir / "out"));
    ASSERT_EQ(view.rowsTopFirst.size(), 2u);
    EXPECT_EQ(view.rowsTopFirst[0].status, kExists);
    EXPECT_EQ(view.rowsTopFirst[1].status, kExists);

    EXPECT_EQ(readFile(dir / "elsewhere" / "target.mid"), ascii("not to be touched"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "created.mid"));
    EXPECT_EQ(treeOf(dir / "out"), (std::set<std::string>{"to-file.mid", "dangling.mid"}));
}

// With -r the layout of subfolders is mirrored under OUTDIR; a mirrored folder
// that is a link (or no folder at all) is not written through.
TEST(PathSafety, RecursiveRunNeverWritesThroughALinkedSubfolder) {
    TempDir dir;
    fs::create_directories(dir / "src" / "linked");
    fs::create_directories(dir / "src" / "plain");
    fs::create_directories(dir / "src" / "blocked");
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "out");
    writeFile(dir / "src" / "linked" / "a.mid", songOf(2, 3));
    writeFile(dir / "src" / "plain" / "b.mid", songOf(2, 3));
    writeFile(dir / "src" / "blocked" / "c.mid", songOf(2, 3));
    fs::create_directory_symlink(dir / "elsewhere", dir / "out" / "linked");
    writeFile(dir / "out" / "blocked", ascii("a file where a folder would go"));

    const CommandResult r = runProgram(SORVANE_CONVERT_PROGRAM, {"-r", "-o", "out", "src"}, dir.path());
    EXPECT_EQ(r.exitCode, 1);
    const std::string failed = "\t7\t" + text(ConversionResult::WriteFailed) + "\n";
    EXPECT_EQ(r.out, "src/blocked/c.mid" + failed + "src/linked/a.mid" + failed + "src/plain/b.mid\t0\t" + kConverted +
                         "\n3 files: 1 converted, 0 copied, 0 left alone, 2 not converted\n");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(readFile(dir / "out" / "blocked"), ascii("a file where a folder would go"));
    EXPECT_TRUE(parseFormat0(readFile(dir / "out" / "plain" / "b.mid")).has_value());
}

// Only the last part of a source path names the output; ".." and folders in the
// path given never lead out of OUTDIR.
TEST(PathSafety, OnlyTheFileNameOfASourcePathIsUsed) {
    TempDir dir;
    fs::create_directories(dir / "work" / "src" / "deep");
    writeFile(dir / "work" / "src" / "song.mid", songOf(2, 3));
    writeFile(dir / "work" / "src" / "deep" / "other.mid", songOf(2, 3));
    const CommandResult r = runProgram(
        SORVANE_CONVERT_PROGRAM, {"-o", "out", "src/deep/../song.mid", "./src/deep/other.mid", "../work/src/song.mid"},
        dir / "work");
    EXPECT_EQ(r.exitCode, 0) << "the third names song.mid again, which then exists and is left alone";
    EXPECT_EQ(treeOf(dir / "work" / "out"), (std::set<std::string>{"song.mid", "other.mid"}));
    EXPECT_EQ(treeOf(dir.path()).count("song.mid"), 0u);
    EXPECT_NE(r.out.find("../work/src/song.mid\t1\t" + kExists), std::string::npos) << r.out;
}

// A selected name that is no file name at all ("..") lands on the output folder's
// parent only in name: that exists, so nothing is written.
TEST(PathSafety, BatchNameOfDotDotWritesNothing) {
    TempDir dir;
    fs::create_directories(dir / "a" / "out");
    const auto before = treeOf(dir.path());
    RecordingView view;
    ConversionBatch batch(view, 1);
    const std::string chosen = utf8FromPath(dir / "a" / "..");
    batch.selectFiles(chosen, {chosen});
    batch.runBatch(chosen, utf8FromPath(dir / "a" / "out"));
    ASSERT_EQ(view.rowsTopFirst.size(), 1u);
    EXPECT_EQ(view.rowsTopFirst[0].status, kExists);
    EXPECT_EQ(treeOf(dir.path()), before);
}

}  // namespace
}  // namespace sorvane::robust
