// Notes on a song are information only: every way a song is merged (straight
// through, in pieces, as runs of wrapped tracks, or only read for a dry run)
// must give the same notes and the same bytes, and the notes must be those a
// plain model of the merged order gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/convert_file.h"
#include "engine/smf/format0_writer.h"
#include "engine/smf/song_notes.h"
#include "engine/smf/source_reader.h"
#include "engine/merge/track_merger.h"
#include "tests/engine/test_files.h"

namespace sorvane {
namespace {

using test::Bytes;
using test::smf;
using Notes = std::vector<SongNote>;

std::string codes(const Notes& notes) {
    std::string text;
    for (const SongNote note : notes) text += (text.empty() ? "" : ",") + std::string(codeOf(note));
    return text.empty() ? "none" : text;
}

// Merges the song by every road there is and checks that they agree on the
// output and the notes; gives those notes.
Notes notesByEveryRoad(const Bytes& file) {
    Bytes converted;
    const ConversionOutcome outcome = convertBytes(file, converted, 1);
    EXPECT_EQ(outcome.result, ConversionResult::Converted);
    const TrackChunks chunks = findTrackChunks(file);
    EXPECT_FALSE(chunks.fault);

    const auto merged = [&](auto merge, const std::string& road) {
        ByteSink sink;
        Format0Writer writer(sink, chunks.header.division);
        SongMetaLog log;
        merge(writer, log);
        EXPECT_EQ(Bytes(sink.bytes().begin(), sink.bytes().end()), converted) << road;
        EXPECT_EQ(codes(notesFor(file, chunks.tracks, log)), codes(outcome.notes)) << road;
    };
    for (const MergeSharing sharing : {MergeSharing{1, 0}, MergeSharing{1, 3}, MergeSharing{4, 0}, MergeSharing{3, 7}})
        merged([&](Format0Writer& writer, SongMetaLog& log) { mergeTracks(file, chunks.tracks, writer, sharing, &log); },
               "threads " + std::to_string(sharing.threads) + ", pieces " + std::to_string(sharing.pieces));
    merged([&](Format0Writer& writer, SongMetaLog& log) { mergeWrappedTracks(file, chunks.tracks, writer, &log); },
           "wrapped runs");
    EXPECT_EQ(codes(notesFromReading(file, chunks.tracks)), codes(outcome.notes)) << "read only";
    return outcome.notes;
}

struct NoteCase {
    const char* name;
    Bytes file;
    Notes expected;
};

void PrintTo(const NoteCase& c, std::ostream* out) { *out << c.name; }

class NotesOnSmallSongs : public ::testing::TestWithParam<NoteCase> {};

TEST_P(NotesOnSmallSongs, EveryRoadFindsThem) { EXPECT_EQ(codes(notesByEveryRoad(GetParam().file)), codes(GetParam().expected)); }

// Events of the fixtures, one per line, as they stand in a track.
#define PORT(p) 0x00, 0xFF, 0x21, 0x01, p          /* FF 21: MIDI port p, at delta 0 */
#define PREFIX(d, c) d, 0xFF, 0x20, 0x01, c        /* FF 20: channel prefix c */
#define TEXT(d) d, 0xFF, 0x01, 0x01, 'x'           /* FF 01: a text event */
#define NOTE(d) d, 0x90, 0x3C, 0x40                /* note on, channel 0 */
#define END(d) d, 0xFF, 0x2F, 0x00                 /* end of track */
#define NAME(d, c) d, 0xFF, 0x03, 0x01, c          /* FF 03: track name */
#define SEQUENCE(d) d, 0xFF, 0x00, 0x02, 0x00, 0x07 /* FF 00: sequence number 7 */
#define TEMPO(d, b) d, 0xFF, 0x51, 0x03, 0x07, 0xA1, b /* FF 51: tempo 0x07A1xx */
#define METRE(d) d, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08 /* FF 58: 3/4 */

INSTANTIATE_TEST_SUITE_P(
    Table, NotesOnSmallSongs,
    ::testing::Values(
        NoteCase{"PortsDiffer", smf(1, 96, {{PORT(0), NOTE(0), END(96)}, {PORT(1), NOTE(0), END(96)}}),
                 {SongNote::Ports}},
        NoteCase{"PortsAgree", smf(1, 96, {{PORT(0), NOTE(0), END(96)}, {PORT(0), NOTE(0), END(96)}}), {}},
        NoteCase{"TwoPortsOnOneTrack", smf(1, 96, {{PORT(0), NOTE(0), PORT(1), NOTE(0), END(96)}, {NOTE(0), END(96)}}),
                 {}},
        // Bytes after a track's end are no event of it.
        NoteCase{"PortAfterTheEndOfTrack",
                 smf(1, 96, {{PORT(0), NOTE(0), END(96)}, {NOTE(0), END(96), PORT(1)}}), {}},
        // Merged: prefix (0), text of track 1 (48), note (96): the prefix gets to the text.
        NoteCase{"PrefixReachesALaterTracksText", smf(1, 96, {{PREFIX(0, 1), NOTE(96), END(0)}, {TEXT(48), END(48)}}),
                 {SongNote::ChannelPrefix}},
        // At one tick the earlier track comes first: its prefix, then the later track's text.
        NoteCase{"PrefixReachesTextAtItsOwnTick", smf(1, 96, {{PREFIX(0, 1), NOTE(96), END(0)}, {TEXT(0), END(96)}}),
                 {SongNote::ChannelPrefix}},
        NoteCase{"PrefixComesAfterAnEarlierTracksText",
                 smf(1, 96, {{TEXT(0), NOTE(96), END(0)}, {PREFIX(0, 1), NOTE(96), END(0)}}), {}},
        NoteCase{"PrefixEndedByItsOwnNote", smf(1, 96, {{PREFIX(0, 1), NOTE(10), END(86)}, {TEXT(48), END(48)}}), {}},
        // The note of a third track at 10 ends the prefix before the text at 48.
        NoteCase{"PrefixEndedByAnotherTracksNote",
                 smf(1, 96, {{PREFIX(0, 1), NOTE(96), END(0)}, {NOTE(10), END(86)}, {TEXT(48), END(48)}}), {}},
        NoteCase{"PrefixForItsOwnTrackOnly",
                 smf(1, 96, {{PREFIX(0, 1), TEXT(10), NOTE(86), END(0)}, {NOTE(0), NOTE(96), END(0)}}), {}},
        // The prefix at 50 is in effect at 60 (the one at 0 ended at 10).
        NoteCase{"ALaterPrefixReachesALaterTracksText",
                 smf(1, 96, {{PREFIX(0, 1), NOTE(10), PREFIX(40, 2), NOTE(46), END(0)}, {TEXT(60), END(36)}}),
                 {SongNote::ChannelPrefix}},
        NoteCase{"TextBetweenTwoPrefixes",
                 smf(1, 96, {{PREFIX(0, 1), NOTE(10), PREFIX(40, 2), NOTE(46), END(0)}, {TEXT(30), END(66)}}), {}},
        NoteCase{"SequenceNumberAtTheStart", smf(1, 96, {{SEQUENCE(0), NOTE(0), END(96)}, {NOTE(0), END(96)}}), {}},
        NoteCase{"SequenceNumberLate", smf(1, 96, {{NOTE(0), SEQUENCE(48), END(48)}, {NOTE(0), END(96)}}),
                 {SongNote::SequenceNumber}},
        NoteCase{"SequenceNumberOnTheSecondTrack", smf(1, 96, {{NOTE(0), END(96)}, {SEQUENCE(0), NOTE(0), END(96)}}),
                 {SongNote::SequenceNumber}},
        NoteCase{"NamesOnTwoTracks", smf(1, 96, {{NAME(0, 'S'), END(96)}, {NAME(0, 'B'), NOTE(0), END(96)}}),
                 {SongNote::TrackNames}},
        NoteCase{"TwoNamesOnOneTrack", smf(1, 96, {{NAME(0, 'S'), NAME(0, 'T'), END(96)}, {NOTE(0), END(96)}}), {}},
        NoteCase{"SameTempoAtOneTick", smf(1, 96, {{TEMPO(0, 0x20), END(96)}, {TEMPO(0, 0x20), NOTE(0), END(96)}}),
                 {SongNote::RepeatedMeta}},
        NoteCase{"OtherTempoAtOneTick", smf(1, 96, {{TEMPO(0, 0x20), END(96)}, {TEMPO(0, 0x21), NOTE(0), END(96)}}),
                 {}},
        NoteCase{"SameMetreAtTwoTicks", smf(1, 96, {{METRE(0), END(96)}, {NOTE(0), METRE(48), END(48)}}), {}},
        NoteCase{"EveryNoteAtOnce",
                 smf(1, 96,
                     {{PORT(0), NAME(0, 'S'), TEMPO(0, 0x20), PREFIX(0, 2), TEXT(24), NOTE(72), SEQUENCE(0), END(0)},
                      {PORT(1), NAME(0, 'B'), TEMPO(0, 0x20), TEXT(12), NOTE(84), END(0)}}),
                 {SongNote::Ports, SongNote::ChannelPrefix, SongNote::SequenceNumber, SongNote::TrackNames,
                  SongNote::RepeatedMeta}}),
    [](const ::testing::TestParamInfo<NoteCase>& info) { return std::string(info.param.name); });

Bytes songFile(const std::string& name) {
    std::ifstream in(std::string(SORVANE_SOURCE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Songs made with abc2midi, as users have them.
TEST(NotesOnRealSongs, AreThoseTheSongsHold) {
    EXPECT_EQ(codes(notesByEveryRoad(songFile("tests/merge/songs/duet.mid"))), "none");
    EXPECT_EQ(codes(notesByEveryRoad(songFile("tests/merge/songs/two_voices_turn.mid"))), "track-names,repeated-meta");
    EXPECT_EQ(codes(notesByEveryRoad(songFile("examples/lantern_waltz.mid"))), "track-names");
}

// A song as a plain list of events, tracks written without running status, and
// the notes worked out from the whole merged list, the dumbest way.
struct PlainEvent {
    std::int32_t time;
    std::uint8_t status;  // 0x90 for a note, 0xF0 for a system-exclusive event, 0xFF for a meta event
    std::uint8_t type;
    Bytes data;
};
using PlainTrack = std::vector<PlainEvent>;

Bytes fileOf(const std::vector<PlainTrack>& tracks) {
    Bytes file = test::header(1, static_cast<std::uint16_t>(tracks.size()), 96);
    for (const PlainTrack& track : tracks) {
        Bytes body;
        std::int32_t last = 0;
        for (const PlainEvent& e : track) {
            body.push_back(static_cast<std::uint8_t>(e.time - last));  // deltas below 128
            last = e.time;
            body.push_back(e.status);
            if (e.status == 0xFF) body.push_back(e.type);
            if (e.status != 0x90) body.push_back(static_cast<std::uint8_t>(e.data.size()));
            body.insert(body.end(), e.data.begin(), e.data.end());
        }
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        const Bytes chunk = test::track(body);
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    return file;
}

Notes plainNotes(const std::vector<PlainTrack>& tracks) {
    struct Placed {
        std::size_t track, index;
        const PlainEvent* e;
    };
    std::vector<Placed> all;
    for (std::size_t t = 0; t < tracks.size(); ++t)
        for (std::size_t i = 0; i < tracks[t].size(); ++i) all.push_back({t, i, &tracks[t][i]});
    std::stable_sort(all.begin(), all.end(), [](const Placed& a, const Placed& b) { return a.e->time < b.e->time; });
    const auto meta = [](const Placed& p, std::uint8_t type) { return p.e->status == 0xFF && p.e->type == type; };

    bool ports = false, prefix = false, sequence = false, names = false, repeated = false;
    std::optional<std::size_t> owner;
    std::size_t numbers = 0;
    for (const Placed& p : all) {
        if (p.e->status == 0x90) owner.reset();
        else if (meta(p, 0x20)) owner = p.track;
        else if (owner && *owner != p.track) prefix = true;
        if (meta(p, 0x00)) {
            ++numbers;
            sequence |= p.track != 0 || p.index != 0 || p.e->time != 0;
        }
        for (const Placed& q : all) {
            if (q.track == p.track) continue;
            ports |= meta(p, 0x21) && meta(q, 0x21) && p.e->data != q.e->data;
            names |= meta(p, 0x03) && meta(q, 0x03);
            for (const std::uint8_t type : {0x51, 0x58, 0x59})
                repeated |= meta(p, type) && meta(q, type) && p.e->time == q.e->time && p.e->data == q.e->data;
        }
    }
    sequence |= numbers > 1;
    Notes notes;
    if (ports) notes.push_back(SongNote::Ports);
    if (prefix) notes.push_back(SongNote::ChannelPrefix);
    if (sequence) notes.push_back(SongNote::SequenceNumber);
    if (names) notes.push_back(SongNote::TrackNames);
    if (repeated) notes.push_back(SongNote::RepeatedMeta);
    return notes;
}

// Few kinds of event, few ticks and few values, so that the cases the notes
// tell apart (one tick or the next, one track or another) come up often.
std::vector<PlainTrack> randomSong(std::mt19937& rng) {
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<PlainTrack> tracks(static_cast<std::size_t>(2 + pick(4)));
    for (PlainTrack& track : tracks) {
        std::int32_t time = 0;
        for (int n = pick(12); n > 0; --n) {
            time += pick(3) == 0 ? pick(20) : 0;
            const int what = pick(12);
            static constexpr std::uint8_t kTypes[] = {0x00, 0x03, 0x20, 0x21, 0x51, 0x58, 0x59, 0x01};
            if (what < 4) track.push_back({time, 0x90, 0, {0x3C, 0x40}});
            else if (what == 4) track.push_back({time, 0xF0, 0, {0x7E, 0xF7}});
            else track.push_back({time, 0xFF, kTypes[what - 5 + pick(2)], {static_cast<std::uint8_t>(pick(2))}});
        }
    }
    return tracks;
}

TEST(NotesOnRandomSongs, AreThoseOfThePlainModel) {
    std::mt19937 rng(23);
    std::set<std::string> seen;
    for (int song = 0; song < 400; ++song) {
        const std::vector<PlainTrack> tracks = randomSong(rng);
        const Notes expected = plainNotes(tracks);
        ASSERT_EQ(codes(notesByEveryRoad(fileOf(tracks))), codes(expected)) << "song " << song;
        for (const SongNote note : expected) seen.insert(std::string(codeOf(note)));
    }
    // Each note was found at least once, so that none passes by never coming up.
    EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace sorvane
