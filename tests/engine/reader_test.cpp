#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reference/reference_model.h"
#include "engine/convert_file.h"
#include "engine/smf/format0_writer.h"
#include "engine/smf/source_reader.h"
#include "tests/engine/test_files.h"

namespace sorvane {
namespace {

using test::Bytes;
using test::join;
using test::track;

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const auto b : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%s%02X", text.empty() ? "" : " ", b);
        text += two;
    }
    return text;
}

// "time: bytes", the event as it would stand in a file with its status byte.
std::string describe(const reference::Event& e) {
    Bytes bytes = {e.status};
    if (e.status == 0xFF) bytes.push_back(e.metaType);
    bytes.insert(bytes.end(), e.data.begin(), e.data.end());
    return std::to_string(e.time) + ": " + hex(bytes);
}

struct Reading {
    bool tracksOk = true;
    std::vector<std::string> events;
    std::string diagnostic;
    bool sawEndOfTrack = false;
    std::int32_t endOfTrackTime = 0;
};

// Reads a whole file as the reference model does.
Reading readAllOf(const Bytes& file) {
    const reference::Song song = reference::read(file);
    EXPECT_TRUE(song.result == ConversionResult::Converted || song.result == ConversionResult::BadTrack)
        << "header read as " << song.result;
    Reading r;
    r.tracksOk = song.result != ConversionResult::BadTrack;
    for (const reference::Event& e : song.events) r.events.push_back(describe(e));
    r.diagnostic = song.diagnostic;
    r.sawEndOfTrack = song.endOfTrack.has_value();
    r.endOfTrackTime = song.endOfTrack.value_or(0);
    return r;
}

Bytes format1(std::initializer_list<Bytes> tracks) { return test::smf(1, 96, tracks); }

struct ReaderCase {
    const char* name;
    Bytes file;
    std::vector<std::string> events;
    enum class Tracks { AllThere, OneMissing } tracks = Tracks::AllThere;
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class Reader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, CollectsTheEventsOfEveryTrack) {
    const ReaderCase& c = GetParam();
    const Reading r = readAllOf(c.file);
    const bool tracksOk = c.tracks == ReaderCase::Tracks::AllThere;
    EXPECT_EQ(r.tracksOk, tracksOk);
    EXPECT_EQ(r.diagnostic, tracksOk ? "" : "Wrong MT!");
    EXPECT_EQ(r.events, c.events);
}

// A conversion merges the tracks straight from the source; it must come out as
// the list that the reader fills, written by the writer.
TEST_P(Reader, ConversionAgreesWithTheList) {
    const ReaderCase& c = GetParam();
    std::vector<std::uint8_t> converted;
    const ConversionOutcome outcome = convertBytes(c.file, converted);
    const ConversionResult result = outcome.result;
    const std::string& diagnostic = outcome.diagnostic;
    if (c.tracks == ReaderCase::Tracks::OneMissing) {
        EXPECT_EQ(result, ConversionResult::BadTrack);
        EXPECT_EQ(diagnostic, "Wrong MT!");
        return;
    }
    ASSERT_EQ(result, ConversionResult::Converted);
    EXPECT_EQ(converted, reference::write(reference::read(c.file)));
}

