#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/convert_file.h"
#include "tests/engine/test_files.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SORVANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SORVANE_TEST_SANITIZED 1
#endif
#endif

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::join;
using test::TempFolder;

// The example of a two-track file and its format-0 form, byte for byte.
const Bytes kWorkedExample = {
    0x4D, 0x54, 0x68, 0x64,  // "MThd"
    0x00, 0x00, 0x00, 0x06,  // header length 6
    0x00, 0x01,              // format 1
    0x00, 0x02,              // two tracks
    0x00, 0x60,              // division 96
    0x4D, 0x54, 0x72, 0x6B,  // "MTrk"
    0x00, 0x00, 0x00, 0x13,  // length 19
    0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo
    0x00, 0x90, 0x3C, 0x40,  // note on
    0x60, 0x80, 0x3C, 0x40,  // note off at 96
    0x00, 0xFF, 0x2F, 0x00,  // end of track
    0x4D, 0x54, 0x72, 0x6B,  // "MTrk"
    0x00, 0x00, 0x00, 0x0C,  // length 12
    0x30, 0x91, 0x40, 0x40,  // note on at 48, channel 2
    0x60, 0x81, 0x40, 0x40,  // note off at 144
    0x00, 0xFF, 0x2F, 0x00,  // end of track
};

const Bytes kWorkedExampleOut = {
    0x4D, 0x54, 0x68, 0x64,  // "MThd"
    0x00, 0x00, 0x00, 0x06,  // header length 6
    0x00, 0x00,              // format 0
    0x00, 0x01,              // one track
    0x00, 0x60,              // division 96
    0x4D, 0x54, 0x72, 0x6B,  // "MTrk"
    0x00, 0x00, 0x00, 0x1B,  // length 27
    0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo
    0x00, 0x90, 0x3C, 0x40,  // note on
    0x30, 0x91, 0x40, 0x40,  // note on at 48
    0x30, 0x80, 0x3C, 0x40,  // note off at 96
    0x30, 0x81, 0x40, 0x40,  // note off at 144
    0x00, 0xFF, 0x2F, 0x00,  // end of track
};

const Bytes kSingleTrack = test::smf(0, 480, {{
    0x00, 0xC0, 0x05,        // program change
    0x00, 0x90, 0x3C, 0x40,  // note on
    0x83, 0x60, 0x3C, 0x00,  // note off at 480
    0x00, 0xFF, 0x2F, 0x00,  // end of track
}});

Bytes waveFile() {
    return join({test::ascii("RIFF"), test::le32(36), test::ascii("WAVEfmt "), test::le32(16),
                 {0x01, 0x00, 0x01, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x88, 0x58, 0x01, 0x00, 0x02, 0x00, 0x10, 0x00},
                 test::ascii("data"), test::le32(0)});
}

// What the output must hold: exactly these bytes, the source unchanged, or nothing at all.
enum class Expect { Bytes, SameAsSource, Nothing };

