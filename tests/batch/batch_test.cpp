/*
 * Drives ConversionBatch against a recording view and real temporary folders, then checks the
 * rows, messages and written bytes. A typical test writes sources into one TempFolder, calls
 * selectFiles, hands the source text the view received back to runBatch with an output folder, and
 * reads what the view kept. The batch reports to the view during both calls, so the view has to be
 * declared first and outlive it. Value-parameterized tables cover the helpers that need no files:
 * status texts, the common folder and the MIDI extensions.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/conversion_batch.h"
#include "batch/folder_walk.h"
#include "tests/engine/test_files.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

// Records every call, and keeps the list as the dialog would show it.
class FakeView : public ConversionView {
public:
    // The defaulted comparison lets a test match the whole list, order included, in one
    // expectation.
    struct Row {
        std::string name, status;
        bool operator==(const Row&) const = default;
    };
    // An entry is a word for the call followed by its text, such as "row a.mid 转换成功". Row details
    // leave no entry, so expected lists have none for them.
    std::vector<std::string> calls;  // everything but progress, in order
    std::vector<Row> rows;           // top first
    std::vector<std::string> messages;
    std::string sourceText;
    std::vector<std::size_t> progress;

    // The details go with the rows: if they stayed, a second run would leave more details than
    // rows and the two would no longer match by index.
    void clearRows() override {
        calls.push_back("clear");
        rows.clear();
        details.clear();
    }
    // Inserting at the front means the file reported first ends at the bottom, so expected lists
    // are written in reverse.
    void addRowAtTop(const std::string& name, const std::string& status) override {
        calls.push_back("row " + name + " " + status);
        rows.insert(rows.begin(), {name, status});
    }
    void showMessage(const std::string& text) override {
        calls.push_back("message " + text);
        messages.push_back(text);
    }
    void setSourceText(const std::string& text) override {
        calls.push_back("source " + text);
        sourceText = text;
    }
    // The bound is checked on every call, because only the finished count is kept and a test could
    // not compare it with the total afterwards.
    void showProgress(std::size_t finished, std::size_t total, const std::string&) override {
        EXPECT_LE(finished, total);
        progress.push_back(finished);
    }
    // details[i] belongs to rows[i] only as long as the batch describes a row before it adds the
    // next one.
    void describeTopRow(const RowDetails& row) override { details.insert(details.begin(), row); }

    std::vector<RowDetails> details;  // top first, as the rows
};

// This text and kFinished are taken from the program's own constants, so rewording those does not
// break the tests. The status texts between them are spelled out, so rewording one of those does.
const std::string kNotConverted(texts::notConverted);
const std::string kConverted = "转换成功";
const std::string kExists = "该文件已存在于目标路径";
const std::string kOpenFailed = "打开文件失败";
const std::string kNotMidi = "该文件不是mid文件";
const std::string kWriteFailed = "写入文件失败";
const std::string kFinished(texts::runFinished);

using test::kOneTrack;
using test::kTwoTracks;

std::string str(const fs::path& path) { return utf8FromPath(path); }

// Names are UTF-8 and go through pathFromUtf8, since a plain narrow string would be read in the
// system's own encoding on Windows. Order and repeats are kept, and the files need not exist,
// which lets tests select a missing one.
std::vector<std::string> pathsIn(const TempFolder& folder, const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const auto& name : names) paths.push_back(str(folder / pathFromUtf8(name)));
    return paths;
}

struct StatusCase {
    ConversionResult result;
    std::string text;
};
// GoogleTest finds this by argument lookup and prints the result's number when a case fails,
// instead of the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << toInt(c.result); }

class StatusText : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusText, IsTheDialogsText) { EXPECT_EQ(statusText(GetParam().result), GetParam().text); }

// Several results share a text: three give the "not a mid file" one, and Copied reads the same as
// Converted. A row's status therefore cannot tell these results apart.
INSTANTIATE_TEST_SUITE_P(Table, StatusText,
                         ::testing::Values(StatusCase{ConversionResult::Converted, kConverted},
                                           StatusCase{ConversionResult::DestinationExists, kExists},
                                           StatusCase{ConversionResult::SourceOpenFailed, kOpenFailed},
                                           StatusCase{ConversionResult::UnsupportedHeader, kNotMidi},
                                           StatusCase{ConversionResult::BadTrack, kNotMidi},
                                           StatusCase{ConversionResult::NotMidi, kNotMidi},
                                           StatusCase{ConversionResult::Copied, kConverted},
                                           StatusCase{ConversionResult::WriteFailed, kWriteFailed}));

struct CommonFolderCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must be unique in its table.
    const char* name;
    std::vector<std::string> files;
    std::string folder;
};
void PrintTo(const CommonFolderCase& c, std::ostream* os) { *os << c.name; }

class CommonFolder : public ::testing::TestWithParam<CommonFolderCase> {};

// What both windows show for a selection of several files: the folder that
// holds them all, found by whole names (a folder whose name starts like
// another's is not inside it).
TEST_P(CommonFolder, IsTheDeepestFolderHoldingEveryFile) {
    std::vector<fs::path> files;
    for (const std::string& file : GetParam().files) files.push_back(pathFromUtf8(file));
    // generic_string gives forward slashes on Windows too, so one set of expected folders serves
    // every platform.
    EXPECT_EQ(commonFolderOf(files).generic_string(), GetParam().folder);
}

// "/m/ab/x.mid" and "/m/a/y.mid" share the characters "/m/a" but only the whole name "m", hence
// "/m". A selected folder counts as an entry of its parent: "/m/a" beside "/m/a/x.mid" also gives
// "/m".
INSTANTIATE_TEST_SUITE_P(
    Table, CommonFolder,
    ::testing::Values(CommonFolderCase{"one_file", {"/m/a/x.mid"}, "/m/a"},
                      CommonFolderCase{"one_folder", {"/m/a/x.mid", "/m/a/y.mid"}, "/m/a"},
                      CommonFolderCase{"siblings", {"/m/a/x.mid", "/m/b/y.mid"}, "/m"},
                      CommonFolderCase{"deeper_later", {"/m/a/x.mid", "/m/a/b/c/y.mid"}, "/m/a"},
                      CommonFolderCase{"deeper_first", {"/m/a/b/y.mid", "/m/a/x.mid", "/m/a/b/z.mid"}, "/m/a"},
                      CommonFolderCase{"name_that_starts_alike", {"/m/ab/x.mid", "/m/a/y.mid"}, "/m"},
                      CommonFolderCase{"only_the_root", {"/m/x.mid", "/n/歌曲/y.mid"}, "/"},
                      CommonFolderCase{"a_folder_among_them", {"/m/a/x.mid", "/m/a"}, "/m"}),
    [](const auto& info) { return std::string(info.param.name); });

// A path without a separator is returned whole, and one that ends in a separator gives an empty
// name.
TEST(FileNameFromPath, IsThePartAfterTheLastSeparator) {
    EXPECT_EQ(ConversionBatch::fileNameFromPath("/music/in/song.mid"), "song.mid");
    EXPECT_EQ(ConversionBatch::fileNameFromPath("/music/歌曲/晚歌.mid"), "晚歌.mid");
    EXPECT_EQ(ConversionBatch::fileNameFromPath("song.mid"), "song.mid");
    EXPECT_EQ(ConversionBatch::fileNameFromPath("/music/"), "");
}

struct MidiNameCase {
    const char* name;
    const char* path;
    bool taken;
};
void PrintTo(const MidiNameCase& c, std::ostream* os) { *os << c.name; }

class MidiName : public ::testing::TestWithParam<MidiNameCase> {};

// The extension is what std::filesystem calls one: from the last dot that
// does not begin the name, so a hidden file named only ".mid" has none.
TEST_P(MidiName, IsTakenByItsExtensionInAnyLetterCase) {
    EXPECT_EQ(isMidiName(pathFromUtf8(GetParam().path)), GetParam().taken) << GetParam().path;
}

// In "...mid" the last dot is the third character, not the first, so the extension is ".mid" and
// the name is taken. "a.mid/" ends in a separator, which leaves an empty file name and so no
// extension.
INSTANTIATE_TEST_SUITE_P(
    Table, MidiName,
    ::testing::Values(MidiNameCase{"mid", "a/song.mid", true}, MidiNameCase{"midi_upper", "a/SONG.MIDI", true},
                      MidiNameCase{"kar_mixed", "Song.KaR", true}, MidiNameCase{"rmi", "x.rmi", true},
                      MidiNameCase{"last_dot_counts", "song.mid.txt", false},
                      MidiNameCase{"after_another_dot", "a.b.mid", true},
                      MidiNameCase{"dots_before", "...mid", true}, MidiNameCase{"hidden_name_only", ".mid", false},
                      MidiNameCase{"hidden_with_extension", ".x.mid", true},
                      MidiNameCase{"longer", "song.midx", false}, MidiNameCase{"shorter", "song.mi", false},
                      MidiNameCase{"no_dot", "mid", false}, MidiNameCase{"trailing_dot", "song.", false},
                      MidiNameCase{"dot_dot", "a/..", false}, MidiNameCase{"folder_part_only", "a.mid/", false},
                      MidiNameCase{"wide_name", "歌曲.MID", true}),
    [](const auto& info) { return std::string(info.param.name); });

class SelectMany : public ::testing::TestWithParam<std::size_t> {};

// Selecting only lists names: these paths are never written to disk.
TEST_P(SelectMany, KeepsAtMost100FilesAndSaysSo) {
    const std::size_t chosen = GetParam();
    FakeView view;
    ConversionBatch batch(view);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < chosen; ++i) paths.push_back("/music/in/" + std::to_string(i) + ".mid");
    batch.selectFiles("/music/in", paths);

    const std::size_t kept = std::min<std::size_t>(chosen, 100);
    ASSERT_EQ(batch.selectedNames().size(), kept);
    ASSERT_EQ(view.rows.size(), kept);
    // Every row was added at the top: the list shows the files in reverse.
    for (std::size_t i = 0; i < kept; ++i) {
        // With 250 chosen, kept is 100, so the top row is 99.mid and the bottom one 0.mid: the
        // first hundred stay and the rest are dropped.
        EXPECT_EQ(view.rows[i].name, std::to_string(kept - 1 - i) + ".mid");
        EXPECT_EQ(view.rows[i].status, kNotConverted);
    }
    // The message comes once per selection, however many files are over the limit.
    const std::vector<std::string> expectedMessages =
        chosen > 100 ? std::vector<std::string>{"一次最多转换100个mid文件!"} : std::vector<std::string>{};
    EXPECT_EQ(view.messages, expectedMessages);
    // Old rows go before new ones are added, and the source box is set last.
    EXPECT_EQ(view.calls.front(), "clear");
    EXPECT_EQ(view.calls.back(), "source /music/in");
}

// 99, 100 and 101 sit around the limit, where an off-by-one would show.
INSTANTIATE_TEST_SUITE_P(Counts, SelectMany, ::testing::Values(1, 99, 100, 101, 250));

TEST(Batch, OneFileSetsTheSourceBoxToItsPathAndTheRunConvertsThatPath) {
    TempFolder in, out;
    const auto source = in.write(pathFromUtf8("晚歌.mid"), kTwoTracks);
    FakeView view;
    ConversionBatch batch(view);
    // A single choice passes the file itself as the source, where several files pass their folder.
    batch.selectFiles(str(source), {str(source)});
    EXPECT_EQ(view.sourceText, str(source));
    EXPECT_EQ(view.rows, (std::vector<FakeView::Row>{{"晚歌.mid", kNotConverted}}));

    batch.runBatch(view.sourceText, str(out.path()));
    EXPECT_EQ(view.rows, (std::vector<FakeView::Row>{{"晚歌.mid", kConverted}}));
    EXPECT_EQ(view.messages, std::vector<std::string>{kFinished});
    EXPECT_TRUE(fs::is_regular_file(out / pathFromUtf8("晚歌.mid")));

    // With one file the source box's text is what gets converted.
    const auto other = in.write("other.mid", kOneTrack);
    TempFolder out2;
    // The selection still names the output, while the bytes come from the path given here: out2
    // receives 晚歌.mid with the contents of other.mid.
    batch.runBatch(str(other), str(out2.path()));
    EXPECT_EQ(test::readFile(out2 / pathFromUtf8("晚歌.mid")), kOneTrack);
}

TEST(Batch, ThreeFilesFromOneFolder) {
    TempFolder in, out;
    in.write("a.mid", kTwoTracks);
    in.write(pathFromUtf8("歌.mid"), kOneTrack);
    in.write("c.mid", test::ascii("no midi here"));
    FakeView view;
    ConversionBatch batch(view);
    batch.selectFiles(str(in.path()), pathsIn(in, {"a.mid", "歌.mid", "c.mid"}));
    EXPECT_EQ(view.sourceText, str(in.path()));
    EXPECT_EQ(view.rows, (std::vector<FakeView::Row>{
                             {"c.mid", kNotConverted}, {"歌.mid", kNotConverted}, {"a.mid", kNotConverted}}));
    EXPECT_TRUE(view.messages.empty());

    // Drops the calls made by selecting, so the comparison below sees the run alone.
    view.calls.clear();
    batch.runBatch(view.sourceText, str(out.path()));
    // Rows are reported in the order of selection, and the closing message comes after the last of
    // them.
    EXPECT_EQ(view.calls, (std::vector<std::string>{"clear", "row a.mid " + kConverted, "row 歌.mid " + kConverted,
                                                    "row c.mid " + kNotMidi, "message " + kFinished}));
    // One report before the first file and one after each of the three, failed ones included.
    EXPECT_EQ(view.progress, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(out.names(), (std::set<std::string>{"a.mid", "歌.mid"}));
    // A file with one track arrives byte for byte as it was.
    EXPECT_EQ(test::readFile(out / pathFromUtf8("歌.mid")), kOneTrack);
    // The two tracks become one format 0 track: the second track's event follows the first's, and
    // a single end-of-track event closes it.
    EXPECT_EQ(test::readFile(out / "a.mid"), test::smf(0, 96, {{
                                                 0x00, 0xC0, 0x05,        // program change
                                                 0x10, 0xC1, 0x06,        // from the second track
                                                 0x00, 0xFF, 0x2F, 0x00,  // end of track
                                             }}));
}

// Every failed row says why in its details, also where the system gave no
// reason of its own (a file that is no song); a success says nothing.
TEST(Batch, EveryFailureCarriesItsReason) {
    struct Case {
        std::string name;
        Bytes bytes;  // empty: no such file
        ConversionResult result;
        std::string reason;  // what the reason starts with
    };
    // The missing file's reason is built from the error code because its wording differs between
    // standard libraries and systems.
    const std::vector<Case> cases = {
        {"good.mid", kTwoTracks, ConversionResult::Converted, ""},
        {"format2.mid", test::smf(2, 96, {{0x00, 0xFF, 0x2F, 0x00}}), ConversionResult::UnsupportedHeader,
         std::string(resultTexts(ConversionResult::UnsupportedHeader).windowReason)},
        {"short_header.mid", test::chunk("MThd", {0x00, 0x01}), ConversionResult::UnsupportedHeader,
         std::string(resultTexts(ConversionResult::UnsupportedHeader).windowReason)},
        // A header that promises a track, then a chunk that is none.
        {"bad_track.mid", test::join({test::header(1, 1, 96), test::ascii("XXXX"), test::be32(0)}),
         ConversionResult::BadTrack, std::string(resultTexts(ConversionResult::BadTrack).windowReason)},
        {"text.mid", test::ascii("no midi here"), ConversionResult::NotMidi, "不是标准MIDI文件"},
        {"gone.mid", {}, ConversionResult::SourceOpenFailed,
         std::make_error_code(std::errc::no_such_file_or_directory).message()},
    };
    TempFolder in, out;
    std::vector<std::string> names;
    for (const Case& c : cases) {
        // Empty bytes mean the file is selected but never written.
        if (!c.bytes.empty()) in.write(c.name, c.bytes);
        names.push_back(c.name);
    }
    FakeView view;
    ConversionBatch batch(view);
    batch.selectFiles(str(in.path()), pathsIn(in, names));
    batch.runBatch(view.sourceText, str(out.path()));
    // Has to stop the test on a mismatch, since the loop below indexes by the number of cases.
    ASSERT_EQ(view.details.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Rows are top first while cases follow the selection: of six cases, case 0 is at index 5.
        const RowDetails& row = view.details[cases.size() - 1 - i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(view.rows[cases.size() - 1 - i].status, statusText(c.result));
        EXPECT_EQ(row.source, str(in / c.name));
        // Only the start of a reason is compared, so more text may follow it; a success must have
        // exactly an empty one.
        if (c.reason.empty())
            EXPECT_EQ(row.reason, "");
        else
            EXPECT_EQ(row.reason.substr(0, c.reason.size()), c.reason) << row.reason;
    }
}

TEST(Batch, OutputFolderEqualToTheSourceFolderWritesNothing) {
    TempFolder in;
    in.write("a.mid", kTwoTracks);
    in.write("b.mid", kOneTrack);
    in.write("c.mid", test::ascii("no midi here"));
    const auto before = in.names();
    FakeView view;
    ConversionBatch batch(view);
    batch.selectFiles(str(in.path()), pathsIn(in, {"a.mid", "b.mid", "c.mid"}));
    batch.runBatch(view.sourceText, str(in.path()));
    // c.mid is no song, yet it too is reported as existing: a taken destination decides the status
    // before the contents do.
    EXPECT_EQ(view.rows, (std::vector<FakeView::Row>{{"c.mid", kExists}, {"b.mid", kExists}, {"a.mid", kExists}}));
    EXPECT_EQ(in.names(), before);
    EXPECT_EQ(test::readFile(in / "a.mid"), kTwoTracks);
}

TEST(Batch, SecondRunFindsWhatTheFirstWrote) {
    TempFolder in, out;
    in.write("a.mid", kTwoTracks);
    in.write("b.mid", kOneTrack);
    in.write("c.mid", test::ascii("no midi here"));
    FakeView view;
    ConversionBatch batch(view);
    // One selection serves both runs, so running must not use it up.
    batch.selectFiles(str(in.path()), pathsIn(in, {"a.mid", "b.mid", "c.mid", "gone.mid"}));
    batch.runBatch(view.sourceText, str(out.path()));
    EXPECT_EQ(view.rows, (std::vector<FakeView::Row>{
                             {"gone.mid", kOpenFailed}, {"c.mid", kNotMidi}, {"b.mid", kConverted}, {"a.mid", kConverted}}));
    const Bytes written = test::readFile(out / "a.mid");

    // Only the converted files change status. c.mid and gone.mid left no output behind, so they
    // fail for the same reasons as before.
    batch.runBatch(view.sourceText, str(out.path()));
    EXPECT_EQ(view.rows, (std::vector<FakeView::Row>{
                             {"gone.mid", kOpenFailed}, {"c.mid", kNotMidi}, {"b.mid", kExists}, {"a.mid", kExists}}));
    EXPECT_EQ(view.messages, (std::vector<std::string>{kFinished, kFinished}));
    EXPECT_EQ(test::readFile(out / "a.mid"), written);
    EXPECT_EQ(out.names(), (std::set<std::string>{"a.mid", "b.mid"}));
}

TEST(Batch, MissingOutputFolderGivesWriteFailedRows) {
    TempFolder in, out;
    in.write("a.mid", kTwoTracks);
    in.write("b.mid", kOneTrack);
    FakeView view;
    ConversionBatch batch(view);
    batch.selectFiles(str(in.path()), pathsIn(in, {"a.mid", "b.mid"}));
    batch.runBatch(view.sourceText, str(out / "missing"));
    EXPECT_EQ(view.rows, (std::vector<FakeView::Row>{{"b.mid", kWriteFailed}, {"a.mid", kWriteFailed}}));
    // The missing folder is not created on the way.
    EXPECT_TRUE(out.names().empty());
}

TEST(Batch, RunWithoutSourceOrOutputFolderOnlyShowsAMessage) {
    TempFolder in, out;
    in.write("a.mid", kTwoTracks);
    FakeView view;
    ConversionBatch batch(view);
    batch.runBatch("", str(out.path()));
    EXPECT_EQ(view.calls, std::vector<std::string>{"message 请选择要转换的文件"});

    batch.selectFiles(str(in.path()), pathsIn(in, {"a.mid"}));
    view.calls.clear();
    batch.runBatch(view.sourceText, "");
    // A single call, with no "clear" before it: the output folder is checked before the list is
    // touched.
    EXPECT_EQ(view.calls, std::vector<std::string>{"message 请选择转换文件的保存路径"});
    // The list is left as it was.
    EXPECT_EQ(view.rows, (std::vector<FakeView::Row>{{"a.mid", kNotConverted}}));
    EXPECT_TRUE(out.names().empty());

    // A cancelled chooser changes nothing either.
    view.calls.clear();
    // Nothing chosen is no new selection: the earlier one stays and can still be run.
    batch.selectFiles("", {});
    EXPECT_TRUE(view.calls.empty());
    EXPECT_EQ(batch.selectedNames(), std::vector<std::string>{"a.mid"});
}

// A run on many threads shows exactly the rows of a run on one, also when two
// selected names land on one output name or a file is its own destination.
TEST(Batch, ParallelRunGivesTheRowsOfASequentialOne) {
    TempFolder in;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i) + ".mid";
        // Covers each outcome in turn: merged, copied, not MIDI and missing. The step of five
        // below shares no factor with four, so files of all four kinds are also chosen twice.
        switch (i % 4) {
        case 0: in.write(name, kTwoTracks); break;
        case 1: in.write(name, kOneTrack); break;
        case 2: in.write(name, test::ascii("not midi")); break;
        case 3: break;  // missing
        }
        names.push_back(name);
        // Adds 8 repeats to the 40 names; the 48 stay under the selection limit, so none is cut.
        if (i % 5 == 0) names.push_back(name);  // chosen twice: the second finds the first's output
    }
    // Each run gets a fresh output folder, since files left by an earlier run would turn
    // conversions into "already exists" rows. The returned calls are in order, so rows that come
    // out of turn fail the comparison as well.
    auto runWith = [&](unsigned threads) {
        TempFolder out;
        FakeView view;
        ConversionBatch batch(view, threads);
        batch.selectFiles(str(in.path()), pathsIn(in, names));
        batch.runBatch(view.sourceText, str(out.path()));
        return std::make_pair(view.calls, out.names());
    };
    const auto sequential = runWith(1);
    // Makes sure the baseline really holds the collision: f0.mid is converted once and found
    // existing once. Without it, all runs could agree on a wrong result.
    ASSERT_EQ(std::count(sequential.first.begin(), sequential.first.end(), "row f0.mid " + kExists), 1);
    for (unsigned threads : {2u, 8u, 0u}) {
        // Repeated because the threads' timing differs from run to run, and a race may not show
        // the first time.
        for (int repeat = 0; repeat < 3; ++repeat) EXPECT_EQ(runWith(threads), sequential) << threads << " threads";
    }
}

}  // namespace
}  // namespace sorvane