const Bytes kEndOfTrack = {0x00, 0xFF, 0x2F, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Table, Reader,
    ::testing::Values(
        ReaderCase{"running_status",
                   format1({{
                       0x00, 0x90, 0x3C, 0x40,  // note on
                       0x00, 0x3E, 0x40,        // note on, running status
                       0x60, 0x80, 0x3C, 0x40,  // note off at 96
                       0x00, 0x3E, 0x00,        // note off, running status
                       0x00, 0xFF, 0x2F, 0x00,  // end of track
                   }}),
                   {"0: 90 3C 40", "0: 90 3E 40", "96: 80 3C 40", "96: 80 3E 00"}},
        ReaderCase{"one_data_byte_messages",
                   format1({{
                       0x00, 0xC0, 0x05,        // program change
                       0x00, 0x06,              // program change, running status
                       0x10, 0xD1, 0x7F,        // channel pressure at 16
                       0x00, 0xE2, 0x00, 0x40,  // pitch bend: two data bytes
                       0x00, 0xFF, 0x2F, 0x00,  // end of track
                   }}),
                   {"0: C0 05", "0: C0 06", "16: D1 7F", "16: E2 00 40"}},
        ReaderCase{"running_status_carries_to_the_next_track",
                   format1({{
                                0x00, 0x90, 0x3C, 0x40,  // note on
                                0x00, 0xFF, 0x2F, 0x00,  // end of track
                            },
                            {
                                0x10, 0x3E, 0x40,        // data bytes first: status 0x90 from track 1
                                0x00, 0xFF, 0x2F, 0x00,  // end of track
                            }}),
                   {"0: 90 3C 40", "16: 90 3E 40"}},
        ReaderCase{"data_byte_with_no_status_is_skipped",
                   format1({{
                       0x00, 0x3C,              // a data byte before any status: skipped
                       0x00, 0x90, 0x3C, 0x40,  // delta 0, note on
                       0x00, 0xFF, 0x2F, 0x00,  // end of track
                   }}),
                   {"0: 90 3C 40"}},
        ReaderCase{"second_track_starts_after_a_delta",
                   format1({kEndOfTrack,
                            {
                                0x83, 0x60, 0x90, 0x3C, 0x40,  // delta 480, note on
                                0x00, 0xFF, 0x2F, 0x00,        // end of track
                            }}),
                   {"480: 90 3C 40"}},
        ReaderCase{"sysex_and_meta",
                   format1({{
                       0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7,  // sysex, 5 bytes
                       0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,        // tempo
                       0x00, 0xFF, 0x01, 0x00,                          // empty text
                       0x00, 0xFF, 0x2F, 0x00,                          // end of track
                   }}),
                   {"0: F0 7E 7F 09 01 F7", "0: FF 51 07 A1 20", "0: FF 01"}},
        // A sysex split into packets: the first has no F7, the rest come as escapes.
        ReaderCase{"sysex_length_is_authoritative",
                   format1({{
                       0x00, 0xF0, 0x03, 0x43, 0x12, 0x00,  // first packet, no F7
                       0x20, 0xF7, 0x03, 0x01, 0x02, 0xF7,  // continuation at 32
                       0x00, 0x90, 0x3C, 0x40,              // note on
                       0x00, 0xFF, 0x2F, 0x00,              // end of track
                   }}),
                   {"0: F0 43 12 00", "32: F7 01 02 F7", "32: 90 3C 40"}},
        ReaderCase{"escape_stays_in_place",
                   format1({{
                       0x00, 0x90, 0x3C, 0x40,  // note on
                       0x05, 0xF7, 0x01, 0xF8,  // escaped timing clock at 5
                       0x05, 0x3C, 0x00,        // note on, running status survives the escape
                       0x00, 0xF7, 0x00,        // empty escape
                       0x00, 0xFF, 0x2F, 0x00,  // end of track
                   }}),
                   {"0: 90 3C 40", "5: F7 F8", "10: 90 3C 00", "10: F7"}},
        ReaderCase{"other_system_bytes_stand_alone",
                   format1({{
                       0x00, 0xF8,              // lone system real-time byte: nothing kept
                       0x00, 0xF4,              // undefined system byte: nothing kept
                       0x00, 0x90, 0x3C, 0x40,  // note on
                       0x00, 0xFF, 0x2F, 0x00,  // end of track
                   }}),
                   {"0: 90 3C 40"}},
        ReaderCase{"alien_chunks_are_skipped_and_not_counted",
                   join({test::header(1, 2, 96),
                         test::chunk("XFIH", {0x4D, 0x54, 0x72, 0x6B}),  // holds "MTrk", still skipped
                         track({
                             0x00, 0xC0, 0x05,        // program change
                             0x00, 0xFF, 0x2F, 0x00,  // end of track
                         }),
                         test::chunk("junk", {}),
                         track({
                             0x00, 0xC1, 0x06,        // program change
                             0x00, 0xFF, 0x2F, 0x00,  // end of track
                         })}),
                   {"0: C0 05", "0: C1 06"}},
        ReaderCase{"bytes_after_end_of_track_are_skipped",
                   format1({{
                                0x00, 0xC0, 0x05,        // program change
                                0x00, 0xFF, 0x2F, 0x00,  // end of track
                                0x00, 0x90, 0x3C, 0x40,  // left over inside the chunk
                            },
                            {
                                0x00, 0xC1, 0x06,        // program change
                                0x00, 0xFF, 0x2F, 0x00,  // end of track
                            }}),
                   {"0: C0 05", "0: C1 06"}},
        ReaderCase{"track_without_end_of_track_ends_with_its_chunk",
                   format1({{
                                0x00, 0xC0, 0x05,  // program change, then the chunk ends
                            },
                            {
                                0x00, 0xC1, 0x06,        // program change
                                0x00, 0xFF, 0x2F, 0x00,  // end of track
                            }}),
                   {"0: C0 05", "0: C1 06"}},
        ReaderCase{"event_cut_by_its_chunk_is_dropped",
                   format1({{
                                0x00, 0xC0, 0x05,  // program change
                                0x00, 0x90, 0x3C,  // note on, missing its velocity
                            },
                            {
                                0x00, 0xF0, 0x05, 0x01, 0x02,  // sysex of 5, only 2 in the chunk
                            },
                            {
                                0x00, 0xFF, 0x51, 0x03, 0x07,  // meta of 3, only 1 in the chunk
                            },
                            {
                                0x00, 0xC1,  // program change without its data byte
                            },
                            {
                                0x00, 0xC2, 0x07,        // program change
                                0x00, 0xFF, 0x2F, 0x00,  // end of track
                            }}),
                   {"0: C0 05", "0: C2 07"}},
        ReaderCase{"event_cut_by_the_end_of_the_file_is_dropped",
                   join({test::header(1, 1, 96), test::be32(0x4D54726B) /* "MTrk" */, test::be32(100),
                         Bytes{
                             0x00, 0xC0, 0x05,  // program change
                             0x00, 0x90, 0x3C,  // note on, and the file ends
                         }}),
                   {"0: C0 05"}},
        ReaderCase{"empty_track_chunk_adds_nothing",
                   format1({{
                                0x00, 0xC0, 0x05,        // program change
                                0x00, 0xFF, 0x2F, 0x00,  // end of track
                            },
                            {},  // declared length 0
                            {
                                0x00, 0xC1, 0x06,        // program change
                                0x00, 0xFF, 0x2F, 0x00,  // end of track
                            }}),
                   {"0: C0 05", "0: C1 06"}},
        ReaderCase{"huge_lengths_stop_at_the_chunk",
                   format1({{
                                0x00, 0xC0, 0x05,              // program change
                                0x00, 0xF0, 0xFF, 0xFF, 0xFF,  // sysex claiming 0x0FFFFFFF bytes
                                0x7F, 0x01, 0x02,              // ... with only these
                            },
                            {
                                0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F,  // text claiming 4 GB
                            },
                            {
                                0x00, 0xF7, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F,  // escape claiming 4 GB
                            },
                            {
                                0x00, 0xC1, 0x06,        // program change
                                0x00, 0xFF, 0x2F, 0x00,  // end of track
                            }}),
                   {"0: C0 05", "0: C1 06"}},
        ReaderCase{"huge_track_length_stops_at_the_end_of_the_file",
                   join({test::header(1, 1, 96), test::ascii("MTrk"), test::be32(0xFFFFFFFF),
                         Bytes{
                             0x00, 0xC0, 0x05,  // program change
                             0x81, 0x00, 0xC0,  // delta 128, program change cut off
                         }}),
                   {"0: C0 05"}},
        ReaderCase{"longer_header_is_skipped",
                   join({test::chunk("MThd",
                                     {
                                         0x00, 0x01,  // format 1
                                         0x00, 0x01,  // one track
                                         0x00, 0x60,  // division 96
                                         0x4D, 0x54,  // two extra bytes, "MT"
                                     }),
                         track({
                             0x00, 0xC0, 0x05,        // program change
                             0x00, 0xFF, 0x2F, 0x00,  // end of track
                         })}),
                   {"0: C0 05"}},
        ReaderCase{"tag_that_is_no_chunk",
                   join({test::header(1, 2, 96), track({0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}),
                         Bytes{
                             0x00, 0x00, 0x01, 0x02,  // not four printable characters
                             0x00, 0x00, 0x00, 0x00,  // length
                         }}),
                   {"0: C0 05"}, ReaderCase::Tracks::OneMissing},
        ReaderCase{"file_ends_before_its_tracks",
                   join({test::header(1, 3, 96), track({0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00})}),
                   {"0: C0 05"}, ReaderCase::Tracks::OneMissing},
        ReaderCase{"file_ends_inside_a_chunk_header",
                   join({test::header(1, 2, 96), track(kEndOfTrack), test::ascii("MTrk"), Bytes{0x00, 0x00}}),
                   {}, ReaderCase::Tracks::OneMissing},
        ReaderCase{"alien_chunk_longer_than_the_file",
                   join({test::header(1, 1, 96), test::ascii("XFIH"), test::be32(0x7FFFFFFF), track(kEndOfTrack)}),
                   {}, ReaderCase::Tracks::OneMissing}),
    [](const auto& info) { return std::string(info.param.name); });

