#include "engine/track_merger.h"

#include <optional>

#include "engine/loser_tree.h"
#include "engine/source_reader.h"

namespace sorvane {
namespace {

// One line of cache per track: with thousands of tracks, the merge touches a
// different one for nearly every event.
struct alignas(64) Head {
    TrackReader reader;
    Event event;
    std::span<const std::uint8_t> data;
};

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

}  // namespace

TrackMerge mergeTracks(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                       Format0Writer& writer) {
    const std::vector<std::uint8_t> statuses = startingStatuses(file, tracks);
    std::vector<Head> heads;
    heads.reserve(tracks.size());
    std::vector<std::uint64_t> keys(tracks.size(), LoserTree::exhausted);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        heads.push_back({TrackReader(file.subspan(tracks[t].begin, tracks[t].end - tracks[t].begin), statuses[t]),
                         {}, {}});
        Head& h = heads.back();
        if (h.reader.next(h.event, h.data)) keys[t] = LoserTree::key(h.event.time, t);
    }

    LoserTree tree(keys);
    while (tree.winnerKey() != LoserTree::exhausted) {
        const std::size_t t = LoserTree::sourceOf(tree.winnerKey());
        Head& h = heads[t];
        const std::int32_t time = h.event.time;
        Event event = h.event;
        std::span<const std::uint8_t> data = h.data;
        bool live = h.reader.next(h.event, h.data);
        // Further events of the winner at the same time win too: every other
        // track's key is larger. Chords and controller groups skip the replay.
        while (live && h.event.time == time) {
            writer.add(event, data);
            event = h.event;
            data = h.data;
            live = h.reader.next(h.event, h.data);
        }
        if (h.reader.timeWentBack()) return TrackMerge::TimeWentBack;
        tree.replaceWinner(t, live ? LoserTree::key(h.event.time, t) : LoserTree::exhausted);
        // The next winner's line is fetched while the last event is written.
#if defined(__GNUC__) || defined(__clang__)
        if (tree.winnerKey() != LoserTree::exhausted) __builtin_prefetch(&heads[LoserTree::sourceOf(tree.winnerKey())]);
#endif
        writer.add(event, data);
    }
    bool sawEndOfTrack = false;
    std::int32_t endOfTrackTime = 0;
    for (const Head& h : heads) {
        if (h.reader.timeWentBack()) return TrackMerge::TimeWentBack;
        if (h.reader.sawEndOfTrack() && (!sawEndOfTrack || h.reader.endOfTrackTime() > endOfTrackTime)) {
            sawEndOfTrack = true;
            endOfTrackTime = h.reader.endOfTrackTime();
        }
    }
    writer.finish(sawEndOfTrack, endOfTrackTime);
    return TrackMerge::Written;
}

}  // namespace sorvane
