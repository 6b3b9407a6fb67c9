#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reference/reference_model.h"
#include "engine/smf/format0_writer.h"
#include "engine/smf/wide_messages.h"
#include "tests/engine/test_files.h"

namespace sorvane {
namespace {

using test::Bytes;
using test::join;

const Bytes kHeader96 = {
    0x4D, 0x54, 0x68, 0x64,  // "MThd"
    0x00, 0x00, 0x00, 0x06,  // header length 6
    0x00, 0x00,              // format 0
    0x00, 0x01,              // one track
    0x00, 0x60,              // division 96
    0x4D, 0x54, 0x72, 0x6B,  // "MTrk"
};

// Events to be written, given once and written both by the converter's
// writer and by the reference model's: each must give the bytes a case states.
class Events {
public:
    void addShort(std::int32_t time, std::uint8_t status, std::uint8_t data1) {
        add({time, EventKind::ShortMessage, status, data1, 0, 0, 0}, {}, status, 0, {data1});
    }
    void addLong(std::int32_t time, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
        add({time, EventKind::LongMessage, status, data1, data2, 0, 0}, {}, status, 0, {data1, data2});
    }
    void addSysEx(std::int32_t time, const Bytes& data) { add({time, EventKind::SysEx, 0xF0}, data, 0xF0, 0, data); }
    void addEscape(std::int32_t time, const Bytes& data) { add({time, EventKind::Escape, 0xF7}, data, 0xF7, 0, data); }
    void addMeta(std::int32_t time, std::uint8_t type, const Bytes& data) {
        add({time, EventKind::Meta, 0xFF, type}, data, 0xFF, type, data);
    }

    // The file the converter's writer makes, and the reference model's. The
    // converter writes it three ways, which must agree: event by event, through
    // an appender, and through an appender given runs of channel messages as
    // times and words (as a sorted song is written), the rest one by one.
    std::pair<Bytes, Bytes> write(std::uint16_t division = 96, std::optional<std::int32_t> endOfTrack = {}) const {
        enum class Way { ByWriter, ByAppender, AsWords };
        std::vector<Bytes> ways;
        for (const Way way : {Way::ByWriter, Way::ByAppender, Way::AsWords}) {
            ByteSink sink;
            Format0Writer writer(sink, division);
            if (way == Way::ByWriter) {
                for (std::size_t i = 0; i < events_.size(); ++i) writer.add(events_[i], data_[i]);
            } else {
                TrackWriter::Appender out(writer);
                struct Timed {
                    std::int32_t time;
                    std::uint32_t word;
                };
                // Any other event's word is its kind above its place, as a sorted song holds it.
                std::vector<Timed> words;
                for (std::size_t k = 0; k < events_.size(); ++k) {
                    std::uint32_t word = static_cast<std::uint32_t>(events_[k].kind) | static_cast<std::uint32_t>(k) << 8;
                    if (isChannelMessage(events_[k].kind)) std::memcpy(&word, &events_[k].kind, 4);
                    // The second data byte of a message that has one is anything.
                    if (events_[k].kind == EventKind::ShortMessage) word |= 0xA5000000u;
                    words.push_back({events_[k].time, word});
                }
                for (std::size_t i = 0; i < events_.size();) {
                    if (way == Way::AsWords) {
                        i += out.addMessages(words.data() + i, words.size() - i);
                        if (i == events_.size()) break;
                    }
                    // The data of an event that has some is given as the whole of the file.
                    Event event = events_[i];
                    event.offset = 0;
                    event.length = static_cast<std::uint32_t>(data_[i].size());
                    out.add(event, data_[i]);
                    ++i;
                }
            }
            writer.finish(endOfTrack);
            EXPECT_TRUE(sink.flush());
            ways.emplace_back(sink.bytes().begin(), sink.bytes().end());
        }
        EXPECT_EQ(ways[1], ways[0]) << "written through an appender";
        EXPECT_EQ(ways[2], ways[0]) << "written as times and words";
        reference::Song song = song_;
        song.division = division;
        song.endOfTrack = endOfTrack;
        return {ways[0], reference::write(song)};
    }

private:
    void add(const Event& event, const Bytes& data, std::uint8_t status, std::uint8_t metaType, const Bytes& bytes) {
        events_.push_back(event);
        data_.push_back(data);
        song_.events.push_back({event.time, 0, status, metaType, bytes});
    }