// What a reader gives event by event, and what it stands at afterwards.
struct ReadThrough {
    std::vector<Event> events;
    std::optional<std::int32_t> endOfTrack;
    std::uint8_t runningStatus = 0;
    bool timeWentBack = false;

    bool operator==(const ReadThrough& o) const {
        const auto same = [](const Event& a, const Event& b) {
            return a.time == b.time && a.kind == b.kind && a.status == b.status && a.data1 == b.data1 &&
                   a.data2 == b.data2 && a.offset == b.offset && a.length == b.length;
        };
        return std::equal(events.begin(), events.end(), o.events.begin(), o.events.end(), same) &&
               endOfTrack == o.endOfTrack && runningStatus == o.runningStatus && timeWentBack == o.timeWentBack;
    }
};
void PrintTo(const ReadThrough& r, std::ostream* os) {
    *os << r.events.size() << " events, end of track " << r.endOfTrack.value_or(-1) << ", status "
        << int{r.runningStatus} << (r.timeWentBack ? ", time went back" : "");
}

// The event a TimedWord stands for: a channel message rebuilt from its word
// (the second data byte only where it has two), any other taken from `others`.
Event eventOfTimed(const TrackReader::TimedWord& timed, const std::vector<Event>& others) {
    const std::uint32_t word = timed.word;
    if ((word & 0xFF) > 1) {
        Event event = others.at(word >> 8);
        EXPECT_EQ(event.time, timed.time);
        EXPECT_EQ(static_cast<std::uint32_t>(event.kind), word & 0xFF);
        return event;
    }
    Event event;
    event.time = timed.time;
    event.kind = static_cast<EventKind>(word & 0xFF);
    event.status = static_cast<std::uint8_t>(word >> 8);
    event.data1 = static_cast<std::uint8_t>(word >> 16);
    event.data2 = event.kind == EventKind::LongMessage ? static_cast<std::uint8_t>(word >> 24) : 0;
    return event;
}

