#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "engine/smf/smf_primitives.h"
#include "tests/engine/test_files.h"

namespace sorvane {
namespace {

using test::Bytes;

TEST(ReadByte, ExhaustedBudgetGivesZeroAndConsumesNothing) {
    const Bytes file = {0x4D, 0x54};
    SourceCursor in(file);
    in.byteBudget = 0;
    EXPECT_EQ(in.readByte(), 0);
    // The budget goes down on every call, also when nothing is read.
    EXPECT_EQ(in.byteBudget, -1);
    EXPECT_EQ(in.offset(), 0u);
    EXPECT_TRUE(in.shortRead());
    EXPECT_FALSE(in.atEnd());
    // Once the budget is restored the same byte is still there.
    in.byteBudget = 1;
    in.clearShortRead();
    EXPECT_EQ(in.readByte(), 0x4D);
    EXPECT_FALSE(in.shortRead());
}

TEST(ReadByte, EndOfFileGivesZeroForEveryLaterCall) {
    const Bytes file = {0x00, 0xFF};
    SourceCursor in(file);
    in.byteBudget = 10;
    EXPECT_EQ(in.readByte(), 0x00);
    EXPECT_FALSE(in.shortRead());  // a real zero byte
    EXPECT_EQ(in.readByte(), 0xFF);
    EXPECT_EQ(in.readByte(), 0);
    EXPECT_TRUE(in.atEnd());
    EXPECT_TRUE(in.shortRead());
    EXPECT_EQ(in.readByte(), 0);
    EXPECT_EQ(in.byteBudget, 6);
    EXPECT_EQ(in.offset(), 2u);
}

TEST(ReadBigEndian, EachByteCostsOneUnitOfBudget) {
    const Bytes file = {
        0x01, 0xE0,              // 16 bits: 0x01E0
        0x00, 0x00, 0x00, 0x06,  // 32 bits: 6
        0xFF, 0xFE, 0xFD, 0xFC,  // 32 bits, all high bits set
    };
    SourceCursor in(file);
    in.byteBudget = 10;
    EXPECT_EQ(in.readBE16(), 0x01E0);
    EXPECT_EQ(in.byteBudget, 8);
    EXPECT_EQ(in.readBE32(), 6u);
    EXPECT_EQ(in.readBE32(), 0xFFFEFDFCu);
    EXPECT_EQ(in.byteBudget, 0);
    EXPECT_FALSE(in.shortRead());
}

TEST(ReadBigEndian, BudgetRunningOutReadsTheMissingBytesAsZero) {
    const Bytes file = {0x12, 0x34, 0x56, 0x78};
    SourceCursor in(file);
    in.byteBudget = 2;
    EXPECT_EQ(in.readBE32(), 0x12340000u);
    EXPECT_EQ(in.byteBudget, -2);
    EXPECT_EQ(in.offset(), 2u);
    EXPECT_TRUE(in.shortRead());
}

struct VarLenCase {
    const char* name;
    Bytes bytes;
    std::uint32_t value;
    std::size_t consumed;
    bool shortRead;
};
void PrintTo(const VarLenCase& c, std::ostream* os) { *os << c.name; }

class ReadVarLen : public ::testing::TestWithParam<VarLenCase> {};

TEST_P(ReadVarLen, DecodesTheQuantity) {
    const VarLenCase& c = GetParam();
    const VarLen v = decodeVarLen(c.bytes.data(), c.bytes.data() + c.bytes.size());
    EXPECT_EQ(v.value, c.value);
    EXPECT_EQ(v.length, c.consumed);
    EXPECT_EQ(!v.complete, c.shortRead);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadVarLen,
    ::testing::Values(VarLenCase{.name = "zero", .bytes = {0x00},
                                 .value = 0, .consumed = 1, .shortRead = false},                         //
                      VarLenCase{.name = "one_byte_max", .bytes = {0x7F},
                                 .value = 0x7F, .consumed = 1, .shortRead = false},              //
                      VarLenCase{.name = "two_bytes_min", .bytes = {0x81, 0x00},
                                 .value = 128, .consumed = 2, .shortRead = false},        //
                      VarLenCase{.name = "two_bytes_max", .bytes = {0xFF, 0x7F},
                                 .value = 16383, .consumed = 2, .shortRead = false},      //
                      VarLenCase{.name = "four_bytes_max", .bytes = {0xFF, 0xFF, 0xFF, 0x7F},
                                 .value = 0x0FFFFFFF, .consumed = 4, .shortRead = false},
                      // Only the quantity is read: the byte after it stays.
                      VarLenCase{.name = "stops_at_clear_bit7", .bytes = {0x83, 0x60, 0x90},
                                 .value = 480, .consumed = 2, .shortRead = false},
                      // No limit on the count of bytes: the value shifts within 32 bits.
                      VarLenCase{.name = "six_bytes_wrap", .bytes = {0x8F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
                                 .value = 0xFFFFFFFF, .consumed = 6, .shortRead = false},
                      VarLenCase{.name = "leading_0x80_bytes", .bytes = {0x80, 0x80, 0x80, 0x01},
                                 .value = 1, .consumed = 4, .shortRead = false},
                      // Cut short: the missing byte reads as 0, which ends the loop.
                      VarLenCase{.name = "cut_after_continuation", .bytes = {0x81},
                                 .value = 128, .consumed = 1, .shortRead = true},
                      VarLenCase{.name = "nothing_left", .bytes = {}, .value = 0, .consumed = 0, .shortRead = true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Skip, StopsAtTheEndOfTheFile) {
    const Bytes file = {0x01, 0x02, 0x03};
    SourceCursor in(file);
    in.byteBudget = 0xFFFFFFFF;  // a huge declared length
    in.skip(0xFFFFFFF0);
    EXPECT_EQ(in.offset(), 3u);
    EXPECT_EQ(in.readByte(), 0);
    EXPECT_TRUE(in.atEnd());
}

struct WriteVarLenCase {
    std::int32_t value;
    Bytes bytes;
};
void PrintTo(const WriteVarLenCase& c, std::ostream* os) { *os << c.value; }

class WriteVarLen : public ::testing::TestWithParam<WriteVarLenCase> {};

TEST_P(WriteVarLen, EncodesAndCountsTheBytes) {
    const WriteVarLenCase& c = GetParam();
    ByteSink sink;
    EXPECT_EQ(writeVarLen(sink, c.value), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(Bytes(sink.bytes().begin(), sink.bytes().end()), c.bytes);
    // What is written reads back as the same value.
    if (c.value >= 0) {
        const auto bytes = sink.bytes();
        EXPECT_EQ(decodeVarLen(bytes.data(), bytes.data() + bytes.size()).value, static_cast<std::uint32_t>(c.value));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WriteVarLen,
                         ::testing::Values(WriteVarLenCase{0, {0x00}},                           //
                                           WriteVarLenCase{0x7F, {0x7F}},                        //
                                           WriteVarLenCase{0x80, {0x81, 0x00}},                  //
                                           WriteVarLenCase{0x3FFF, {0xFF, 0x7F}},                //
                                           WriteVarLenCase{0x4000, {0x81, 0x80, 0x00}},          //
                                           WriteVarLenCase{0x1FFFFF, {0xFF, 0xFF, 0x7F}},        //
                                           WriteVarLenCase{0x200000, {0x81, 0x80, 0x80, 0x00}},  //
                                           WriteVarLenCase{0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
                                           WriteVarLenCase{0x10000000, {0x81, 0x80, 0x80, 0x80, 0x00}},
                                           WriteVarLenCase{0x7FFFFFFF, {0x87, 0xFF, 0xFF, 0xFF, 0x7F}},
                                           // Negative: its low seven bits alone.
                                           WriteVarLenCase{-1, {0x7F}}));

// Data lengths use all 32 bits, beyond what a signed time can say.
TEST(EncodeLength, UsesAllThirtyTwoBitsAndReadsBack) {
    const std::pair<std::uint32_t, Bytes> cases[] = {
        {0, {0x00}}, {0x80, {0x81, 0x00}}, {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0x80000000u, {0x88, 0x80, 0x80, 0x80, 0x00}}, {0xFFFFFFFFu, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}}};
    for (const auto& [value, bytes] : cases) {
        std::uint8_t out[5];
        const int n = encodeLength(out, value);
        EXPECT_EQ(Bytes(out, out + n), bytes) << value;
        EXPECT_EQ(decodeVarLen(bytes.data(), bytes.data() + bytes.size()).value, value) << value;
    }
}

TEST(WriteBigEndian, HighByteFirst) {
    ByteSink sink;
    writeBE16(sink, 0x01E0);
    writeBE32(sink, 6);
    writeBE32(sink, 0xDEADBEEF);
    writeBE16(sink, 0xFFFF);
    const Bytes expected = {
        0x01, 0xE0,              // 0x01E0
        0x00, 0x00, 0x00, 0x06,  // 6
        0xDE, 0xAD, 0xBE, 0xEF,  // 0xDEADBEEF
        0xFF, 0xFF,              // 0xFFFF
    };
    EXPECT_EQ(Bytes(sink.bytes().begin(), sink.bytes().end()), expected);
}

// A sink given room of its own writes there, never past its end, and moves to
// a buffer of its own with everything written so far once the room is full.
// Rooms from none to more than is written; the writes of every kind: a byte,
// spans short and long, reserve and commit, and a length patched at the start.
class ByteSinkInRoom : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ByteSinkInRoom, KeepsEveryByteAndStaysInItsRoom) {
    const std::size_t roomSize = GetParam();
    constexpr std::uint8_t kGuard = 0xEE;
    Bytes block(roomSize + 64, kGuard);  // the room, then bytes that are not its own
    Bytes expected;
    {
        ByteSink sink(std::span<std::uint8_t>(block.data(), roomSize));
        std::size_t fitted = 0;  // bytes written while the sink was still in its room
        const auto wrote = [&](const Bytes& bytes) {
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            if (expected.size() <= roomSize && fitted == expected.size() - bytes.size()) fitted = expected.size();
        };
        writeBE32(sink, 0);  // a length, patched below
        wrote({0, 0, 0, 0});
        for (int i = 0; i < 20; ++i) {
            sink.put(static_cast<std::uint8_t>(i));
            wrote({static_cast<std::uint8_t>(i)});
            const Bytes run(static_cast<std::size_t>(i * 7 % 23), static_cast<std::uint8_t>(0x40 + i));
            sink.write(run);
            wrote(run);
            std::uint8_t* const p = sink.reserve(3);
            p[0] = 0x90, p[1] = static_cast<std::uint8_t>(i), p[2] = 0x7F;
            sink.commit(3);
            wrote({0x90, static_cast<std::uint8_t>(i), 0x7F});
        }
        const Bytes longRun(300, 0x55);
        sink.write(longRun);
        wrote(longRun);
        sink.patchBE32(0, static_cast<std::uint32_t>(expected.size()));
        for (int k = 0; k < 4; ++k) expected[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(expected.size() >> (24 - 8 * k));

        EXPECT_EQ(Bytes(sink.bytes().begin(), sink.bytes().end()), expected);
        // What was written before the room filled was written into it.
        if (fitted > 4) {
            EXPECT_EQ(Bytes(block.begin() + 4, block.begin() + static_cast<std::ptrdiff_t>(fitted)),
                      Bytes(expected.begin() + 4, expected.begin() + static_cast<std::ptrdiff_t>(fitted)));
        }
        if (roomSize >= expected.size()) {
            EXPECT_EQ(sink.bytes().data(), block.data());
        }
    }
    EXPECT_EQ(Bytes(block.begin() + static_cast<std::ptrdiff_t>(roomSize), block.end()), Bytes(64, kGuard));
}

INSTANTIATE_TEST_SUITE_P(Rooms, ByteSinkInRoom,
                         ::testing::Values(std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{50},
                                           std::size_t{400}, std::size_t{2000}),
                         [](const auto& info) { return "room_" + std::to_string(info.param); });

TEST(ByteSinkFile, PatchesALengthThatWasFlushedLongAgo) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        ByteSink sink(file);
        sink.write(test::ascii("MTrk"));
        const auto at = sink.position();
        writeBE32(sink, 0);
        // More than any buffer, so the length field has reached the file.
        const Bytes block(3 << 20, 0x55);
        sink.write(block);
        for (int i = 0; i < 1000; ++i) sink.put(0x66);
        sink.patchBE32(at, 0x01020304);
        sink.put(0x77);
        EXPECT_TRUE(sink.flush());
        EXPECT_EQ(sink.position(), 4u + 4 + block.size() + 1000 + 1);
    }
    std::rewind(file);
    Bytes back((3 << 20) + 1009);
    ASSERT_EQ(std::fread(back.data(), 1, back.size(), file), back.size());
    EXPECT_EQ(std::fgetc(file), EOF);
    std::fclose(file);
    EXPECT_EQ(Bytes(back.begin() + 4, back.begin() + 8), (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(back[8], 0x55);
    EXPECT_EQ(back[back.size() - 2], 0x66);
    EXPECT_EQ(back.back(), 0x77);
}

#if defined(__GLIBC__)
// A stream that records the calls the sink makes, as the system would see them.
struct Recorded {
    Bytes bytes;
    int writes = 0;
    int seeks = 0;
};
std::FILE* recordingStream(Recorded& into) {
    static const cookie_io_functions_t functions{
        nullptr,
        [](void* cookie, const char* data, std::size_t n) -> ssize_t {
            auto& r = *static_cast<Recorded*>(cookie);
            ++r.writes;
            r.bytes.insert(r.bytes.end(), data, data + n);
            return static_cast<ssize_t>(n);
        },
        [](void* cookie, off64_t*, int) {
            ++static_cast<Recorded*>(cookie)->seeks;
            return -1;
        },
        nullptr};
    std::FILE* file = ::fopencookie(&into, "wb", functions);
    if (file) std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

class ByteSinkHeldWhole : public ::testing::TestWithParam<std::size_t> {};

// An output up to the size held whole goes out in one write, its length field
// set in memory (no seek back), however it was put together and whatever the
// size expected for it.
TEST_P(ByteSinkHeldWhole, GoesOutInOneWriteWithoutASeek) {
    const std::size_t events = GetParam();
    for (const std::size_t expected : {std::size_t{0}, events / 2, events * 2}) {
        Recorded recorded;
        std::FILE* file = recordingStream(recorded);
        ASSERT_NE(file, nullptr);
        {
            ByteSink sink(file, false, nullptr, expected);
            sink.write(test::ascii("MTrk"));
            const auto at = sink.position();
            writeBE32(sink, 0);
            for (std::size_t i = 0; i < events / 2; ++i) sink.put(static_cast<std::uint8_t>(i));
            sink.write(Bytes(events - events / 2, 0x55));
            sink.patchBE32(at, static_cast<std::uint32_t>(events));
            EXPECT_TRUE(sink.flush());
        }
        std::fclose(file);
        EXPECT_EQ(recorded.writes, 1) << events << " bytes, " << expected << " expected";
        EXPECT_EQ(recorded.seeks, 0);
        ASSERT_EQ(recorded.bytes.size(), 8 + events);
        EXPECT_EQ(Bytes(recorded.bytes.begin() + 4, recorded.bytes.begin() + 8),
                  (Bytes{static_cast<std::uint8_t>(events >> 24), static_cast<std::uint8_t>(events >> 16),
                         static_cast<std::uint8_t>(events >> 8), static_cast<std::uint8_t>(events)}));
        EXPECT_EQ(recorded.bytes[8 + 1], 0x01);
        EXPECT_EQ(recorded.bytes.back(), 0x55);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ByteSinkHeldWhole,
                         ::testing::Values(std::size_t{100}, std::size_t{200} << 10, ByteSink::kHeldWhole - 8));
#endif

TEST(ByteSinkFile, AFailedWriteIsRememberedAndReported) {
    test::TempFolder folder;
    const auto path = folder.write("read-only-stream", {});
    std::FILE* file = std::fopen(path.string().c_str(), "rb");  // writes to it fail
    ASSERT_NE(file, nullptr);
    {
        ByteSink sink(file);
        sink.write(Bytes(2 << 20, 0x01));  // straight to the file
        EXPECT_FALSE(sink.ok());
        sink.put(0x02);
        EXPECT_FALSE(sink.flush());
    }
    {
        ByteSink sink(file);
        sink.put(0x02);  // only buffered: the failure shows at the flush
        EXPECT_TRUE(sink.ok());
        EXPECT_FALSE(sink.flush());
        EXPECT_FALSE(sink.ok());
    }
    std::fclose(file);
}

}  // namespace
}  // namespace sorvane
