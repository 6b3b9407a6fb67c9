// The file layer and the folder walk on Windows: an existing name is never
// replaced, a name that appears meanwhile wins cleanly, names outside every
// code page work, and so do paths longer than MAX_PATH.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "batch/conversion_batch.h"
#include "batch/folder_entries.h"
#include "batch/folder_walk.h"
#include "cli/sorvane_convert.h"
#include "engine/convert_file.h"
#include "engine/io/file_io.h"
#include "tests/engine/test_files.h"

namespace sorvane::test {
namespace {

// Differs from anything the converter would write here, so reading it back tells a file left alone
// from one that was overwritten.
const Bytes kTheirs = ascii("someone else's");

// Removes a tree that std::filesystem cannot walk once it is past MAX_PATH.
void removeTree(const fs::path& folder) {
    std::error_code ec;
    for (const FolderEntry& entry : folderEntries(folder, ec)) {
        // A link to a folder is not entered, so the recursion never empties a folder that lies
        // outside the tree.
        if (entry.type == fs::file_type::directory && !entry.isLink) {
            removeTree(entry.path);
        } else {
            DeleteFileW(systemPath(entry.path).c_str());
        }
    }
    // RemoveDirectoryW takes only an empty folder, which is why the entries go first and the
    // folder itself last, at every level.
    RemoveDirectoryW(systemPath(folder).c_str());
}

// Names in a folder, whatever its length.
std::set<std::string> namesIn(const fs::path& folder) {
    // A set, so the order of the listing does not matter, while a leftover temporary file still
    // shows as an extra name.
    std::set<std::string> names;
    std::error_code ec;
    for (const FolderEntry& entry : folderEntries(folder, ec)) names.insert(utf8FromPath(entry.path.filename()));
    // Without this check a folder that could not be listed might pass for an empty one.
    EXPECT_FALSE(ec) << ec.message();
    return names;
}

// Makes the missing folders one level at a time, each prefix going through systemPath by itself.
// Folders already there are no error, so it can be called again for paths that share a beginning.
// A failed ASSERT leaves only this function; the caller goes on.
void makeFolders(const fs::path& path) {
    std::error_code ec;
    fs::path built;
    for (const fs::path& part : path) {
        built /= part;
        // The root cannot be created. For C:\t\in the prefixes are "C:", "C:\", "C:\t" and
        // "C:\t\in", and only the last two have a relative part.
        if (!built.has_relative_path()) continue;
        fs::create_directory(systemPath(built), ec);
        ASSERT_FALSE(ec) << ec.message() << " at " << built.string().size() << " characters";
    }
}

void put(const fs::path& path, const Bytes& bytes) {
    makeFolders(path.parent_path());
    writeFile(systemPath(path), bytes);
}

Bytes contentsOf(const fs::path& path) { return readFile(systemPath(path)); }

class WindowsFiles : public ::testing::Test {
protected:
    // The body of a destructor runs before the members are destroyed, so dir still exists and its
    // path is valid here.
    ~WindowsFiles() override { removeTree(dir.path()); }

    // A chain of folders under `from` whose path passes MAX_PATH with room to spare.
    static fs::path deepBelow(const fs::path& from) {
        fs::path deep = from;
        // Each round adds 41 characters, a separator and 40 letters, until the path is longer than
        // 300 (MAX_PATH is 260). From a path of 50 characters, six rounds give 296 and the seventh
        // gives 337. Each name stays far below the 255 characters allowed for one component, so
        // only the whole path is too long.
        for (char letter = 'a'; deep.native().size() <= MAX_PATH + 40; ++letter) deep /= std::string(40, letter);
        return deep;
    }

    TempFolder dir;
};

TEST_F(WindowsFiles, AnExistingNameIsLeftUntouched) {
    const fs::path source = dir.write("in/song.mid", kTwoTracks);
    const fs::path destination = dir.write("out/song.mid", kTheirs);
    // The destination is the first argument and the source the second, here and in the calls
    // below.
    const ConversionOutcome outcome = convertFile(destination, source);
    EXPECT_EQ(outcome.result, ConversionResult::DestinationExists);
    EXPECT_EQ(toInt(outcome.result), 1);
    EXPECT_EQ(readFile(destination), kTheirs);
    EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"song.mid"})) << "a temporary file is left";
}

// Something appears at the destination after the existence check, while the
// output is being written: the move into place refuses it and leaves it be.
TEST_F(WindowsFiles, ANameThatAppearsMeanwhileWinsCleanly) {
    for (const bool folderAppears : {false, true}) {
        SCOPED_TRACE(folderAppears ? "a folder appears" : "a file appears");
        // Each round has its own folder, so the song.mid left by the first cannot be met by the
        // second.
        const fs::path out = dir / (folderAppears ? "out-folder" : "out-file");
        makeFolders(out);
        const fs::path destination = out / "song.mid";
        ASSERT_FALSE(somethingExistsAt(destination));
        // The output is created while the name is still free and the rival is put there only after
        // the bytes are written. That replays the race in a fixed order, with no second thread.
        auto created = PendingOutput::create(destination);
        ASSERT_TRUE(created);
        std::unique_ptr<PendingOutput> output = std::move(*created);
        ASSERT_EQ(std::fwrite(kTwoTracksOut.data(), 1, kTwoTracksOut.size(), output->stream()), kTwoTracksOut.size());
        if (folderAppears) {
            fs::create_directory(destination);
        } else {
            writeFile(destination, kTheirs);
        }
        // A value here is the failure; an empty optional would mean the output had been moved into
        // place.
        const std::optional<Failure> committed = output->commit();
        ASSERT_TRUE(committed.has_value());
        EXPECT_EQ(committed->fault, Fault::DestinationExists);
        // The output is destroyed before the folder is listed, so the listing shows what remains
        // once it is gone.
        output.reset();
        EXPECT_EQ(namesIn(out), (std::set<std::string>{"song.mid"})) << "the temporary file is left";
        if (folderAppears) {
            EXPECT_TRUE(fs::is_directory(destination));
            // Also rules out that the output was moved into the folder instead of onto its name.
            EXPECT_TRUE(fs::is_empty(destination));
        } else {
            EXPECT_EQ(readFile(destination), kTheirs);
        }
    }
}

struct NamedCase {
    std::string label;
    std::u8string name;  // relative to the input and output folders
};

void PrintTo(const NamedCase& c, std::ostream* os) { *os << c.label; }

class NamesOutsideCodePages : public WindowsFiles, public ::testing::WithParamInterface<NamedCase> {};

// Found by the walk, converted, and left alone on a second run.
TEST_P(NamesOutsideCodePages, ConvertAndStayOnARerun) {
    // The UTF-8 bytes are copied unchanged and decoded by pathFromUtf8. A path built straight from
    // a narrow string would be read in the code page on Windows.
    const fs::path name = pathFromUtf8(std::string(GetParam().name.begin(), GetParam().name.end()));
    const fs::path source = dir / "in" / name;
    const fs::path destination = dir / "out" / name;
    put(source, kTwoTracks);
    makeFolders(destination.parent_path());

    // The parent is listed rather than "in", because a name may bring its own folder: 老歌/甜蜜蜜.midi
    // lies in in/老歌.
    const FolderListing listing = midiFilesIn(source.parent_path());
    ASSERT_FALSE(listing.error) << listing.error.message();
    EXPECT_EQ(listing.files, std::vector<fs::path>{source});

    EXPECT_EQ(convertFile(destination, source).result, ConversionResult::Converted);
    EXPECT_EQ(contentsOf(destination), kTwoTracksOut);
    EXPECT_EQ(convertFile(destination, source).result, ConversionResult::DestinationExists);
    EXPECT_EQ(contentsOf(destination), kTwoTracksOut);
    // Comparing the listed name shows that no character was replaced on the way to the disk.
    EXPECT_EQ(namesIn(destination.parent_path()), (std::set<std::string>{utf8FromPath(name.filename())}));
}

// The label becomes the end of the test's name, where GoogleTest takes only ASCII letters, digits
// and underscores, so the file name cannot serve.
INSTANTIATE_TEST_SUITE_P(
    WindowsFiles, NamesOutsideCodePages,
    ::testing::Values(NamedCase{"Chinese", u8"月亮代表我的心.mid"}, NamedCase{"Emoji", u8"🎹 钢琴 🎵.kar"},
                      NamedCase{"ChineseFolder", u8"老歌/甜蜜蜜.midi"}),
    [](const auto& info) { return info.param.label; });