struct ResultCase {
    const char* name;
    Bytes source;
    ConversionResult result;
    Expect expect;
    Bytes output = {};
};
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class ConvertFileResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ConvertFileResult, GivesItsResultAndWritesOnlyOnSuccess) {
    const ResultCase& c = GetParam();
    TempFolder in, out;
    const fs::path source = in.write("song.mid", c.source);
    const fs::path destination = out / "song.mid";
    const ConversionOutcome outcome = convertFile(destination, source);
    EXPECT_EQ(outcome, c.result);
    EXPECT_EQ(outcome.diagnostic, c.result == ConversionResult::BadTrack ? "Wrong MT!" : "");
    EXPECT_EQ(test::readFile(source), c.source);
    switch (c.expect) {
    case Expect::Bytes:
        EXPECT_EQ(test::readFile(destination), c.output);
        break;
    case Expect::SameAsSource:
        EXPECT_EQ(test::readFile(destination), c.source);
        break;
    case Expect::Nothing:
        break;
    }
    // Nothing but the destination, and no temporary file left behind.
    const std::set<std::string> expectedNames =
        c.expect == Expect::Nothing ? std::set<std::string>{} : std::set<std::string>{"song.mid"};
    EXPECT_EQ(out.names(), expectedNames);

    // The in-memory conversion agrees.
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(convertBytes(c.source, bytes), c.result);
    if (c.expect != Expect::Nothing) {
        EXPECT_EQ(bytes, test::readFile(destination));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConvertFileResult,
    ::testing::Values(
        ResultCase{"converted_worked_example", kWorkedExample, ConversionResult::Converted, Expect::Bytes,
                   kWorkedExampleOut},
        ResultCase{"converted_format1_with_one_track",
                   test::smf(1, 96, {{0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}}), ConversionResult::Converted,
                   Expect::Bytes, test::smf(0, 96, {{0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}})},
        ResultCase{"converted_format0_with_two_tracks",
                   test::smf(0, 96,
                             {{
                                  0x10, 0xC0, 0x05,        // program change at 16
                                  0x00, 0xFF, 0x2F, 0x00,  // end of track
                              },
                              {
                                  0x08, 0xC1, 0x06,        // program change at 8
                                  0x00, 0xFF, 0x2F, 0x00,  // end of track
                              }}),
                   ConversionResult::Converted, Expect::Bytes,
                   test::smf(0, 96, {{
                                        0x08, 0xC1, 0x06,        // at 8
                                        0x08, 0xC0, 0x05,        // at 16
                                        0x00, 0xFF, 0x2F, 0x00,  // end of track
                                    }})},
        ResultCase{"converted_keeps_the_trailing_rest",
                   test::smf(1, 96,
                             {{
                                  0x00, 0x90, 0x3C, 0x40,        // note on
                                  0x60, 0x3C, 0x00,              // note off at 96
                                  0x87, 0x40, 0xFF, 0x2F, 0x00,  // end of track at 1056
                              },
                              {
                                  0x00, 0xFF, 0x2F, 0x00,  // end of track at 0
                              }}),
                   ConversionResult::Converted, Expect::Bytes,
                   test::smf(0, 96, {{
                                        0x00, 0x90, 0x3C, 0x40,        // note on
                                        0x60, 0x3C, 0x00,              // note off at 96
                                        0x87, 0x40, 0xFF, 0x2F, 0x00,  // end of track still at 1056
                                    }})},
        // A track whose time wraps past the signed range still comes out ordered by signed time.
        ResultCase{"converted_time_wraps",
                   test::smf(1, 96,
                             {{
                                  0x87, 0xFF, 0xFF, 0xFF, 0x70, 0xC0, 0x01,  // at 0x7FFFFFF0
                                  0x20, 0xC0, 0x02,                          // wraps to -0x7FFFFFF0
                                  0x00, 0xFF, 0x2F, 0x00,                    // end of track
                              },
                              {
                                  0x05, 0xC1, 0x03,        // at 5
                                  0x00, 0xFF, 0x2F, 0x00,  // end of track
                              }}),
                   ConversionResult::Converted, Expect::Bytes,
                   test::smf(0, 96, {{
                                        0x00, 0xC0, 0x02,                          // the negative time first
                                        0x05, 0xC1, 0x03,                          // at 5
                                        0x87, 0xFF, 0xFF, 0xFF, 0x6B, 0xC0, 0x01,  // at 0x7FFFFFF0
                                        0x00, 0xFF, 0x2F, 0x00,                    // end of track
                                    }})},
        ResultCase{"converted_no_tracks", test::header(1, 0, 96), ConversionResult::Converted, Expect::Bytes,
                   test::smf(0, 96, {{0x00, 0xFF, 0x2F, 0x00}})},
        ResultCase{"copied_single_track_format0", kSingleTrack, ConversionResult::Copied, Expect::SameAsSource},
        ResultCase{"copied_with_a_longer_header",
                   join({test::chunk("MThd", {0x00, 0x00, 0x00, 0x01, 0x00, 0x60, 0xAA, 0xBB, 0xCC}),
                         test::track({0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00})}),
                   ConversionResult::Copied, Expect::SameAsSource},
        // The copy is decided before the header's length is looked at.
        ResultCase{"copied_with_header_length_4",
                   join({test::ascii("MThd"), test::be32(4), {0x00, 0x00, 0x00, 0x01, 0x00, 0x60},
                         test::track({0x00, 0xFF, 0x2F, 0x00})}),
                   ConversionResult::Copied, Expect::SameAsSource},
        ResultCase{"copied_with_trailing_garbage", join({kSingleTrack, test::ascii("garbage")}),
                   ConversionResult::Copied, Expect::SameAsSource},
        ResultCase{"unsupported_format2", test::smf(2, 96, {{0x00, 0xFF, 0x2F, 0x00}}),
                   ConversionResult::UnsupportedHeader, Expect::Nothing},
        ResultCase{"unsupported_header_length_0",
                   join({test::ascii("MThd"), test::be32(0), test::track({0x00, 0xFF, 0x2F, 0x00})}),
                   ConversionResult::UnsupportedHeader, Expect::Nothing},
        ResultCase{"unsupported_header_length_5",
                   join({test::ascii("MThd"), test::be32(5), {0x00, 0x01, 0x00, 0x01, 0x00, 0x60},
                         test::track({0x00, 0xFF, 0x2F, 0x00})}),
                   ConversionResult::UnsupportedHeader, Expect::Nothing},
        // Fields the file ends before are missing, not zero: a header cut short is no empty song.
        ResultCase{"unsupported_header_cut_short", join({test::ascii("MThd"), test::be32(6), {0x00, 0x01}}),
                   ConversionResult::UnsupportedHeader, Expect::Nothing},
        ResultCase{"unsupported_single_track_header_cut_short",
                   join({test::ascii("MThd"), test::be32(6), {0x00, 0x00, 0x00, 0x01, 0x00}}),
                   ConversionResult::UnsupportedHeader, Expect::Nothing},
        ResultCase{"bad_track_tag",
                   join({test::header(1, 2, 96), test::track({0x00, 0xFF, 0x2F, 0x00}),
                         Bytes{0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}}),
                   ConversionResult::BadTrack, Expect::Nothing},
        ResultCase{"bad_track_file_ends_early", join({test::header(1, 2, 96), test::track({0x00, 0xFF, 0x2F, 0x00})}),
                   ConversionResult::BadTrack, Expect::Nothing},
        ResultCase{"not_midi_empty", {}, ConversionResult::NotMidi, Expect::Nothing},
        ResultCase{"not_midi_text", test::ascii("hello, world\n"), ConversionResult::NotMidi, Expect::Nothing},
        ResultCase{"not_midi_three_bytes", test::ascii("MTh"), ConversionResult::NotMidi, Expect::Nothing},
        ResultCase{"not_midi_wave", waveFile(), ConversionResult::NotMidi, Expect::Nothing},
        ResultCase{"not_midi_rmid_without_data",
                   join({test::ascii("RIFF"), test::le32(16), test::ascii("RMIDLIST"), test::le32(4),
                         test::ascii("INFO")}),
                   ConversionResult::NotMidi, Expect::Nothing},
        ResultCase{"rmid_converted", test::rmid(kWorkedExample), ConversionResult::Converted, Expect::Bytes,
                   kWorkedExampleOut},
        ResultCase{"rmid_after_an_odd_sized_chunk",
                   test::rmid(kWorkedExample, join({test::ascii("LIST"), test::le32(5), test::ascii("INFOx"), {0}})),
                   ConversionResult::Converted, Expect::Bytes, kWorkedExampleOut},
        ResultCase{"rmid_copied_as_plain_midi", test::rmid(kSingleTrack), ConversionResult::Copied, Expect::Bytes,
                   kSingleTrack},
        ResultCase{"rmid_holding_no_midi", test::rmid(test::ascii("not midi")), ConversionResult::NotMidi,
                   Expect::Nothing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConvertFile, WorkedExampleKeepsItsExact49Bytes) {
    ASSERT_EQ(kWorkedExampleOut.size(), 49u);
    TempFolder folder;
    const auto source = folder.write("example.mid", kWorkedExample);
    EXPECT_EQ(convertFile(folder / "out.mid", source), ConversionResult::Converted);
    EXPECT_EQ(test::readFile(folder / "out.mid"), kWorkedExampleOut);
}

TEST(ConvertFile, ResultsGoToTheCallerAndNothingIsPrinted) {
    TempFolder folder;
    const auto source =
        folder.write("bad.mid", join({test::header(1, 2, 96), test::track({0x00, 0xFF, 0x2F, 0x00})}));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto withoutDiagnostic = convertFile(folder / "a.mid", source);
    const auto withDiagnostic = convertFile(folder / "b.mid", source);
    const std::string& diagnostic = withDiagnostic.diagnostic;
    std::fflush(stdout);
    std::fflush(stderr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(withoutDiagnostic, ConversionResult::BadTrack);
    EXPECT_EQ(withDiagnostic, ConversionResult::BadTrack);
    EXPECT_EQ(diagnostic, "Wrong MT!");
}

TEST(ConvertFile, RunningStatusDoesNotCarryFromOneFileToTheNext) {
    const Bytes setsStatus = test::smf(1, 96, {{0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}});
    const Bytes dataFirst = test::smf(1, 96, {{
        0x00, 0x3E,              // a data byte with no status in this file: passed over
        0x00, 0xFF, 0x2F, 0x00,  // end of track
    }});
    std::vector<std::uint8_t> out;
    ASSERT_EQ(convertBytes(setsStatus, out), ConversionResult::Converted);
    ASSERT_EQ(convertBytes(dataFirst, out), ConversionResult::Converted);
    EXPECT_EQ(out, test::smf(0, 96, {{0x00, 0xFF, 0x2F, 0x00}}));
}

TEST(ConvertFile, OntoItselfGivesExistsAndChangesNothing) {
    TempFolder folder;
    for (const Bytes& content : {kWorkedExample, kSingleTrack}) {
        const auto path = folder.write("same.mid", content);
        EXPECT_EQ(convertFile(path, path), ConversionResult::DestinationExists);
        EXPECT_EQ(test::readFile(path), content);
        EXPECT_EQ(folder.names(), std::set<std::string>{"same.mid"});
    }
}

TEST(ConvertFile, MissingOrUnusableSourceGives2) {
    TempFolder in, out;
    fs::create_directory(in / "folder.mid");
    EXPECT_EQ(convertFile(out / "a.mid", in / "missing.mid"), ConversionResult::SourceOpenFailed);
    EXPECT_EQ(convertFile(out / "b.mid", in / "folder.mid"), ConversionResult::SourceOpenFailed);
    fs::create_symlink(in / "missing.mid", in / "dangling.mid");
    EXPECT_EQ(convertFile(out / "c.mid", in / "dangling.mid"), ConversionResult::SourceOpenFailed);
    if (::geteuid() != 0) {  // root reads it anyway
        const auto locked = in.write("locked.mid", kWorkedExample);
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(convertFile(out / "d.mid", locked), ConversionResult::SourceOpenFailed);
    }
    EXPECT_TRUE(out.names().empty());
}

// What stands at the destination before the conversion; all of it counts as existing.
struct ExistingCase {
    const char* name;
    void (*make)(const fs::path& destination, const fs::path& folder);
};
void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

class NeverOverwrite : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(NeverOverwrite, AnythingAtTheDestinationCountsAsExisting) {
    TempFolder in, out;
    GetParam().make(out / "song.mid", out.path());
    const auto before = out.names();
    const auto destinationType = fs::symlink_status(out / "song.mid").type();
    const Bytes oldContent = fs::is_regular_file(fs::symlink_status(out / "song.mid")) ? test::readFile(out / "song.mid")
                                                                                        : Bytes{};
    for (const Bytes& source : {kWorkedExample, kSingleTrack}) {
        const auto path = in.write("song.mid", source);
        EXPECT_EQ(convertFile(out / "song.mid", path), ConversionResult::DestinationExists);
        EXPECT_EQ(out.names(), before);
        EXPECT_EQ(fs::symlink_status(out / "song.mid").type(), destinationType);
        if (destinationType == fs::file_type::regular) {
            EXPECT_EQ(test::readFile(out / "song.mid"), oldContent);
        }
    }
    // A link's target is not created either.
    EXPECT_FALSE(fs::exists(out / "target.mid"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NeverOverwrite,
    ::testing::Values(ExistingCase{"file",
                                   [](const fs::path& d, const fs::path&) { test::writeFile(d, test::ascii("old")); }},
                      ExistingCase{"empty_file", [](const fs::path& d, const fs::path&) { test::writeFile(d, {}); }},
                      ExistingCase{"unreadable_file",
                                   [](const fs::path& d, const fs::path&) {
                                       test::writeFile(d, test::ascii("secret"));
                                       fs::permissions(d, fs::perms::none);
                                   }},
                      ExistingCase{"folder", [](const fs::path& d, const fs::path&) { fs::create_directory(d); }},
                      ExistingCase{"dangling_symlink",
                                   [](const fs::path& d, const fs::path& folder) {
                                       fs::create_symlink(folder / "target.mid", d);
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// A tmpfs of its own, so the test can fill it or make it read-only; needs root.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& at, const std::string& options, unsigned long flags = 0) : at_(at) {
        fs::create_directory(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", flags, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const noexcept { return mounted_; }
    const std::string& error() const noexcept { return error_; }
    const fs::path& path() const noexcept { return at_; }

    // Takes every free block, so that the next write of any size fails.
    void fill() const {
        const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        const int probe = ::open((at_ / "probe").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(probe, 0);
        ASSERT_EQ(::write(probe, "x", 1), -1);
        ASSERT_EQ(errno, ENOSPC);
        ::close(probe);
        fs::remove(at_ / "probe");
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string error_;
};

#define SKIP_UNLESS_MOUNTED(fsys)                                                                         \
    do {                                                                                                  \
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";                              \
        if (!(fsys).mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << (fsys).error();            \
    } while (0)

// A format-1 file whose conversion is bigger than `size` bytes.
Bytes largeFile(std::size_t size) {
    Bytes body;
    body.reserve(size + 16);
    body.insert(body.end(), {0x00, 0x90, 0x3C, 0x40});
    while (body.size() < size) body.insert(body.end(), {0x01, 0x3C, 0x40});
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    return join({test::header(1, 2, 96), test::track(body), test::track({0x00, 0xFF, 0x2F, 0x00})});
}

void expectWriteFailedLeavingNothing(const fs::path& destination, const fs::path& source,
                                     const std::set<std::string>& namesBefore, unsigned threads = 0) {
    EXPECT_EQ(convertFile(destination, source, threads), ConversionResult::WriteFailed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
    EXPECT_EQ(TempFolder::namesIn(destination.parent_path()), namesBefore);
}

// A song is read from its file in one go, or, when large, looked at first and
// copied in blocks: on both sides the file must give what the same bytes give
// in memory, result and output alike. The conversions run in a child process:
// the large blocks they free would stay in this process's heap and give the
// out-of-memory tests room their limit does not count.
TEST(ConvertFile, SmallAndLargeSourcesGiveWhatTheirBytesGiveInMemory) {
    constexpr std::size_t kLarge = 6 << 20;  // read in blocks
    const Bytes largeCopy = join({kSingleTrack, Bytes(kLarge, 0x55)});
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"small merge", kWorkedExample},
        {"small copy", kSingleTrack},
        {"small wrapped merge", test::rmid(kWorkedExample)},
        {"large merge", largeFile(kLarge)},
        {"large copy", largeCopy},
        {"large wrapped merge", test::rmid(largeFile(kLarge))},
        {"large wrapped copy", test::rmid(largeCopy)},
        {"large not midi", Bytes(kLarge, 'x')},
        {"large unsupported header", join({test::header(2, 1, 96), Bytes(kLarge, 0)})},
    };
    TempFolder in, out;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exits with 0, or with 1 + the number of the first case that differs.
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& [name, bytes] = cases[i];
            Bytes inMemory;
            const ConversionResult expected = convertBytes(bytes, inMemory).result;
            const auto source = in.write("song.mid", bytes);
            const auto destination = out / (name + ".mid");
            const bool same = convertFile(destination, source).result == expected &&
                              (succeeded(expected) ? test::readFile(destination) == inMemory
                                                   : !fs::exists(fs::symlink_status(destination)));
            if (!same) ::_exit(static_cast<int>(1 + i));
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the conversions crashed";
    const int differs = WEXITSTATUS(status);
    EXPECT_EQ(differs, 0) << "differs: " << (differs > 0 && differs <= static_cast<int>(cases.size()) ? cases[static_cast<std::size_t>(differs - 1)].first : "?");
}

TEST(WriteFailed, DestinationFolderMissingOrNoFolder) {
    TempFolder in, out;
    const auto source = in.write("song.mid", kWorkedExample);
    const auto copy = in.write("copy.mid", kSingleTrack);
    EXPECT_EQ(convertFile(out / "missing" / "song.mid", source), ConversionResult::WriteFailed);
    EXPECT_EQ(convertFile(out / "missing" / "copy.mid", copy), ConversionResult::WriteFailed);
    test::writeFile(out / "file", {});
    EXPECT_EQ(convertFile(out / "file" / "song.mid", source), ConversionResult::WriteFailed);
    EXPECT_EQ(out.names(), std::set<std::string>{"file"});
}

TEST(WriteFailed, DestinationFolderNotWritable) {
    TempFolder in, out;
    const auto source = in.write("song.mid", kWorkedExample);
    const auto copy = in.write("copy.mid", kSingleTrack);
    std::optional<SmallFileSystem> readOnly;
    fs::path folder = out / "locked";
    if (::geteuid() == 0) {
        // Permissions do not stop root; a read-only file system does.
        readOnly.emplace(folder, "size=64k", MS_RDONLY);
        SKIP_UNLESS_MOUNTED(*readOnly);
    } else {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    expectWriteFailedLeavingNothing(folder / "song.mid", source, {});
    expectWriteFailedLeavingNothing(folder / "copy.mid", copy, {});
}

struct FullCase {
    const char* name;
    Bytes source;
    bool fillFirst;  // no room at all: a small output fails only when flushed
    unsigned threads = 0;
};
void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class FullFileSystem : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullFileSystem, GivesWriteFailedAndLeavesNoFile) {
    TempFolder in;
    const auto source = in.write("song.mid", GetParam().source);
    SmallFileSystem small(in / "small", "size=256k");
    SKIP_UNLESS_MOUNTED(small);
    if (GetParam().fillFirst) small.fill();
    const auto before = TempFolder::namesIn(small.path());
    expectWriteFailedLeavingNothing(small.path() / "song.mid", source, before, GetParam().threads);
    // With room again the same conversion succeeds, so the room was what failed.
    std::error_code ec;
    fs::remove(small.path() / "filler", ec);
    if (GetParam().source.size() < 100000) {
        EXPECT_TRUE(succeeded(convertFile(small.path() / "song.mid", source).result));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FullFileSystem,
                         ::testing::Values(FullCase{.name = "large_conversion", .source = largeFile(1 << 20),
                                                    .fillFirst = false},
                                           // One thread merges, the other writes what it merged.
                                           FullCase{.name = "large_conversion_on_two_threads", .source = largeFile(1 << 20),
                                                    .fillFirst = false, .threads = 2},
                                           FullCase{.name = "large_copy", .source = join({kSingleTrack, Bytes(1 << 20, 0)}),
                                                    .fillFirst = false},
                                           FullCase{.name = "small_conversion_fails_at_flush", .source = kWorkedExample,
                                                    .fillFirst = true},
                                           FullCase{.name = "small_copy_fails_at_flush", .source = kSingleTrack,
                                                    .fillFirst = true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes a format-1 file of about `size` bytes without holding it in memory,
// so that the test process has no large free blocks that a child could reuse.
// With `wrap`, one track's time wraps around the signed range, so that the file
// is merged a second time, over the runs of its tracks.
[[maybe_unused]] void writeLargeFile(const fs::path& path, std::size_t size, bool wrap) {
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t bodySize = static_cast<std::uint32_t>(size / 3 * 3);
    const Bytes head = join({test::header(1, wrap ? 3 : 2, 96), test::ascii("MTrk"), test::be32(bodySize + 8)});
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    const Bytes first = {0x00, 0x90, 0x3C, 0x40};  // note on, then running status
    out.write(reinterpret_cast<const char*>(first.data()), 4);
    std::string block;
    for (int i = 0; i < 4096; ++i) block += "\x01\x3C\x40";
    for (std::size_t left = bodySize; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    const Bytes rest = join({{0x00, 0xFF, 0x2F, 0x00},  // end of the long track
                             test::track({0x00, 0xFF, 0x2F, 0x00}),
                             wrap ? test::track({
                                        0x87, 0xFF, 0xFF, 0xFF, 0x70, 0xC0, 0x01,  // at 0x7FFFFFF0
                                        0x20, 0xC0, 0x02,                          // wraps around
                                        0x00, 0xFF, 0x2F, 0x00,                    // end of track
                                    })
                                  : Bytes{}});
    out.write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));
    ASSERT_TRUE(out.good());
}

struct MemoryCase {
    const char* name;
    std::size_t size;
    bool wrap;
    std::size_t room;  // address space allowed beyond what the process already has
    enum { MustFail, MayFail, MustSucceed } outcome;
};
void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class OutOfMemory : public ::testing::TestWithParam<MemoryCase> {};

// Whatever point of the conversion the memory runs out at, the result is 7
// and nothing is left behind; with enough memory the output is complete.
TEST_P(OutOfMemory, GivesWriteFailedNeverACrashOrAPartialFile) {
#ifdef SORVANE_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves address space that a lowered limit would take away";
#else
    const MemoryCase& c = GetParam();
    TempFolder folder;
    writeLargeFile(folder / "large.mid", c.size, c.wrap);
    const long page = ::sysconf(_SC_PAGESIZE);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsigned long pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%lu", &pages) != 1) ::_exit(100);
        std::fclose(statm);
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(page) + c.room;
        const rlimit lowered{limit, limit};
        if (::setrlimit(RLIMIT_AS, &lowered) != 0) ::_exit(101);
        // A file that wraps on one thread, so that the room is not taken by the
        // stacks of threads that only find the wrap.
        ::_exit(toInt(convertFile(folder / "out.mid", folder / "large.mid", c.wrap ? 1 : 0).result));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the conversion crashed instead of failing";
    const int result = WEXITSTATUS(status);
    RecordProperty("result", result);
    if (c.outcome == MemoryCase::MustSucceed) {
        EXPECT_EQ(result, toInt(ConversionResult::Converted));
    } else if (c.outcome == MemoryCase::MustFail) {
        EXPECT_EQ(result, toInt(ConversionResult::WriteFailed));
    } else {
        EXPECT_TRUE(result == toInt(ConversionResult::Converted) || result == toInt(ConversionResult::WriteFailed))
            << result;
    }
    if (result == toInt(ConversionResult::Converted)) {
        std::vector<std::uint8_t> expected;
        ASSERT_EQ(convertBytes(test::readFile(folder / "large.mid"), expected), ConversionResult::Converted);
        EXPECT_TRUE(test::readFile(folder / "out.mid") == expected);
        EXPECT_EQ(folder.names(), (std::set<std::string>{"large.mid", "out.mid"}));
    } else {
        EXPECT_EQ(folder.names(), std::set<std::string>{"large.mid"});
    }
#endif
}

constexpr std::size_t kMiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Table, OutOfMemory,
    ::testing::Values(MemoryCase{.name = "no_room_for_the_source", .size = 64 * kMiB, .wrap = false,
                                 .room = 8 * kMiB, .outcome = MemoryCase::MustFail},
                      // A file whose times wrap is merged again over runs of its
                      // tracks: it needs no room for its events either.
                      MemoryCase{.name = "wrapped_without_room_for_the_source", .size = 8 * kMiB, .wrap = true,
                                 .room = 4 * kMiB, .outcome = MemoryCase::MustFail},
                      MemoryCase{.name = "wrapped_with_little_room", .size = 8 * kMiB, .wrap = true,
                                 .room = 16 * kMiB, .outcome = MemoryCase::MustSucceed},
                      MemoryCase{.name = "wrapped_with_more_room", .size = 8 * kMiB, .wrap = true,
                                 .room = 48 * kMiB, .outcome = MemoryCase::MustSucceed},
                      MemoryCase{.name = "room_enough", .size = 8 * kMiB, .wrap = true,
                                 .room = 256 * kMiB, .outcome = MemoryCase::MustSucceed},
                      // Without a wrap the file is merged in pieces on several threads,
                      // which need room for their stacks and output; short of that,
                      // one merge straight through needs little more than the source.
                      MemoryCase{.name = "no_room_for_threads", .size = 8 * kMiB, .wrap = false,
                                 .room = 12 * kMiB, .outcome = MemoryCase::MustSucceed},
                      MemoryCase{.name = "threads_with_little_room", .size = 8 * kMiB, .wrap = false,
                                 .room = 24 * kMiB, .outcome = MemoryCase::MayFail},
                      MemoryCase{.name = "threads_with_room_enough", .size = 8 * kMiB, .wrap = false,
                                 .room = 256 * kMiB, .outcome = MemoryCase::MustSucceed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane
