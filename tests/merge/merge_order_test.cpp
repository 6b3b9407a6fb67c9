// The converter merges tracks straight from the file; the reference model
// sorts every event of the file in one list. Both must give the
// same bytes for any file, well-formed or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/reference/reference_model.h"
#include "engine/convert_file.h"
#include "engine/smf/format0_writer.h"
#include "engine/merge/merge_core.h"
#include "engine/smf/source_reader.h"
#include "engine/merge/track_merger.h"
#include "tests/engine/test_files.h"

namespace sorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

void putVarLen(Bytes& out, std::uint32_t v) { test::appendQuantity(out, v); }

void putBE(Bytes& out, std::uint32_t v, int bytes) {
    test::append(out, bytes == 2 ? test::be16(static_cast<std::uint16_t>(v)) : test::be32(v));
}

struct Shape {
    int tracks;
    int events;
    bool damaged = false;     // stray bytes, cut events, odd lengths
    bool hugeDeltas = false;  // sums of deltas that wrap around the signed range
    bool sparse = false;      // events far apart in time
    bool oneChannel = false;  // one status byte mostly, so that running status carries across tracks
    bool startsNearTheEnd = false;  // the first event just below the largest time, so that the time soon wraps
    int longestData = 3000;   // of system-exclusive events
    bool crowded = false;     // one event each spread thinly, then all the rest crowded into a few ticks
    bool dense = false;       // deltas of 0 to 2 ticks, so that the whole song lies in a few thousand ticks
};

Bytes randomTrack(std::mt19937& rng, const Shape& shape) {
    Bytes t;
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::uint8_t status = 0;
    if (shape.startsNearTheEnd) {
        putVarLen(t, 0x7FFFFFFFu - static_cast<std::uint32_t>(pick(shape.events * 20)));
        t.insert(t.end(), {0xFF, 0x01, 0x00});
    }
    for (int i = 0; i < shape.events; ++i) {
        int what = pick(100);
        // Data bytes before any status of the track's own take the status of the
        // track before; only damaged files do that here.
        if (what >= 88 && status == 0 && !shape.damaged) what = 0;
        const int gap = pick(10);
        const std::uint32_t delta = shape.sparse ? static_cast<std::uint32_t>(pick(1 << 20)) : static_cast<std::uint32_t>(pick(300));
        if (shape.crowded) {
            constexpr int kThin = 1 << 16;
            const int first = i == 0 ? pick(kThin) : 0;
            putVarLen(t, static_cast<std::uint32_t>(i == 0 ? first : i == 1 ? kThin - first : pick(2)));
        } else {
            putVarLen(t, shape.hugeDeltas && pick(50) == 0 ? 0x0FFFFFFF : gap < 4 ? 0 : shape.dense ? static_cast<std::uint32_t>(pick(3)) : delta);
        }
        if (what < 70) {
            const std::uint8_t s = shape.oneChannel ? static_cast<std::uint8_t>(pick(8) ? 0x90 : 0xB0)
                                                    : static_cast<std::uint8_t>(0x80 | (pick(7) << 4) | pick(16));
            if (s != status || pick(4) == 0) t.push_back(s);  // sometimes repeat the status needlessly
            status = s;
            t.push_back(static_cast<std::uint8_t>(pick(128)));
            if ((s & 0xE0) != 0xC0) t.push_back(static_cast<std::uint8_t>(pick(128)));
        } else if (what < 80) {
            t.push_back(0xFF);
            t.push_back(static_cast<std::uint8_t>(pick(0x7F)));
            const int n = pick(8);
            putVarLen(t, static_cast<std::uint32_t>(n));
            for (int k = 0; k < n; ++k) t.push_back(static_cast<std::uint8_t>(pick(256)));
        } else if (what < 88) {
            t.push_back(pick(2) ? 0xF0 : 0xF7);
            const int n = pick(shape.longestData);  // longer than a small scratch buffer now and then
            putVarLen(t, static_cast<std::uint32_t>(n));
            for (int k = 0; k < n; ++k) t.push_back(static_cast<std::uint8_t>(pick(128)));
        } else if (shape.damaged && what < 94) {
            t.push_back(static_cast<std::uint8_t>(pick(2) ? 0xF1 + pick(6) : pick(128)));  // stray bytes
        } else {
            // A data byte under running status.
            t.push_back(static_cast<std::uint8_t>(pick(128)));
            if ((status & 0xE0) != 0xC0) t.push_back(static_cast<std::uint8_t>(pick(128)));
        }
    }
    if (!shape.damaged || pick(3)) {
        putVarLen(t, static_cast<std::uint32_t>(pick(2000)));
        t.insert(t.end(), {0xFF, 0x2F, 0x00});
    }
    if (shape.damaged && pick(3) == 0) t.resize(t.size() - static_cast<std::size_t>(pick(static_cast<int>(t.size()) / 2 + 1)));
    if (shape.damaged && pick(4) == 0) t.insert(t.end(), {0x11, 0x22, 0x33});  // bytes after the end
    return t;
}

