// The report's pieces, tried directly: the escapes, the JSON values, the
// reasons and the counts line.
#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "cli/console.h"
#include "batch/system_reason.h"
#include "cli/report.h"

namespace {

using namespace sorvane;

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

// Only what a strict decoder accepts counts as UTF-8; anything else must come
// out as bytes, or the name could not be had back.
TEST_P(Utf8, IsToldApart) {
    EXPECT_EQ(isValidUtf8(GetParam().bytes), GetParam().valid);
    const std::string value = jsonName(GetParam().bytes);
    EXPECT_EQ(value.front(), GetParam().valid ? '"' : '[') << value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8,
    ::testing::Values(Utf8Case{"empty", "", true}, Utf8Case{"ascii", "song.mid", true},
                      Utf8Case{"chinese", "转换成功.mid", true}, Utf8Case{"four_bytes", "\xF0\x9F\x8E\xB5", true},
                      Utf8Case{"highest_code_point", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"latin1_byte", "caf\xE9.mid", false}, Utf8Case{"lone_continuation", "\x80", false},
                      Utf8Case{"cut_short", "\xE8\xBD", false}, Utf8Case{"cut_short_at_the_end", "a\xF0\x9F\x8E", false},
                      Utf8Case{"overlong_slash", "\xC0\xAF", false}, Utf8Case{"overlong_three", "\xE0\x80\xAF", false},
                      Utf8Case{"overlong_four", "\xF0\x80\x80\xAF", false},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false}, Utf8Case{"above_U10FFFF", "\xF4\x90\x80\x80", false},
                      Utf8Case{"byte_F5", "\xF5\x80\x80\x80", false}, Utf8Case{"byte_FF", "\xFF", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonName, BytesOfANameThatIsNoUtf8) {
    EXPECT_EQ(jsonName(std::string("a\xFF\0.mid", 7)), "[97,255,0,46,109,105,100]");
}

TEST(JsonName, StringEscapesWhatJsonRequires) {
    EXPECT_EQ(jsonName("a\"b\\c/d"), R"("a\"b\\c/d")");
    EXPECT_EQ(jsonName("\t\n\r\b\f\x01\x1F\x7F"), "\"\\t\\n\\r\\b\\f\\u0001\\u001f\x7F\"");
    EXPECT_EQ(jsonName("转换"), "\"转换\"");
}

TEST(EscapeForLine, TheFourCharactersThatBreakALine) {
    EXPECT_EQ(escapeForLine("a\tb\nc\rd\\e"), "a\\tb\\nc\\rd\\\\e");
    // An escape in the name itself stays apart from an escaped character.
    EXPECT_EQ(escapeForLine("\\t"), "\\\\t");
    EXPECT_EQ(escapeForLine("\\x1b"), "\\\\x1b");
}

// Every other control byte would reach the terminal as a command (ESC [31m
// turns it red, BEL rings, DEL rubs out): each becomes \x and two hex digits.
// Bytes from 0x80 up are text (UTF-8, or a name's own bytes) and stay.
TEST(EscapeForLine, EveryOtherControlByteAsHex) {
    EXPECT_EQ(escapeForLine("red\x1b[31m.mid"), "red\\x1b[31m.mid");
    EXPECT_EQ(escapeForLine(std::string("\0\x01\x07\x08\x0b\x0c\x1f\x7f", 8)),
              "\\x00\\x01\\x07\\x08\\x0b\\x0c\\x1f\\x7f");
    EXPECT_EQ(escapeForLine(" ~\x80\xff 转换"), " ~\x80\xff 转换");
    for (int byte = 0; byte < 0x100; ++byte) {
        const std::string escaped = escapeForLine(std::string(1, static_cast<char>(byte)));
        for (const char c : escaped)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << "byte " << byte << " left as it is";
    }
}

TEST(ReasonText, SystemReasonFirstThenTheEngineLine) {
    EXPECT_EQ(reasonText({ConversionResult::SourceOpenFailed, std::error_code(ENOENT, std::generic_category()), {}}),
              "No such file or directory");
    EXPECT_EQ(reasonText({ConversionResult::WriteFailed, std::error_code(ENOSPC, std::generic_category()), {}}),
              "No space left on device");
    EXPECT_EQ(reasonText({ConversionResult::BadTrack, {}, "Wrong MT!"}),
              "a track chunk is missing or is no chunk at all (Wrong MT!)");
    EXPECT_EQ(reasonText({ConversionResult::NotMidi, {}, {}}), "not a Standard MIDI File");
    // No failure, no reason.
    EXPECT_EQ(reasonText({ConversionResult::DestinationExists, std::error_code(EEXIST, std::generic_category()), {}}), "");
    EXPECT_EQ(reasonText({ConversionResult::Copied, {}, {}}), "");
}

TEST(Summary, OneFileAndMany) {
    ReportCounts counts;
    EXPECT_EQ(summaryLine(counts), "0 files: 0 converted, 0 copied, 0 left alone, 0 not converted\n");
    counts.add(ConversionResult::DestinationExists);
    EXPECT_EQ(summaryLine(counts), "1 file: 0 converted, 0 copied, 1 left alone, 0 not converted\n");
    for (const auto result : {ConversionResult::Converted, ConversionResult::Copied, ConversionResult::NotMidi,
                              ConversionResult::WriteFailed, ConversionResult::SourceOpenFailed})
        counts.add(result);
    EXPECT_EQ(summaryLine(counts), "6 files: 1 converted, 1 copied, 1 left alone, 3 not converted\n");
    EXPECT_EQ(jsonSummary(counts), R"({"files":6,"converted":1,"copied":1,"left_alone":1,"not_converted":3})" "\n");
}

TEST(JsonLine, ReasonOnlyForAFailure) {
    EXPECT_EQ(jsonLine({"in/a.mid", "out/a.mid", {ConversionResult::Converted, {}, {}}}),
              R"({"source":"in/a.mid","output":"out/a.mid","result":0,"status":"转换成功"})" "\n");
    EXPECT_EQ(jsonLine({"in", std::nullopt, {ConversionResult::SourceOpenFailed,
                                             std::error_code(EACCES, std::generic_category()), {}}}),
              R"({"source":"in","output":null,"result":2,"status":"打开文件失败","reason":"Permission denied","errno":"EACCES"})" "\n");
    // A reason of our own is no system error: no errno.
    EXPECT_EQ(jsonLine({"a.mid", "out/a.mid", {ConversionResult::BadTrack, {}, "Wrong MT!"}}),
              R"({"source":"a.mid","output":"out/a.mid","result":4,"status":"该文件不是mid文件",)"
              R"x("reason":"a track chunk is missing or is no chunk at all (Wrong MT!)"})x" "\n");
}

// The symbolic name comes from the error's value, whichever category it was
// given in; an error that maps to no errno value has none.
TEST(ErrnoName, OfSystemErrorsOnly) {
    EXPECT_EQ(errnoName(std::error_code(ENOENT, std::generic_category())), "ENOENT");
    EXPECT_EQ(errnoName(std::error_code(ENOSPC, std::system_category())), "ENOSPC");
    EXPECT_EQ(errnoName(std::make_error_code(std::errc::read_only_file_system)), "EROFS");
    EXPECT_EQ(errnoName({}), "");
    EXPECT_EQ(errnoName(std::make_error_code(std::io_errc::stream)), "");
}

TEST(ProgressText, FitsTheTerminalByCuttingTheNameFromTheStart) {
    EXPECT_EQ(progressText(3, 10, 1.5, "songs/a.mid", 0), "3/10 files, 1.5 files/s: songs/a.mid");
    EXPECT_EQ(progressText(10, 10, 2, "", 80), "10/10 files, 2.0 files/s");
    const std::string cut = progressText(3, 10, 1.5, "a/very/long/folder/name/song.mid", 40);
    EXPECT_EQ(cut, "3/10 files, 1.5 files/s: ...me/song.mid");
    EXPECT_EQ(cut.size(), 39u);
    // Wide characters take two columns, and are never cut in half.
    EXPECT_EQ(progressText(1, 2, 1, "歌曲歌曲歌曲.mid", 34), "1/2 files, 1.0 files/s: ...曲.mid");
    // Control characters in a name would move the cursor: escaped as in the report.
    EXPECT_EQ(progressText(0, 1, 0, "a\nb\x1b[2J", 0), "0/1 files, 0.0 files/s: a\\nb\\x1b[2J");
}

}  // namespace