enum class ReadBy { Event, Blocks, TimedBlocks, TimedBlocksByJumps };

// Reads every track of a file with next(), or with read() or readTimed() in
// blocks of `block` events, each track starting from the status the one before left.
std::vector<ReadThrough> readThrough(const Bytes& file, std::size_t block, ReadBy how = ReadBy::Blocks) {
    if (block == 0) how = ReadBy::Event;
    const TrackChunks chunks = findTrackChunks(file);
    std::vector<ReadThrough> tracks;
    std::uint8_t status = 0;
    for (const TrackChunk& chunk : chunks.tracks) {
        TrackReader reader(file, chunk, status);
        ReadThrough r;
        if (how == ReadBy::Event) {
            for (Event e; reader.next(e);) r.events.push_back(e);
        } else if (how == ReadBy::TimedBlocks || how == ReadBy::TimedBlocksByJumps) {
            std::vector<TrackReader::TimedWord> timed(block);
            std::vector<Event> others;
            const auto readTimed = [&] {
                return how == ReadBy::TimedBlocks ? reader.readTimed<false>(timed.data(), block, others)
                                                  : reader.readTimed<true>(timed.data(), block, others);
            };
            for (std::size_t n; (n = readTimed()) > 0;)
                for (std::size_t i = 0; i < n; ++i) r.events.push_back(eventOfTimed(timed[i], others));
        } else {
            std::vector<Event> events(block);
            for (std::size_t n; (n = reader.read(events.data(), block)) > 0;)
                r.events.insert(r.events.end(), events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
        }
        r.endOfTrack = reader.endOfTrack();
        r.runningStatus = status = reader.runningStatus();
        r.timeWentBack = reader.timeWentBack();
        tracks.push_back(r);
    }
    return tracks;
}

// A merge reads its tracks a block at a time, by a loop that takes the common
// events itself and hands the rest to next(), as events or as times and words:
// on any block size, the events and the state after them must be the same as
// next() gives.
TEST_P(Reader, BlockReadsGiveWhatEventByEventReadsGive) {
    const Bytes& file = GetParam().file;
    const auto byEvent = readThrough(file, 0);
    // A merge that sorts a song whole makes room for an event per two bytes: no track holds more.
    const TrackChunks chunks = findTrackChunks(file);
    for (std::size_t t = 0; t < byEvent.size(); ++t)
        EXPECT_LE(byEvent[t].events.size(), (chunks.tracks[t].end - chunks.tracks[t].begin) / 2) << "track " << t;
    for (const std::size_t block : {1, 2, 3, 32}) {
        EXPECT_EQ(readThrough(file, block), byEvent) << "block " << block;
        EXPECT_EQ(readThrough(file, block, ReadBy::TimedBlocks), byEvent) << "timed, block " << block;
        EXPECT_EQ(readThrough(file, block, ReadBy::TimedBlocksByJumps), byEvent) << "timed by jumps, block " << block;
    }
}

TEST(ReaderBlocks, LongTracksOfEveryKindOfEventReadAlikeInBlocks) {
    // Long enough that the block loop, not next(), reads most events: running
    // status and status bytes, long deltas, data bytes with no status, meta,
    // sysex, escapes and lone system bytes mixed at random, times that wrap,
    // and tracks that end cut short or without an end-of-track event.
    std::mt19937 random(7);
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    std::vector<Bytes> bodies;
    for (int t = 0; t < 6; ++t) {
        Bytes body;
        if (t == 1) body.insert(body.end(), {0x10, 0x3C, 0x40});  // data bytes before any status: carried
        // Starts just below the largest time, so that short deltas take it past.
        if (t == 5) {
            body.insert(body.end(), {0x87, 0xFF, 0xFF, 0xFE, 0x00, 0x90, 0x3C, 0x40});
            for (int i = 0; i < 4; ++i) body.insert(body.end(), {0x7F, 0x3C, 0x40});
        }
        for (int i = 0; i < 3000; ++i) {
            const unsigned p = pick(100);
            if (p < 8)
                body.insert(body.end(), {0x81, static_cast<std::uint8_t>(pick(128))});  // a two-byte delta
            else if (t == 2 && i == 1500)
                body.insert(body.end(), {0x8F, 0xFF, 0xFF, 0xFF, 0x7F});  // the time wraps
            else
                body.push_back(static_cast<std::uint8_t>(pick(3) == 0 ? 0 : pick(128)));
            if (p < 40) {
                body.push_back(static_cast<std::uint8_t>(0x80 + pick(0x70)));  // a channel status byte
            } else if (p < 44) {
                body.insert(body.end(), {0xFF, 0x01, 0x02, 'l', 'a'});
                continue;
            } else if (p < 46) {
                body.insert(body.end(), {0xF0, 0x03, 0x7E, 0x01, 0xF7});
                continue;
            } else if (p < 47) {
                body.insert(body.end(), {0xF7, 0x01, 0xF8});
                continue;
            } else if (p < 48) {
                body.push_back(0xF8);  // stands alone: no event
                continue;
            }
            body.push_back(static_cast<std::uint8_t>(pick(128)));
            body.push_back(static_cast<std::uint8_t>(pick(128)));  // sometimes the next event's delta
        }
        if (t == 3) body.pop_back();                                   // cut short
        if (t != 4) body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});  // track 4 has no end-of-track
        bodies.push_back(body);
    }
    Bytes file = test::header(1, static_cast<std::uint16_t>(bodies.size()), 96);
    for (const Bytes& body : bodies) file = join({file, track(body)});

    const auto byEvent = readThrough(file, 0);
    std::size_t events = 0;
    for (const ReadThrough& r : byEvent) events += r.events.size();
    ASSERT_GT(events, 10000u);
    EXPECT_TRUE(byEvent[2].timeWentBack);
    EXPECT_TRUE(byEvent[5].timeWentBack);
    for (const std::size_t block : {1, 5, 32, 64, 4096}) {
        EXPECT_EQ(readThrough(file, block), byEvent) << "block " << block;
        EXPECT_EQ(readThrough(file, block, ReadBy::TimedBlocks), byEvent) << "timed, block " << block;
        EXPECT_EQ(readThrough(file, block, ReadBy::TimedBlocksByJumps), byEvent) << "timed by jumps, block " << block;
    }
}