Bytes randomFile(unsigned seed, const Shape& shape) {
    std::mt19937 rng(seed);
    Bytes file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    putBE(file, static_cast<std::uint32_t>(shape.tracks), 2);
    putBE(file, 480, 2);
    for (int i = 0; i < shape.tracks; ++i) {
        if (shape.damaged && rng() % 5 == 0) {
            file.insert(file.end(), {'X', 'f', 'I', 'R', 0, 0, 0, 2, 0xAA, 0xBB});  // a chunk of another kind
        }
        const Bytes track = randomTrack(rng, shape);
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        putBE(file, static_cast<std::uint32_t>(track.size()), 4);
        file.insert(file.end(), track.begin(), track.end());
    }
    if (shape.damaged && rng() % 4 == 0) file.resize(file.size() - rng() % 40);
    return file;
}

// The reference model: every event sorted in one list, then written.
ConversionResult byTheReference(const Bytes& file, Bytes& output) {
    reference::Conversion converted = reference::convert(file);
    output = std::move(converted.output);
    return converted.result;
}

// The direct merge of a file, shared as asked. Empty when the file has no
// readable header or tracks (the reference says why).
std::optional<TrackMerge> mergeDirectly(const Bytes& file, MergeSharing sharing, Bytes& output) {
    const TrackChunks chunks = findTrackChunks(file);
    if (chunks.fault) return std::nullopt;
    ByteSink sink;
    Format0Writer writer(sink, chunks.header.division);
    const TrackMerge merged = mergeTracks(file, chunks.tracks, writer, sharing);
    output.assign(sink.bytes().begin(), sink.bytes().end());
    return merged;
}

// The merge with every track cut into runs where its time goes back.
Bytes mergeWrapped(const Bytes& file) {
    const TrackChunks chunks = findTrackChunks(file);
    ByteSink sink;
    Format0Writer writer(sink, chunks.header.division);
    mergeWrappedTracks(file, chunks.tracks, writer);
    return Bytes(sink.bytes().begin(), sink.bytes().end());
}

class MergeOrder : public ::testing::TestWithParam<Shape> {};

TEST_P(MergeOrder, DirectMergeEqualsTheReference) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const Bytes file = randomFile(seed, GetParam());
        Bytes direct, reference;
        const ConversionResult a = convertBytes(file, direct).result;
        const ConversionResult b = byTheReference(file, reference);
        ASSERT_EQ(toInt(a), toInt(b)) << "seed " << seed;
        ASSERT_EQ(direct, reference) << "seed " << seed;
    }
}

// Cut into pieces of time and merged on one thread or several, the song comes
// out byte for byte as from one merge: at each cut the writer goes on with the
// time and the running status of the last event before it. A file whose time
// wraps is merged again over runs of its tracks.
TEST_P(MergeOrder, MergeInPiecesEqualsTheReference) {
    const MergeSharing sharings[] = {{1, 2}, {1, 7}, {3, 13}, {8, 64}, {4, 0}};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const Bytes file = randomFile(seed, GetParam());
        Bytes reference;
        if (byTheReference(file, reference) != ConversionResult::Converted) continue;
        for (const MergeSharing& sharing : sharings) {
            Bytes pieces;
            const auto merged = mergeDirectly(file, sharing, pieces);
            const std::string where = "seed " + std::to_string(seed) + ", " + std::to_string(sharing.threads) +
                                      " threads, " + std::to_string(sharing.pieces) + " pieces";
            ASSERT_TRUE(merged.has_value()) << where;
            if (*merged == TrackMerge::TimesWrapped) {
                Bytes whole;
                ASSERT_EQ(mergeDirectly(file, {}, whole), TrackMerge::TimesWrapped) << where;
                // The same merge over runs of the tracks orders wrapped times as the reference does.
                ASSERT_EQ(mergeWrapped(file), reference) << where;
                continue;
            }
            ASSERT_EQ(pieces, reference) << where;
        }
    }
}

// A format-1 file of these track bodies, 96 ticks a quarter note.
Bytes formatOneOf(const std::vector<Bytes>& bodies) {
    Bytes file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    putBE(file, static_cast<std::uint32_t>(bodies.size()), 2);
    putBE(file, 96, 2);
    for (const Bytes& body : bodies) {
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        putBE(file, static_cast<std::uint32_t>(body.size()), 4);
        file.insert(file.end(), body.begin(), body.end());
    }
    return file;
}

// Times that wrap on one-byte deltas of channel messages under running status,
// the events the reader takes in its quick loop: the merge must see the wrap
// there too, and merge the runs of the tracks as the reference orders them.
TEST(WrappedTimes, OnShortDeltasInTheReadersQuickLoop) {
    std::vector<Bytes> bodies;
    for (std::uint8_t t = 0; t < 2; ++t) {
        Bytes body;
        putVarLen(body, 0x7FFFFFF0u + t);  // just below the largest time
        body.insert(body.end(), {static_cast<std::uint8_t>(0x90 + t), 0x3C, 0x40});
        for (std::uint8_t i = 0; i < 20; ++i)
            body.insert(body.end(), {0x10, static_cast<std::uint8_t>(0x30 + i), 0x40});
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        bodies.push_back(body);
    }
    const Bytes file = formatOneOf(bodies);
    Bytes reference, converted;
    ASSERT_EQ(byTheReference(file, reference), ConversionResult::Converted);
    ASSERT_EQ(convertBytes(file, converted), ConversionResult::Converted);
    EXPECT_EQ(converted, reference);
    Bytes direct;
    EXPECT_EQ(mergeDirectly(file, {}, direct), TrackMerge::TimesWrapped);
}

// A window of time holds every event of its ticks, however many: 130 tracks of
// 600 notes at tick 0 and 600 more at tick 100 fill one window with 78,000
// events, more than the room a thread merging pieces starts its windows in,
// and the window moves to room of its own with every event it held.
TEST(MergeInPieces, AWindowFullerThanTheRoomItStartsIn) {
    std::vector<Bytes> bodies;
    for (int t = 0; t < 130; ++t) {
        Bytes body;
        for (const std::uint32_t tick : {0u, 100u}) {
            for (int i = 0; i < 600; ++i) {
                putVarLen(body, i == 0 ? tick : 0);
                body.insert(body.end(), {static_cast<std::uint8_t>(0x90 | t % 16), static_cast<std::uint8_t>(i % 128),
                                         static_cast<std::uint8_t>(1 + t)});
            }
        }
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        bodies.push_back(body);
    }
    const Bytes file = formatOneOf(bodies);
    Bytes reference;
    ASSERT_EQ(byTheReference(file, reference), ConversionResult::Converted);
    for (const MergeSharing sharing : {MergeSharing{3, 0}, MergeSharing{8, 2}, MergeSharing{4, 5}}) {
        Bytes pieces;
        ASSERT_EQ(mergeDirectly(file, sharing, pieces), TrackMerge::Written);
        EXPECT_TRUE(pieces == reference) << sharing.threads << " threads, " << sharing.pieces << " pieces";
    }
}

// A song merged whole in one piece is read whole and sorted by its times, a
// pass for each digit of them: at every count of passes (none when every event
// is at tick 0), at the edges of the digits, with equal times across tracks,
// halves of an odd number of events, and a track of two-byte events only (as
// many as its room holds), it comes out as the reference orders it.
struct SortedSong {
    const char* name;
    std::vector<Bytes> tracks;  // bodies of track chunks
};

// A track of `count` events, each `step` ticks after the one before from `start`,
// notes on channel `channel` under running status, then its end.
Bytes evenTrack(std::uint32_t start, std::uint32_t step, int count, std::uint8_t channel) {
    Bytes body;
    for (int i = 0; i < count; ++i) {
        putVarLen(body, i == 0 ? start : step);
        if (i == 0) body.push_back(static_cast<std::uint8_t>(0x90 | channel));
        body.insert(body.end(), {static_cast<std::uint8_t>(i % 128), 0x40});
    }
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    return body;
}

// Events at these times (deltas from one to the next), with a meta event among them.
Bytes trackAt(std::initializer_list<std::uint32_t> times, std::uint8_t channel) {
    Bytes body;
    std::uint32_t last = 0;
    for (const std::uint32_t t : times) {
        putVarLen(body, t - last);
        last = t;
        body.insert(body.end(), {static_cast<std::uint8_t>(0xB0 | channel), 0x07, 0x64});
        if (t % 2 == 1) body.insert(body.end(), {0x00, 0xFF, 0x06, 0x01, 'm'});
    }
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    return body;
}

Bytes twoByteEventsOnly(int count) {
    Bytes body = {0x00, 0xC3, 0x05};  // a program change, then more under running status
    for (int i = 1; i < count; ++i) body.insert(body.end(), {0x00, static_cast<std::uint8_t>(i % 128)});
    return body;  // no end of track: its last byte is the last data byte
}

class SortedWhole : public ::testing::TestWithParam<SortedSong> {};

TEST_P(SortedWhole, ComesOutAsTheReferenceOrdersIt) {
    const Bytes file = formatOneOf(GetParam().tracks);
    Bytes reference, converted;
    ASSERT_EQ(byTheReference(file, reference), ConversionResult::Converted);
    ASSERT_EQ(convertBytes(file, converted), ConversionResult::Converted);
    EXPECT_EQ(converted, reference);
}

