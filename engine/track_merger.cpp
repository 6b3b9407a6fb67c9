#include "engine/track_merger.h"

#include <algorithm>
#include <limits>

#include "engine/loser_tree.h"
#include "engine/source_reader.h"

namespace sorvane {
namespace {

// The reader of one track and its next event, whose data (for the long kinds)
// is given by offset and length in the file.
struct Head {
    TrackReader reader;
    Event event;
};

bool advance(Head& h, std::span<const std::uint8_t> file) {
    std::span<const std::uint8_t> data;
    if (!h.reader.next(h.event, data)) return false;
    h.event.offset = data.empty() ? 0 : static_cast<std::uint32_t>(data.data() - file.data());
    return true;
}

// The running status each track starts with. It carries over from the track
// before, which only matters for a track that has data bytes before a status
// byte of its own; only then are the tracks before it read through to find it.
std::vector<std::uint8_t> startingStatuses(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks) {
    auto chunk = [&](std::size_t t) { return file.subspan(tracks[t].begin, tracks[t].end - tracks[t].begin); };
    std::size_t lastNeeding = 0;
    for (std::size_t t = 1; t < tracks.size(); ++t) {
        TrackReader probe(chunk(t), 0);
        Event event;
        std::span<const std::uint8_t> data;
        while (!probe.hasOwnStatus() && !probe.usedCarriedStatus() && probe.next(event, data)) {
        }
        if (probe.usedCarriedStatus()) lastNeeding = t;
    }
    std::vector<std::uint8_t> statuses(tracks.size(), 0);
    for (std::size_t t = 0; t < lastNeeding; ++t) {
        TrackReader reader(chunk(t), statuses[t]);
        Event event;
        std::span<const std::uint8_t> data;
        while (reader.next(event, data)) {
        }
        statuses[t + 1] = reader.runningStatus();
    }
    return statuses;
}

std::span<const std::uint8_t> dataOf(const Event& e, std::span<const std::uint8_t> file) {
    return file.subspan(e.offset, e.length);
}

// A tournament tree over the tracks picks the next event: cheapest while the
// tracks are few enough for their heads and the tree to stay in the cache.
TrackMerge mergeByTree(std::vector<Head>& heads, const std::vector<std::uint32_t>& live,
                       std::span<const std::uint8_t> file, Format0Writer& writer) {
    std::vector<std::uint64_t> keys(heads.size(), LoserTree::exhausted);
    for (const std::uint32_t t : live) keys[t] = LoserTree::key(heads[t].event.time, t);
    LoserTree tree(keys);
    while (tree.winnerKey() != LoserTree::exhausted) {
        const std::size_t t = LoserTree::sourceOf(tree.winnerKey());
        Head& h = heads[t];
        const std::int32_t time = h.event.time;
        bool more;
        // Further events of the winner at the same time win too: every other
        // track's key is larger. Chords and controller groups skip the replay.
        do {
            writer.add(h.event, dataOf(h.event, file));
            more = advance(h, file);
        } while (more && h.event.time == time);
        if (h.reader.timeWentBack()) return TrackMerge::TimeWentBack;
        tree.replaceWinner(t, more ? LoserTree::key(h.event.time, t) : LoserTree::exhausted);
    }
    return TrackMerge::Written;
}

// With many tracks the song is cut into windows of time instead. Each window
// takes the events that fall in it from every track, track after track (each
// track's events are in time order, so those are the next ones it has), and a
// stable sort by time puts them in the final order: equal times keep track
// order, and within a track the file's order. Every track is read straight
// through, and the cost per event does not grow with the number of tracks.
// The window's length adapts so that it holds some thousands of events.
TrackMerge mergeByWindows(std::vector<Head>& heads, std::vector<std::uint32_t> live,
                          std::span<const std::uint8_t> file, Format0Writer& writer) {
    constexpr std::size_t kFewest = 8192, kMost = 32768;
    constexpr std::int64_t kLongestCounted = 1 << 18;  // longer, sparse windows are sorted by comparison
    std::int64_t span = 1024;
    std::vector<Event> window;
    std::vector<std::uint32_t> order, counts;
    std::int64_t start = std::numeric_limits<std::int64_t>::max();
    for (const std::uint32_t t : live) start = std::min<std::int64_t>(start, heads[t].event.time);

    while (!live.empty()) {
        const std::int64_t end = start + span;
        std::int64_t next = std::numeric_limits<std::int64_t>::max();
        window.clear();
        std::size_t kept = 0;
        for (const std::uint32_t t : live) {
            Head& h = heads[t];
            bool more = true;
            while (h.event.time < end) {
                window.push_back(h.event);
                if (!(more = advance(h, file))) break;
            }
            if (h.reader.timeWentBack()) return TrackMerge::TimeWentBack;
            if (more) {
                next = std::min<std::int64_t>(next, h.event.time);
                live[kept++] = t;
            }
        }
        live.resize(kept);

        const std::size_t n = window.size();
        order.resize(n);
        if (span <= kLongestCounted) {
            counts.assign(static_cast<std::size_t>(span) + 1, 0);
            for (const Event& e : window) ++counts[static_cast<std::size_t>(e.time - start) + 1];
            for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
            for (std::size_t i = 0; i < n; ++i)
                order[counts[static_cast<std::size_t>(window[i].time - start)]++] = static_cast<std::uint32_t>(i);
        } else {
            for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
            std::stable_sort(order.begin(), order.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return window[a].time < window[b].time; });
        }
        for (const std::uint32_t i : order) writer.add(window[i], dataOf(window[i], file));

        if (n < kFewest && span < (std::int64_t{1} << 32))
            span *= 2;
        else if (n > kMost && span > 1)
            span /= 2;
        start = next;
    }
    return TrackMerge::Written;
}

}  // namespace

TrackMerge mergeTracks(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                       Format0Writer& writer) {
    const std::vector<std::uint8_t> statuses = startingStatuses(file, tracks);
    std::vector<Head> heads;
    heads.reserve(tracks.size());
    std::vector<std::uint32_t> live;  // tracks with events left, in track order
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        heads.push_back({TrackReader(file.subspan(tracks[t].begin, tracks[t].end - tracks[t].begin), statuses[t]), {}});
        if (advance(heads.back(), file)) live.push_back(static_cast<std::uint32_t>(t));
    }

    // Measured: the tree is faster up to some dozens of tracks, the windows beyond.
    constexpr std::size_t kManyTracks = 128;
    const TrackMerge merged = tracks.size() < kManyTracks ? mergeByTree(heads, live, file, writer)
                                                          : mergeByWindows(heads, std::move(live), file, writer);
    if (merged == TrackMerge::TimeWentBack) return merged;

    std::optional<std::int32_t> endOfTrack;
    for (const Head& h : heads) {
        if (h.reader.timeWentBack()) return TrackMerge::TimeWentBack;
        keepLatestEndOfTrack(endOfTrack, h.reader);
    }
    writer.finish(endOfTrack);
    return TrackMerge::Written;
}

}  // namespace sorvane