TEST_F(WindowsFiles, AFilePastMaxPathConverts) {
    const fs::path deep = deepBelow(dir.path());
    ASSERT_GT(deep.native().size(), MAX_PATH);
    const fs::path source = deep / "song.mid";
    const fs::path destination = deep / "out" / "song.mid";
    put(source, kTwoTracks);
    makeFolders(destination.parent_path());

    EXPECT_EQ(convertFile(destination, source).result, ConversionResult::Converted);
    EXPECT_EQ(contentsOf(destination), kTwoTracksOut);
    EXPECT_EQ(convertFile(destination, source).result, ConversionResult::DestinationExists);
    EXPECT_EQ(contentsOf(destination), kTwoTracksOut);
    EXPECT_EQ(namesIn(destination.parent_path()), (std::set<std::string>{"song.mid"}));
}

// The walk lists folders past MAX_PATH, named or met on the way down, and
// mirrors them under the output folder.
TEST_F(WindowsFiles, TheWalkGoesPastMaxPath) {
    const fs::path top = dir / "in";
    const fs::path deep = deepBelow(top);
    const fs::path shallow = top / "shallow.mid";
    const fs::path song = deep / "song.mid";
    const fs::path deeper = deep / "more" / "deeper.mid";
    put(shallow, kTwoTracks);
    put(song, kTwoTracks);
    put(deeper, kOneTrack);
    const fs::path out = dir / "out";
    makeFolders(out);

    // Without recursion only song.mid is taken, not more/deeper.mid, and it goes directly into
    // out: the chain of folders above it is not repeated.
    const Walk named = walkInputs({utf8FromPath(deep)}, false, out);
    EXPECT_TRUE(named.problems.empty());
    ASSERT_EQ(named.inputs.size(), 1u);
    EXPECT_EQ(named.inputs[0].job.source, song);
    EXPECT_EQ(named.inputs[0].job.destination, out / "song.mid");

    // With recursion from the top, destinations keep the path relative to the top, chain included.
    const Walk below = walkInputs({utf8FromPath(top)}, true, out);
    EXPECT_TRUE(below.problems.empty());
    std::vector<fs::path> sources, destinations;
    for (const WalkedInput& input : below.inputs) {
        EXPECT_TRUE(input.folderUsable) << input.folderReason.message();
        sources.push_back(input.job.source);
        destinations.push_back(input.job.destination);
    }
    // In path order: "more" comes before "song.mid".
    EXPECT_EQ(sources, (std::vector<fs::path>{deeper, song, shallow}));
    EXPECT_EQ(destinations, (std::vector<fs::path>{out / deeper.lexically_relative(top), out / song.lexically_relative(top),
                                                   out / "shallow.mid"}));
}

// Takes the arguments by value because argv needs writable strings that live through the call. The
// program name is inserted before the pointers are gathered, as inserting can move the strings.
// The closing null is not counted in argc.
int runConvert(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "sorvane-convert");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return runSorvaneConvert(static_cast<int>(arguments.size()), argv.data());
}

// The command line, given such a folder or walking down into one, converts
// every file there and says so by its exit status.
TEST_F(WindowsFiles, TheCommandLineTakesFoldersPastMaxPath) {
    const fs::path top = dir / "in";
    const fs::path deep = deepBelow(top);
    put(deep / "song.mid", kTwoTracks);
    put(deep / "more" / "deeper.mid", kOneTrack);

    const fs::path named = dir / "named";
    // The output folder is not made beforehand, so the run has to create it.
    EXPECT_EQ(runConvert({"-q", "-o", utf8FromPath(named), utf8FromPath(deep)}), 0);
    EXPECT_EQ(contentsOf(named / "song.mid"), kTwoTracksOut);

    const fs::path below = dir / "below";
    EXPECT_EQ(runConvert({"-q", "-r", "-o", utf8FromPath(below), utf8FromPath(top)}), 0);
    // "below" is three characters longer than "in", so the mirrored folder is past MAX_PATH as
    // well.
    const fs::path mirrored = below / deep.lexically_relative(top);
    EXPECT_EQ(contentsOf(mirrored / "song.mid"), kTwoTracksOut);
    // The song with one track is expected to come out byte for byte as it went in.
    EXPECT_EQ(contentsOf(mirrored / "more" / "deeper.mid"), kOneTrack);
    // Destinations that exist already do not count as failures: the status is 0 again, although
    // convertFile answers DestinationExists for such a file.
    EXPECT_EQ(runConvert({"-q", "-r", "-o", utf8FromPath(below), utf8FromPath(top)}), 0) << "a rerun leaves all alone";
    EXPECT_EQ(contentsOf(mirrored / "song.mid"), kTwoTracksOut);
}

}  // namespace
}  // namespace sorvane::test
