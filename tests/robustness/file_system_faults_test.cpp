// Faults of the file system around a run: each case checks the result, the row
// the batch shows and that nothing partial or overwritten is left behind.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/convert_file.h"
#include "engine/io/file_io.h"
#include "batch/conversion_batch.h"
#include "tests/robustness/support.h"

namespace sorvane::robust {
namespace {

const std::string kConverted = text(ConversionResult::Converted);
const std::string kExists = text(ConversionResult::DestinationExists);
const std::string kOpenFailed = text(ConversionResult::SourceOpenFailed);
const std::string kNotMidi = text(ConversionResult::NotMidi);
const std::string kWriteFailed = text(ConversionResult::WriteFailed);

// A single-track format-0 file of about `bytes` bytes: copied, not merged.
Bytes format0Of(std::size_t bytes) {
    // Each append is seven bytes: a note on, then 0x10 ticks later the same note at velocity 0
    // under running status. The loop ends once the body is within eight bytes of the request, so
    // 200000 gives a body of 199997 bytes before the header and track framing.
    Bytes body;
    while (body.size() + 8 < bytes) append(body, {0x00, 0x90, 0x3C, 0x40, 0x10, 0x3C, 0x00});
    Bytes file = header(0, 1);
    append(file, track(body));
    return file;
}

// Runs the batch over files in one folder, one conversion at a time so that a
// test can act between two of them.
struct BatchRun {
    RecordingView view;
    // Statuses in row order, so a test can compare them one for one with the names it gave to
    // runBatch.
    std::vector<std::string> statuses() const {
        std::vector<std::string> all;
        for (const auto& row : view.rowsInOrder()) all.push_back(row.status);
        return all;
    }
};

// Returns void because the ASSERT macros need it, which is why the run is filled through a
// reference. A failed ASSERT leaves only this helper, and the calling test goes on.
void runBatch(BatchRun& run, const fs::path& sourceFolder, const std::vector<std::string>& names, const fs::path& out) {
    ConversionBatch batch(run.view, 1);
    std::vector<std::string> chosen;
    for (const auto& name : names) chosen.push_back(utf8FromPath(sourceFolder / pathFromUtf8(name)));
    // The hook is for the rows of the run, not for the "not converted" rows of the selection.
    auto hook = std::move(run.view.onRow);
    // A moved-from function object need not be empty, so the hook is cleared explicitly before the
    // selection.
    run.view.onRow = nullptr;
    // A single name is passed as the file itself, several as their folder plus the list. runBatch
    // below must be given the same source as the selection.
    batch.selectFiles(names.size() == 1 ? chosen.front() : utf8FromPath(sourceFolder), chosen);
    run.view.onRow = std::move(hook);
    batch.runBatch(names.size() == 1 ? chosen.front() : utf8FromPath(sourceFolder), utf8FromPath(out));
    ASSERT_FALSE(run.view.messages.empty());
    // The closing message is expected even when rows have failed: a file that cannot be converted
    // does not end the run early.
    EXPECT_EQ(run.view.messages.back(), texts::runFinished);
}

// A match anywhere in a name counts, so test files must not carry ".part" or ".sorvane" in names
// of their own.
bool anyTemporaryIn(const fs::path& folder) {
    for (const auto& name : treeOf(folder))
        if (name.find(".part") != std::string::npos || name.find(".sorvane") != std::string::npos) return true;
    return false;
}

TEST(FileSystemFaults, OutputFolderFullLeavesNoPartialFile) {
    TempDir dir;
    const fs::path out = dir / "full";
    SmallFileSystem small(out, "size=64k");
    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    fs::create_directory(dir / "src");
    // Small enough to fit in the 64 KB, and first in the list, so its success shows that the
    // folder accepted writes before it filled up. The two larger files then fail on separate
    // paths, one merged and one copied.
    writeFile(dir / "src" / "small.mid", songOf(2, 4));
    writeFile(dir / "src" / "merged.mid", songOf(4, 8000));     // about 250 KB of output
    writeFile(dir / "src" / "copied.mid", format0Of(200000));  // copied in blocks
    BatchRun run;
    runBatch(run, dir / "src", {"small.mid", "merged.mid", "copied.mid"}, out);
    EXPECT_EQ(run.statuses(), (std::vector<std::string>{kConverted, kWriteFailed, kWriteFailed}));
    // The exact set of names also catches a temporary file under any name, not just those
    // anyTemporaryIn looks for.
    EXPECT_EQ(treeOf(out), (std::set<std::string>{"small.mid"}));
    EXPECT_TRUE(parseFormat0(readFile(out / "small.mid")).has_value());
}

TEST(FileSystemFaults, OutputFolderReadOnly) {
    TempDir dir;
    const fs::path out = dir / "ro";
    SmallFileSystem small(out, "size=1m");
    if (!small.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    // Has to be written before the remount, after which the test itself could not put it there.
    writeFile(out / "kept.mid", ascii("already here"));
    // As root, permissions would not stop a write: the file system itself must refuse it.
    if (!small.makeReadOnly()) GTEST_SKIP() << "cannot remount read-only";
    fs::create_directory(dir / "src");
    writeFile(dir / "src" / "new.mid", songOf(2, 4));
    writeFile(dir / "src" / "kept.mid", songOf(2, 4));
    BatchRun run;
    runBatch(run, dir / "src", {"new.mid", "kept.mid"}, out);
    // kept.mid must be reported as existing, not as a failed write: the check for an existing
    // destination has to come before any attempt to write.
    EXPECT_EQ(run.statuses(), (std::vector<std::string>{kWriteFailed, kExists}));
    EXPECT_EQ(treeOf(out), (std::set<std::string>{"kept.mid"}));
    EXPECT_EQ(readFile(out / "kept.mid"), ascii("already here"));
}

TEST(FileSystemFaults, OutputFolderRemovedDuringARun) {
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    fs::create_directory(dir / "src");
    for (const char* name : {"a.mid", "b.mid", "c.mid"}) writeFile(dir / "src" / name, songOf(2, 4));
    BatchRun run;
    // Runs after every row, but only the first call finds a folder to remove; remove_all on a
    // missing path does nothing. Since conversions go one at a time, a.mid is finished by then and
    // the other two meet a missing folder.
    run.view.onRow = [&](const RecordingView::Row&) { fs::remove_all(out); };
    runBatch(run, dir / "src", {"a.mid", "b.mid", "c.mid"}, out);
    EXPECT_EQ(run.statuses(), (std::vector<std::string>{kConverted, kWriteFailed, kWriteFailed}));
    EXPECT_FALSE(fs::exists(out)) << "the removed output folder was made again";
    // Searches the whole temporary directory, sources included, in case a partial file was put
    // somewhere other than the output folder.
    EXPECT_FALSE(anyTemporaryIn(dir.path()));
}

TEST(FileSystemFaults, SourceRemovedOrReplacedDuringARun) {
    TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directory(dir / "src");
    for (const char* name : {"a.mid", "b.mid", "c.mid", "d.mid"}) writeFile(dir / "src" / name, songOf(2, 4));
    BatchRun run;
    // Limits the changes to the first row. Without it each later row would cut another six bytes
    // off d.mid, and the event count at the end would depend on how often the hook ran.
    bool acted = false;
    run.view.onRow = [&](const RecordingView::Row&) {
        if (acted) return;
        acted = true;
        writeFile(dir / "src" / "b.mid", ascii("no longer a MIDI file"));
        fs::remove(dir / "src" / "c.mid");
        // Cut inside its second track: that track ends early and loses nothing else.
        Bytes d = readFile(dir / "src" / "d.mid");
        d.resize(d.size() - 6);
        writeFile(dir / "src" / "d.mid", d);
    };
    runBatch(run, dir / "src", {"a.mid", "b.mid", "c.mid", "d.mid"}, dir / "out");
    EXPECT_EQ(run.statuses(), (std::vector<std::string>{kConverted, kNotMidi, kOpenFailed, kConverted}));
    EXPECT_EQ(treeOf(dir / "out"), (std::set<std::string>{"a.mid", "d.mid"}));
    const auto cut = parseFormat0(readFile(dir / "out" / "d.mid"));
    ASSERT_TRUE(cut.has_value());
    // Sixteen events less the one cut gives 15. The missing end of the track must not turn the
    // file into a failure.
    EXPECT_EQ(cut->size(), 8u * 2 - 1) << "the event cut short is dropped, the others kept";
}

// Something appears at the destination after the existence check, while the
// output is being written: the move into place must refuse it and leave it be.
TEST(FileSystemFaults, DestinationAppearingBeforeTheMoveIsNeverReplaced) {
    enum class Appears { File, DanglingLink, Folder };
    for (const Appears kind : {Appears::File, Appears::DanglingLink, Appears::Folder}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir dir;
        const fs::path destination = dir / "song.mid";
        // Makes sure the destination is free when the output is created, so that the refusal below
        // can only come from what appears later.
        ASSERT_FALSE(somethingExistsAt(destination));
        auto created = PendingOutput::create(destination);
        ASSERT_TRUE(created);
        std::unique_ptr<PendingOutput> output = std::move(*created);
        const Bytes ours = songOf(1, 3);
        ASSERT_EQ(std::fwrite(ours.data(), 1, ours.size(), output->stream()), ours.size());
        switch (kind) {
        case Appears::File: writeFile(destination, ascii("someone else's")); break;
        // fs::exists follows links and would report nothing at this path, so a commit relying on
        // it would miss the link.
        case Appears::DanglingLink: fs::create_symlink(dir / "nowhere.mid", destination); break;
        case Appears::Folder: fs::create_directory(destination); break;
        }
        const std::optional<Failure> committed = output->commit();
        ASSERT_TRUE(committed.has_value());
        EXPECT_EQ(committed->fault, Fault::DestinationExists);
        // The output is destroyed before the folder is listed, because the temporary file has to
        // be gone once its owner is, even after a refused commit.
        output.reset();
        EXPECT_EQ(treeOf(dir.path()), (std::set<std::string>{"song.mid"})) << "the temporary file is left";
        switch (kind) {
        case Appears::File: EXPECT_EQ(readFile(destination), ascii("someone else's")); break;
        case Appears::DanglingLink:
            EXPECT_TRUE(fs::is_symlink(destination));
            // Had the output been written through the link, its target would now exist.
            EXPECT_FALSE(fs::exists(dir / "nowhere.mid"));
            break;
        case Appears::Folder: EXPECT_TRUE(fs::is_empty(destination)); break;
        }
    }
}

struct SpecialSource {
    std::string name;
    // Makes the source inside `dir`, or names an existing device, and returns its path. An empty
    // path means it could not be made here, and the test skips.
    std::function<fs::path(const fs::path& dir)> make;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SpecialSource; without it a failure would print the parameter as raw bytes.
void PrintTo(const SpecialSource& s, std::ostream* os) { *os << s.name; }

class SpecialSources : public ::testing::TestWithParam<SpecialSource> {};

// None of these is a file to read: the result comes at once (a FIFO without a
// writer must not block, a device must not be read without end) and is 2.
TEST_P(SpecialSources, AreRefusedPromptly) {
    TempDir dir;
    const fs::path source = GetParam().make(dir.path());
    if (source.empty()) GTEST_SKIP() << "cannot make this kind of file here";
    fs::create_directory(dir / "out");
    const fs::path destination = dir / "out" / source.filename();
    // The same source goes through three entrances in turn: convertFile here, then the batch, then
    // the command line. Note that convertFile takes the destination first.
    EXPECT_EQ(toInt(convertFile(destination, source).result), toInt(ConversionResult::SourceOpenFailed));
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    BatchRun run;
    ConversionBatch batch(run.view, 1);
    batch.selectFiles(utf8FromPath(source), {utf8FromPath(source)});
    batch.runBatch(utf8FromPath(source), utf8FromPath(dir / "out"));
    // A refused source still gets a row, and exactly one, so the user sees why nothing was
    // written.
    ASSERT_EQ(run.view.rowsTopFirst.size(), 1u);
    EXPECT_EQ(run.view.rowsTopFirst[0].name, utf8FromPath(source.filename()));
    EXPECT_EQ(run.view.rowsTopFirst[0].status, kOpenFailed);
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    // To the command line a folder is a folder to search, not a file.
    if (fs::is_directory(source)) return;
    // "out" is relative to the working directory given last, so it is the same folder the checks
    // above found empty.
    const CommandResult r = runProgram(SORVANE_CONVERT_PROGRAM, {"-o", "out", source.string()}, dir.path());
    // 1 means that a file was not converted; a mistake in the arguments gives 2 instead.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, source.string() + "\t2\t" + kOpenFailed + "\n1 file: 0 converted, 0 copied, 0 left alone, 1 not converted\n");
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SpecialSources,
    ::testing::Values(SpecialSource{"Folder",
                                    [](const fs::path& dir) {
                                        fs::create_directory(dir / "folder.mid");
                                        return dir / "folder.mid";
                                    }},
                      SpecialSource{"Fifo",
                                    [](const fs::path& dir) {
                                        const fs::path p = dir / "pipe.mid";
                                        return ::mkfifo(p.c_str(), 0600) == 0 ? p : fs::path();
                                    }},
                      SpecialSource{"FifoWithAWriter",
                                    [](const fs::path& dir) {
                                        const fs::path p = dir / "fed.mid";
                                        if (::mkfifo(p.c_str(), 0600) != 0) return fs::path();
                                        // Held open for writing (never closed) with some bytes in it.
                                        const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK);
                                        // On success the descriptor stays open, so a reader that
                                        // took the four bytes would wait for more instead of
                                        // meeting the end of the file.
                                        if (fd < 0) return fs::path();
                                        (void)!::write(fd, "MThd", 4);
                                        return p;
                                    }},
                      SpecialSource{"DevZero", [](const fs::path&) { return fs::path("/dev/zero"); }},
                      SpecialSource{"DevNull", [](const fs::path&) { return fs::path("/dev/null"); }}),
    [](const auto& info) { return info.param.name; });

// Spaces, both kinds of quote, characters of three and four UTF-8 bytes, and names that look like
// options. Both tests below take their counts and expected order from this list, so a new name
// needs no other change.
const std::vector<std::string> kAwkwardNames = {
    "with spaces.mid", "it's \"quoted\".mid", "中文歌曲.mid", "🎹 piano 🎵.mid", "-x.mid", "--help.mid",
};

// Names travel from the chooser to the row and the output file unchanged.
TEST(AwkwardNames, ThroughTheBatch) {
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "输出 out");
    for (const auto& name : kAwkwardNames) writeFile(dir / "src" / pathFromUtf8(name), songOf(2, 3));
    BatchRun run;
    runBatch(run, dir / "src", kAwkwardNames, dir / "输出 out");
    const auto rows = run.view.rowsInOrder();
    // Must stop the test on a mismatch, as the loop indexes both lists by the same i.
    ASSERT_EQ(rows.size(), kAwkwardNames.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, kAwkwardNames[i]);
        EXPECT_EQ(rows[i].status, kConverted) << kAwkwardNames[i];
        EXPECT_TRUE(parseFormat0(readFile(dir / "输出 out" / pathFromUtf8(kAwkwardNames[i]))).has_value());
    }
    // The loop has found every expected file, so an equal count means that nothing else was left
    // beside them.
    EXPECT_EQ(treeOf(dir / "输出 out").size(), kAwkwardNames.size());
}

TEST(AwkwardNames, ThroughTheCommandLine) {
    TempDir dir;
    fs::create_directories(dir / "src");
    // The program runs inside src, so "../out dir" lands beside it, where the last loop looks. The
    // folder is not made beforehand: the program has to create it. "--" lets "-x.mid" and
    // "--help.mid" through as file names.
    std::vector<std::string> args = {"-o", "../out dir", "--"};
    for (const auto& name : kAwkwardNames) {
        writeFile(dir / "src" / pathFromUtf8(name), songOf(2, 3));
        args.push_back(name);
    }
    const CommandResult r = runProgram(SORVANE_CONVERT_PROGRAM, args, dir / "src");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string expected;
    // One line per argument, in argument order: the name exactly as given, the result code, then
    // its text, separated by tabs.
    for (const auto& name : kAwkwardNames) expected += name + "\t0\t" + kConverted + "\n";
    // With the six names above this reads "6 files: 6 converted, 0 copied, 0 left alone, 0 not
    // converted"; a single file is counted as "1 file".
    expected += std::to_string(kAwkwardNames.size()) + " files: " + std::to_string(kAwkwardNames.size()) +
                " converted, 0 copied, 0 left alone, 0 not converted\n";
    EXPECT_EQ(r.out, expected);
    for (const auto& name : kAwkwardNames)
        EXPECT_TRUE(parseFormat0(readFile(dir / "out dir" / pathFromUtf8(name))).has_value()) << name;
}

// Without "--", a name with a leading dash is an option: refused before anything is written.
TEST(AwkwardNames, LeadingDashWithoutEndOfOptionsIsAUsageError) {
    TempDir dir;
    writeFile(dir / "-x.mid", songOf(2, 3));
    const CommandResult r = runProgram(SORVANE_CONVERT_PROGRAM, {"-o", "out", "-x.mid"}, dir.path());
    EXPECT_EQ(r.exitCode, 2);
    // Neither a result line nor the summary may appear on standard output, since no file was taken
    // up.
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(fs::exists(dir / "out" / "-x.mid"));
}

}  // namespace
}  // namespace sorvane::robust