TEST(ReaderBlocks, TimeGoingBackIsSeenInAnyLongRunOfShortDeltas) {
    // 300,000 notes 16,383 ticks apart (a two-byte delta, running status) take
    // the time past 2^32, round the whole 32-bit range: read in one call or in
    // blocks, the time is seen to go back, as event by event.
    Bytes body = {0x00, 0x90, 0x3C, 0x40};
    for (int i = 0; i < 300000; ++i) body.insert(body.end(), {0xFF, 0x7F, 0x3C, 0x40});
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    const Bytes file = join({test::header(0, 1, 96), track(body)});
    const auto byEvent = readThrough(file, 0);
    ASSERT_EQ(byEvent.size(), 1u);
    EXPECT_TRUE(byEvent[0].timeWentBack);
    for (const std::size_t block : {32, 400000}) EXPECT_EQ(readThrough(file, block), byEvent) << "block " << block;
}

TEST(ReaderLongData, SysExAndMetaLongerThanAnyScratchBufferAreStoredWhole) {
    Bytes sysex(3000);
    for (std::size_t i = 0; i < sysex.size(); ++i) sysex[i] = static_cast<std::uint8_t>(i % 0x7F);
    sysex.back() = 0xF7;
    Bytes text(70000, 'x');
    const Bytes file = format1({join({
        {0x00, 0xF0, 0x97, 0x38},  // sysex, length 3000
        sysex,
        {0x00, 0xFF, 0x01, 0x84, 0xA2, 0x70},  // text, length 70000
        text,
        {0x00, 0xFF, 0x2F, 0x00},  // end of track
    })});
    const reference::Song song = reference::read(file);
    ASSERT_EQ(song.events.size(), 2u);
    const reference::Event& first = song.events[0];
    const reference::Event& second = song.events[1];
    EXPECT_EQ(first.status, 0xF0);
    EXPECT_EQ(first.data, sysex);
    EXPECT_EQ(second.status, 0xFF);
    EXPECT_EQ(second.metaType, 0x01);
    EXPECT_EQ(second.data, text);
    // The converter keeps them whole too.
    std::vector<std::uint8_t> converted;
    ASSERT_EQ(convertBytes(file, converted), ConversionResult::Converted);
    EXPECT_EQ(converted, reference::write(song));
}

TEST(ReaderEndOfTrack, TheLatestEndOfTrackTimeIsKept) {
    const Reading r = readAllOf(format1({{
                                             0x00, 0x90, 0x3C, 0x40,  // note on
                                             0x60, 0x80, 0x3C, 0x40,  // note off at 96
                                             0x87, 0x40, 0xFF, 0x2F, 0x00,  // end of track at 1056
                                         },
                                         {
                                             0x00, 0xC0, 0x05,              // program change
                                             0x83, 0x60, 0xFF, 0x2F, 0x00,  // end of track at 480
                                         }}));
    EXPECT_TRUE(r.sawEndOfTrack);
    EXPECT_EQ(r.endOfTrackTime, 1056);
    EXPECT_EQ(r.events, (std::vector<std::string>{"0: 90 3C 40", "0: C0 05", "96: 80 3C 40"}));
}

}  // namespace
}  // namespace sorvane