    std::vector<Event> events_;
    std::vector<Bytes> data_;
    reference::Song song_;
};

// The one file both writers agree on.
Bytes write(const Events& events, std::uint16_t division = 96, std::optional<std::int32_t> endOfTrack = {}) {
    const auto [converter, reference] = events.write(division, endOfTrack);
    EXPECT_EQ(converter, reference) << "the reference model writes otherwise";
    return converter;
}

// The events of the one track: what follows the length field.
Bytes trackEvents(const Bytes& file) {
    EXPECT_GE(file.size(), 22u);
    return Bytes(file.begin() + 22, file.end());
}

std::uint32_t trackLength(const Bytes& file) {
    return std::uint32_t{file[18]} << 24 | std::uint32_t{file[19]} << 16 | std::uint32_t{file[20]} << 8 | file[21];
}

const Bytes kTempo = {0x07, 0xA1, 0x20};

// Each case fills a list and states the track's events as they must be written.
struct WriterCase {
    const char* name;
    void (*fill)(Events&);
    Bytes events;
};
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class Writer : public ::testing::TestWithParam<WriterCase> {};

TEST_P(Writer, WritesOneTrackWithRunningStatus) {
    Events events;
    GetParam().fill(events);
    const Bytes file = write(events);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), kHeader96);
    EXPECT_EQ(trackEvents(file), GetParam().events);
    // The track length counts every byte after its own field.
    EXPECT_EQ(trackLength(file), file.size() - 22);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Writer,
    ::testing::Values(
        WriterCase{"empty_list", [](Events&) {},
                   {
                       0x00, 0xFF, 0x2F, 0x00,  // end of track
                   }},
        WriterCase{"running_status",
                   [](Events& l) {
                       l.addLong(0, 0x90, 0x3C, 0x40);
                       l.addLong(96, 0x90, 0x3E, 0x40);
                       l.addShort(96, 0xC0, 0x05);
                       l.addShort(100, 0xC0, 0x06);
                   },
                   {
                       0x00, 0x90, 0x3C, 0x40,  // note on
                       0x60, 0x3E, 0x40,        // note on at 96, running status
                       0x00, 0xC0, 0x05,        // another status: written
                       0x04, 0x06,              // program change, running status
                       0x00, 0xFF, 0x2F, 0x00,  // end of track
                   }},
        WriterCase{"meta_cancels_running_status",
                   [](Events& l) {
                       l.addLong(0, 0x90, 0x3C, 0x40);
                       l.addMeta(0, 0x51, kTempo);
                       l.addLong(0, 0x90, 0x3E, 0x40);
                   },
                   {
                       0x00, 0x90, 0x3C, 0x40,                    // note on
                       0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo
                       0x00, 0x90, 0x3E, 0x40,                    // note on: status written again
                       0x00, 0xFF, 0x2F, 0x00,                    // end of track
                   }},
        WriterCase{"sysex_and_escape_cancel_running_status",
                   [](Events& l) {
                       static const Bytes sysex = {0x7E, 0x7F, 0x09, 0x01, 0xF7};
                       static const Bytes clock = {0xF8};
                       l.addShort(0, 0xC0, 0x05);
                       l.addSysEx(1, sysex);
                       l.addShort(2, 0xC0, 0x06);
                       l.addEscape(3, clock);
                       l.addShort(4, 0xC0, 0x07);
                   },
                   {
                       0x00, 0xC0, 0x05,                          // program change
                       0x01, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7,  // sysex
                       0x01, 0xC0, 0x06,                          // status again
                       0x01, 0xF7, 0x01, 0xF8,                    // escape, as it came
                       0x01, 0xC0, 0x07,                          // status again
                       0x00, 0xFF, 0x2F, 0x00,                    // end of track
                   }},
        WriterCase{"empty_meta_and_sysex",
                   [](Events& l) {
                       l.addMeta(0, 0x01, {});
                       l.addSysEx(0, {});
                   },
                   {
                       0x00, 0xFF, 0x01, 0x00,  // empty text
                       0x00, 0xF0, 0x00,        // empty sysex
                       0x00, 0xFF, 0x2F, 0x00,  // end of track
                   }},
        WriterCase{"long_deltas",
                   [](Events& l) {
                       l.addShort(0x3FFF, 0xC0, 0x01);
                       l.addShort(0x3FFF + 0x0FFFFFFF, 0xC0, 0x02);
                   },
                   {
                       0xFF, 0x7F, 0xC0, 0x01,              // delta 16383
                       0xFF, 0xFF, 0xFF, 0x7F, 0x02,        // delta 0x0FFFFFFF
                       0x00, 0xFF, 0x2F, 0x00,              // end of track
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriterEmptyList, IsExactly26Bytes) {
    const Bytes expected = {
        0x4D, 0x54, 0x68, 0x64,  // "MThd"
        0x00, 0x00, 0x00, 0x06,  // header length 6
        0x00, 0x00,              // format 0
        0x00, 0x01,              // one track
        0x01, 0xE0,              // division 480, unchanged
        0x4D, 0x54, 0x72, 0x6B,  // "MTrk"
        0x00, 0x00, 0x00, 0x04,  // track length 4
        0x00, 0xFF, 0x2F, 0x00,  // end of track
    };
    EXPECT_EQ(write(Events{}, 0x01E0), expected);
}

struct EndCase {
    const char* name;
    std::int32_t lastEvent;
    std::optional<std::int32_t> endOfTrack;  // the latest a track said, if any did
    Bytes ending;  // the end-of-track event with its delta
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class WriterEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(WriterEnd, StandsAtTheLatestEndOfTrackNeverBeforeTheLastEvent) {
    const EndCase& c = GetParam();
    Events written;
    written.addShort(c.lastEvent, 0xC0, 0x05);
    const Bytes events = trackEvents(write(written, 96, c.endOfTrack));
    ASSERT_GE(events.size(), c.ending.size());
    EXPECT_EQ(Bytes(events.end() - static_cast<std::ptrdiff_t>(c.ending.size()), events.end()), c.ending);
}

INSTANTIATE_TEST_SUITE_P(Table, WriterEnd,
                         ::testing::Values(EndCase{"trailing_rest_kept", 100, 500, {0x83, 0x10, 0xFF, 0x2F, 0x00}},
                                           EndCase{"at_the_last_event", 100, 100, {0x00, 0xFF, 0x2F, 0x00}},
                                           EndCase{"never_before_the_last_event", 100, 20,
                                                   {0x00, 0xFF, 0x2F, 0x00}},
                                           EndCase{"no_end_of_track_read", 100, std::nullopt, {0x00, 0xFF, 0x2F, 0x00}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriterLength, CountsLongDataAndItsLengthField) {
    Events events;
    const Bytes big(20000, 0x41);
    events.addMeta(0, 0x01, big);
    events.addSysEx(200, Bytes(129, 0x10));
    const Bytes file = write(events);
    EXPECT_EQ(trackLength(file), file.size() - 22);
    EXPECT_EQ(file.size(), 22u + 1 + 2 + 3 + big.size() + 2 + 1 + 2 + 129 + 4);
}

// Many channel messages, their deltas of one byte, two bytes and more, with a
// meta event now and then: long enough that the output outgrows the sink's
// first blocks, so that a run of messages meets the end of the room it was
// given, and every way of writing must still agree with the reference.
TEST(WriterRuns, OutgrowTheSinkAsEveryWayAgrees) {
    std::mt19937 random(11);
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    Events events;
    std::int32_t time = 0;
    for (int i = 0; i < 200000; ++i) {
        const unsigned p = pick(100);
        time += static_cast<std::int32_t>(p < 60 ? 0 : p < 90 ? pick(0x80) : p < 98 ? pick(0x4000) : pick(1 << 16));
        const auto status = static_cast<std::uint8_t>(pick(3) ? 0x90 : 0x80 + pick(0x70));
        if (pick(200) == 0)
            events.addMeta(time, 0x01, Bytes(pick(4), 0x41));
        else if ((status & 0xE0) == 0xC0)
            events.addShort(time, status, static_cast<std::uint8_t>(pick(128)));
        else
            events.addLong(time, status, static_cast<std::uint8_t>(pick(128)), static_cast<std::uint8_t>(pick(128)));
    }
    const Bytes file = write(events);
    EXPECT_GT(file.size(), std::size_t{1} << 19);
}

// Runs of channel messages written eight at a time (where the processor
// can, deltas of two bytes among them) and then one at a time must write
// each message as a plain encoding does, and stop only where the loop one at
// a time would: before a delta of 2^7 or more that it meets, a time before
// the last, anything but a channel message, or the end of the room. Each
// case plants such an event in every lane of a block, or gives just too
// little room, or starts where the status runs on or the times stand near
// the ends of their range.
struct Record {
    std::int32_t time;
    std::uint32_t word;
};
struct RunCase {
    const char* name;
    std::int32_t firstTime;      // the first record's, less its delta
    std::uint32_t statusBefore;  // as the writer holds it: bits 8 to 15, or none
    std::size_t room;            // bytes the run may write
    // The record at `lane` of the second block, made into one that stops the run (or left as it is).
    void (*plant)(std::vector<Record>& records, std::size_t at);
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// The bytes of channel messages as the format has them, from the time and the status before.
Bytes plainlyEncoded(const std::vector<Record>& records, std::size_t n, std::int64_t time, std::uint32_t status) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t delta = records[i].time - time;
        EXPECT_TRUE(delta >= 0 && delta < 0x4000) << "a delta written that a run must stop at: " << delta;
        if (delta >= 0x80) out.push_back(static_cast<std::uint8_t>(0x80 | delta >> 7));
        out.push_back(static_cast<std::uint8_t>(delta & 0x7F));
        const std::uint32_t word = records[i].word;
        if ((word & 0xFF00) != status) out.push_back(static_cast<std::uint8_t>(word >> 8));
        out.push_back(static_cast<std::uint8_t>(word >> 16));
        if (word & 1) out.push_back(static_cast<std::uint8_t>(word >> 24));
        time = records[i].time;
        status = word & 0xFF00;
    }
    return out;
}

class MessagesWide : public ::testing::TestWithParam<RunCase> {};

TEST_P(MessagesWide, WriteAsThePlainEncodingAndStopWhereOneAtATimeWould) {
    const RunCase& c = GetParam();
    std::mt19937 random(5);
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    for (std::size_t lane = 0; lane < 8; ++lane) {
        std::vector<Record> records;
        std::int32_t time = c.firstTime;
        for (int i = 0; i < 70; ++i) {
            // A few statuses, so that some run on; every kind of delta below 2^7, most small.
            const std::uint8_t statuses[] = {0x90, 0x90, 0x80, 0xB3, 0xC0, 0xD9};
            const std::uint8_t status = statuses[pick(6)];
            const std::uint32_t kind = (status & 0xE0) != 0xC0;
            time += static_cast<std::int32_t>(pick(4) ? pick(3) : pick(0x80));
            records.push_back({time, kind | std::uint32_t{status} << 8 | pick(128) << 16 | pick(256) << 24});
        }
        c.plant(records, 8 + lane);
        // The case's room, and a guard beyond it.
        std::vector<std::uint8_t> out(c.room + 64, 0xEE);
        const std::int32_t before = records.front().time - 1;
        MessageCursor w{out.data(), out.data() + c.room - 4, before, c.statusBefore};
        std::size_t n = putMessagesWide(records.data(), sizeof(Record), records.size(), w);
        n += TrackWriter::Appender::putMessagesOneByOne(records.data() + n, records.size() - n, w);
        SCOPED_TRACE(lane);
        EXPECT_EQ(Bytes(out.data(), w.p), plainlyEncoded(records, n, before, c.statusBefore));
        EXPECT_EQ(Bytes(out.data() + c.room, out.data() + out.size()), Bytes(64, 0xEE)) << "written beyond the room";
        EXPECT_EQ(w.time, n ? records[n - 1].time : before);
        EXPECT_EQ(w.status, n ? records[n - 1].word & 0xFF00 : c.statusBefore);
        // Events hold the same 8 bytes first, then 8 of their own: written the same.
        struct Padded {
            Record record;
            std::uint64_t rest = 0xA5A5A5A5A5A5A5A5u;
        };
        std::vector<Padded> padded;
        for (const Record& r : records) padded.push_back({r});
        std::vector<std::uint8_t> fromPadded(c.room + 64, 0xEE), fromPlain(c.room + 64, 0xEE);
        MessageCursor v{fromPadded.data(), fromPadded.data() + c.room - 4, before, c.statusBefore};
        MessageCursor u{fromPlain.data(), fromPlain.data() + c.room - 4, before, c.statusBefore};
        EXPECT_EQ(putMessagesWide(padded.data(), sizeof(Padded), padded.size(), v),
                  putMessagesWide(records.data(), sizeof(Record), records.size(), u));
        EXPECT_EQ(Bytes(fromPadded.data(), v.p), Bytes(fromPlain.data(), u.p));
        EXPECT_EQ(v.time, u.time);
        EXPECT_EQ(v.status, u.status);
        // With room enough, the run reaches the planted event, and the one not
        // written is one that one at a time stops at.
        if (c.room > 5 * records.size()) {
            EXPECT_GE(n, 8 + lane) << "stopped before the planted event";
            if (n < records.size()) {
                const std::int64_t delta = std::int64_t{records[n].time} - w.time;
                EXPECT_TRUE(delta < 0 || delta >= 0x80 || (records[n].word & 0xFE) != 0) << "stopped at " << n << " for nothing";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MessagesWide,
    ::testing::Values(
        RunCase{"all_quick", 0, TrackWriter::Appender::kNoStatus, 4096, [](std::vector<Record>&, std::size_t) {}},
        RunCase{"a_delta_of_two_bytes", 0, TrackWriter::Appender::kNoStatus, 4096,
                [](std::vector<Record>& r, std::size_t at) {
                    for (std::size_t i = at; i < r.size(); ++i) r[i].time += 0x80;
                }},
        RunCase{"the_longest_delta_of_two_bytes", 0, TrackWriter::Appender::kNoStatus, 4096,
                [](std::vector<Record>& r, std::size_t at) {
                    const std::int32_t by = 0x3FFF - (r[at].time - r[at - 1].time);
                    for (std::size_t i = at; i < r.size(); ++i) r[i].time += by;
                }},
        RunCase{"a_delta_of_three_bytes", 0, TrackWriter::Appender::kNoStatus, 4096,
                [](std::vector<Record>& r, std::size_t at) {
                    for (std::size_t i = at; i < r.size(); ++i) r[i].time += 0x4000;
                }},
        RunCase{"deltas_of_two_bytes_throughout", 0, TrackWriter::Appender::kNoStatus, 4096,
                [](std::vector<Record>& r, std::size_t) {
                    for (std::size_t i = 0; i < r.size(); ++i) r[i].time += static_cast<std::int32_t>(i * 0x100);
                }},
        RunCase{"a_delta_just_below_two_bytes", 0, TrackWriter::Appender::kNoStatus, 4096,
                [](std::vector<Record>& r, std::size_t at) {
                    const std::int32_t by = 0x7F - (r[at].time - r[at - 1].time);
                    for (std::size_t i = at; i < r.size(); ++i) r[i].time += by;
                }},
        RunCase{"a_time_before_the_last", 1000, TrackWriter::Appender::kNoStatus, 4096,
                [](std::vector<Record>& r, std::size_t at) { r[at].time = r[at - 1].time - 1; }},
        RunCase{"a_meta_event", 0, TrackWriter::Appender::kNoStatus, 4096,
                [](std::vector<Record>& r, std::size_t at) { r[at].word = std::uint32_t{4} | 7u << 8; }},
        RunCase{"the_status_running_on_from_before", 0, 0x9000, 4096,
                [](std::vector<Record>& r, std::size_t) { r[0].word = 1 | 0x90u << 8 | 0x3C << 16 | 0x40u << 24; }},
        RunCase{"times_near_the_top_of_the_range", std::numeric_limits<std::int32_t>::max() - 3000,
                TrackWriter::Appender::kNoStatus, 4096, [](std::vector<Record>&, std::size_t) {}},
        // Just after the top of the range, the time wraps to the bottom: as
        // 32 bits the difference is a small delta, but the time is far before.
        RunCase{"a_time_wrapped_around_the_range", 0, TrackWriter::Appender::kNoStatus, 4096,
                [](std::vector<Record>& r, std::size_t at) {
                    const std::int32_t top = std::numeric_limits<std::int32_t>::max() - 0x10, from = r[at].time;
                    const std::int32_t shift = top - r[at - 1].time;
                    for (std::size_t i = 0; i < at; ++i) r[i].time += shift;
                    for (std::size_t i = at; i < r.size(); ++i)
                        r[i].time = std::numeric_limits<std::int32_t>::min() + 0x20 + (r[i].time - from);
                }},
        RunCase{"negative_times_the_first_far_below", std::numeric_limits<std::int32_t>::min() + 5,
                TrackWriter::Appender::kNoStatus, 4096,
                [](std::vector<Record>& r, std::size_t at) { r[at].time = std::numeric_limits<std::int32_t>::max(); }},
        RunCase{"room_for_one_block_less_a_byte", 0, TrackWriter::Appender::kNoStatus, 39,
                [](std::vector<Record>&, std::size_t) {}},
        // Every message but the first (whose delta is 1) a delta of two bytes,
        // its own status and two data bytes: eight take 39 bytes, the most but one.
        RunCase{"five_bytes_each_room_for_one_block_less_a_byte", 0, TrackWriter::Appender::kNoStatus, 38,
                [](std::vector<Record>& r, std::size_t) {
                    for (std::size_t i = 0; i < r.size(); ++i) {
                        r[i].time = static_cast<std::int32_t>(i * 0x200);
                        r[i].word = 1 | (i % 2 ? 0x90u : 0x80u) << 8 | 0x4000u << 8;
                    }
                }},
        RunCase{"room_for_exactly_one_block", 0, TrackWriter::Appender::kNoStatus, 40,
                [](std::vector<Record>&, std::size_t) {}},
        RunCase{"room_for_three_blocks", 0, TrackWriter::Appender::kNoStatus, 3 * 40 + 5,
                [](std::vector<Record>&, std::size_t) {}}));

}  // namespace
}  // namespace sorvane