INSTANTIATE_TEST_SUITE_P(
    Songs, SortedWhole,
    ::testing::Values(
        SortedSong{"every_event_at_tick_0", {evenTrack(0, 0, 7, 0), evenTrack(0, 0, 8, 1), evenTrack(0, 0, 1, 2)}},
        SortedSong{"one_event", {evenTrack(5, 0, 1, 0)}},
        SortedSong{"one_pass_odd_count", {evenTrack(0, 3, 101, 0), evenTrack(1, 3, 100, 1), evenTrack(0, 6, 50, 2)}},
        SortedSong{"digit_edges",
                   {trackAt({0, 1023, 1024, 1025, 2047, 2048, (1u << 20) - 1, 1u << 20, (1u << 20) + 1}, 0),
                    trackAt({1, 1023, 1024, (1u << 20) - 1, 1u << 20, 1u << 30}, 1),
                    trackAt({1024, 1024, (1u << 20) + 1, (1u << 30) + 1}, 2)}},
        SortedSong{"the_largest_times", {trackAt({0x7FFFFF00, 0x7FFFFFFE, 0x7FFFFFFF}, 0), trackAt({1, 0x7FFFFFFF}, 1)}},
        SortedSong{"ticks_shared_by_every_track",
                   {evenTrack(4096, 4096, 300, 0), evenTrack(4096, 4096, 300, 1), evenTrack(0, 8192, 151, 2)}},
        SortedSong{"two_byte_events_only", {twoByteEventsOnly(1000), twoByteEventsOnly(1), evenTrack(0, 1, 999, 4)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file large enough to be shared over threads comes out the same on one
// thread or many, from a file or from memory: merged straight through with
// the output written by a second thread (2 threads), or in pieces (3 and
// more), by windows dense and sparse, or merged again when its times wrap.
// Tens of thousands of short tracks, thin at first and then crowded into a
// few ticks, are read whole into buckets of time made wide and sorted, and
// on more threads shared out by their tracks.
class LargeFile : public ::testing::TestWithParam<Shape> {};

TEST_P(LargeFile, SameBytesOnOneThreadOrMany) {
    const Bytes file = randomFile(7, GetParam());
    ASSERT_GT(file.size(), std::size_t{1} << 20) << "too small to be shared";
    Bytes reference;
    ASSERT_EQ(byTheReference(file, reference), ConversionResult::Converted);

    Bytes fromMemory;
    ASSERT_EQ(convertBytes(file, fromMemory), ConversionResult::Converted);
    EXPECT_TRUE(fromMemory == reference);

    test::TempFolder folder;
    const auto source = folder.write("large.mid", file);
    for (const unsigned threads : {1u, 2u, 3u, 6u, 0u}) {
        const auto destination = folder / ("out-" + std::to_string(threads) + ".mid");
        ASSERT_EQ(convertFile(destination, source, threads), ConversionResult::Converted) << threads;
        EXPECT_TRUE(test::readFile(destination) == reference) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LargeFile,
                         ::testing::Values(Shape{.tracks = 8, .events = 50000, .longestData = 16},
                                           Shape{.tracks = 200, .events = 2500, .longestData = 16},
                                           Shape{.tracks = 30000, .events = 24, .longestData = 16, .crowded = true},
                                           Shape{.tracks = 4, .events = 100000, .hugeDeltas = true, .longestData = 16}),
                         [](const auto& info) {
                             const Shape& s = info.param;
                             return std::to_string(s.tracks) + "x" + std::to_string(s.events) +
                                    (s.hugeDeltas ? "_wrapping" : "") + (s.crowded ? "_crowded" : "");
                         });

// One track, a few and up to 127 (merged in one piece, songs this small are
// sorted whole; in pieces, they go by windows of time: a source alone, and
// windows sorted by a count for each tick or by the digits of sparse times)
// and more tracks, each with whole and damaged tracks, times that wrap,
// sparse times and running status carried from track to track.
const Shape kShapes[] = {
    {.tracks = 1, .events = 300},
    {.tracks = 1, .events = 300, .hugeDeltas = true},
    {.tracks = 2, .events = 200},
    {.tracks = 3, .events = 200, .damaged = true},
    {.tracks = 4, .events = 300, .hugeDeltas = true},
    {.tracks = 3, .events = 300, .startsNearTheEnd = true},
    {.tracks = 5, .events = 200, .damaged = true},
    {.tracks = 6, .events = 300, .oneChannel = true},
    {.tracks = 12, .events = 100, .damaged = true, .hugeDeltas = true},
    {.tracks = 16, .events = 300},
    {.tracks = 24, .events = 100},
    {.tracks = 32, .events = 60, .damaged = true, .hugeDeltas = true},
    {.tracks = 40, .events = 30, .damaged = true},
    {.tracks = 40, .events = 100, .oneChannel = true, .startsNearTheEnd = true},
    {.tracks = 64, .events = 40, .oneChannel = true},
    {.tracks = 65, .events = 40},
    {.tracks = 100, .events = 30, .damaged = true, .sparse = true},
    {.tracks = 127, .events = 20, .hugeDeltas = true},
    // Enough tracks for the merge by windows of time.
    {.tracks = 128, .events = 20},
    {.tracks = 130, .events = 50, .hugeDeltas = true},
    {.tracks = 150, .events = 10, .sparse = true},
    {.tracks = 150, .events = 60, .startsNearTheEnd = true},
    {.tracks = 200, .events = 40, .damaged = true},
    {.tracks = 200, .events = 30, .oneChannel = true},
    {.tracks = 300, .events = 20},
    {.tracks = 1000, .events = 3, .damaged = true},
    // Tracks short enough to be read whole: in one tick a bucket, in buckets
    // made wider as later times come (sorted by counting, or by the digits of
    // their times where they are sparse), and given up on where a time wraps.
    {.tracks = 300, .events = 20, .oneChannel = true, .longestData = 8, .dense = true},
    {.tracks = 256, .events = 30, .damaged = true, .longestData = 8, .dense = true},
    {.tracks = 300, .events = 20, .longestData = 8},
    {.tracks = 500, .events = 12, .sparse = true, .longestData = 8},
    {.tracks = 200, .events = 30, .hugeDeltas = true, .longestData = 8},
    {.tracks = 400, .events = 10, .damaged = true, .startsNearTheEnd = true, .longestData = 8},
};

INSTANTIATE_TEST_SUITE_P(Shapes, MergeOrder, ::testing::ValuesIn(kShapes), [](const auto& info) {
    const Shape& s = info.param;
    return std::to_string(s.tracks) + "x" + std::to_string(s.events) + (s.damaged ? "_damaged" : "") +
           (s.hugeDeltas ? "_wrapping" : "") + (s.sparse ? "_sparse" : "") + (s.oneChannel ? "_one_channel" : "") +
           (s.startsNearTheEnd ? "_wrapping_on_short_deltas" : "") + (s.dense ? "_dense" : "") +
           (s.longestData < 100 ? "_short_data" : "");
});

// A song of many short tracks is read whole, and on more threads its tracks
// are shared out in parts, each read into buckets of its own (parts of a
// quarter of a megabyte at least): the parts' events of a tick must come out
// in the order of their tracks, the meta and system-exclusive events of every
// part with them, in buckets one tick wide and wider, and a time that wraps
// in any part must send the song to the merge of runs as on one thread.
TEST(MergeInParts, ManyShortTracksOnMoreThreadsEqualTheReference) {
    const Shape shapes[] = {
        {.tracks = 13000, .events = 40, .longestData = 8, .dense = true},  // buckets one tick wide
        {.tracks = 13000, .events = 40, .longestData = 8},
        {.tracks = 10000, .events = 40, .sparse = true, .longestData = 8},  // buckets made wide
        {.tracks = 13000, .events = 40, .damaged = true, .longestData = 8},
        {.tracks = 13000, .events = 40, .hugeDeltas = true, .longestData = 8},
    };
    for (const Shape& shape : shapes) {
        const Bytes file = randomFile(7, shape);
        const TrackChunks chunks = findTrackChunks(file);
        std::size_t bytes = 0;
        for (const TrackChunk& chunk : chunks.tracks) bytes += chunk.end - chunk.begin;
        ASSERT_TRUE(merge::readsTracksWhole(chunks.tracks.size(), bytes));
        ASSERT_GE(bytes, std::size_t{2} << 20) << "room for 8 parts";
        Bytes reference, alone;
        const ConversionResult expected = byTheReference(file, reference);
        const std::optional<TrackMerge> one = mergeDirectly(file, {}, alone);
        ASSERT_TRUE(one.has_value());
        for (const unsigned threads : {2u, 3u, 8u}) {
            Bytes parts;
            const std::string where = std::to_string(shape.tracks) + " tracks, " + std::to_string(threads) + " threads";
            ASSERT_EQ(mergeDirectly(file, {threads, 0}, parts), one) << where;
            if (*one == TrackMerge::TimesWrapped) continue;
            ASSERT_EQ(expected, ConversionResult::Converted) << where;
            ASSERT_TRUE(parts == reference) << where;
        }
        if (*one == TrackMerge::TimesWrapped) {
            EXPECT_EQ(mergeWrapped(file), reference);
        }
        Bytes converted;
        EXPECT_EQ(toInt(convertBytes(file, converted).result), toInt(expected));
        EXPECT_TRUE(converted == reference);
    }
}

// The table above is what reaches each way of merging on purpose: a row
// taken away must not leave one to chance.
TEST(MergeShapes, ReachOneTrackAFewManyAndTracksReadWhole) {
    int alone = 0, few = 0, windows = 0, whole = 0;
    for (const Shape& shape : kShapes) {
        if (static_cast<std::size_t>(shape.tracks) < merge::kManySources) {
            ++(shape.tracks == 1 ? alone : few);
            continue;
        }
        const TrackChunks chunks = findTrackChunks(randomFile(1, shape));
        std::size_t bytes = 0;
        for (const TrackChunk& chunk : chunks.tracks) bytes += chunk.end - chunk.begin;
        ++(merge::readsTracksWhole(chunks.tracks.size(), bytes) ? whole : windows);
    }
    EXPECT_GE(alone, 2);
    EXPECT_GE(few, 8);
    EXPECT_GE(windows, 4);
    EXPECT_GE(whole, 4);
}

}  // namespace
}  // namespace sorvane
