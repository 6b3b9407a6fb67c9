#include "engine/merge/track_merger.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "engine/merge/merge_core.h"
#include "engine/merge/merge_in_pieces.h"

namespace sorvane {
namespace {

using merge::Input;

constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();

// A merge in pieces indexes every track first, and its pieces start apart and
// are held in memory: about three quarters more work than one merge straight
// through. Two threads then finish no sooner than one (the second writes the
// output instead); three do.
constexpr unsigned kFewestThreadsForPieces = 3;

// Indexing a track takes about as long as merging it, and one thread indexes
// it: when one track holds most of the song, sharing gains nothing.
bool mostlyOneTrack(const std::vector<TrackChunk>& tracks) {
    std::size_t total = 0, longest = 0;
    for (const TrackChunk& track : tracks) {
        total += track.end - track.begin;
        longest = std::max(longest, track.end - track.begin);
    }
    return longest > total / 2;
}

// Merges the sources from their first events to the end, and ends the track
// where the longest source said it ends.
TrackMerge mergeWhole(std::vector<Input>& sources, std::span<const std::uint8_t> file, Format0Writer& writer,
                  bool stopOnWrap) {
    std::vector<std::uint32_t> live;  // sources with events left, in source order
    live.reserve(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s)
        if (merge::advance(sources[s])) live.push_back(static_cast<std::uint32_t>(s));
    merge::WindowScratch scratch;
    if (merge::mergeSources(sources, live, file, writer, kNoEnd, scratch, stopOnWrap) == TrackMerge::TimesWrapped)
        return TrackMerge::TimesWrapped;

    std::optional<std::int32_t> endOfTrack;
    for (const Input& source : sources) {
        if (stopOnWrap && source.reader.timeWentBack()) return TrackMerge::TimesWrapped;
        keepLatestEndOfTrack(endOfTrack, source.reader.endOfTrack());
    }
    writer.finish(endOfTrack);
    return TrackMerge::Written;
}

// Adds the runs of one track to `sources`: a new run starts before every event
// whose time is below the time of the event before it.
void addRunsOf(std::span<const std::uint8_t> file, TrackChunk chunk, std::uint8_t runningStatus,
               std::vector<Input>& sources, TrackMetaLog* log) {
    TrackReader reader(file, chunk, runningStatus);
    reader.logMetaInto(log);
    TrackReader::Mark start = reader.mark();
    Event event;
    std::optional<std::int32_t> last;
    for (;;) {
        const TrackReader::Mark before = reader.mark();
        if (!reader.next(event)) break;
        if (last && event.time < *last) {
            // This run ends where the event that goes back in time begins.
            sources.push_back({TrackReader(file, {chunk.begin, before.at}, start), {}});
            start = before;
        }
        last = event.time;
    }
    sources.push_back({TrackReader(file, chunk, start), {}});
}

// A fresh log for each track, or none.
TrackMetaLog* freshLog(SongMetaLog* log, std::size_t track, std::size_t tracks) {
    if (!log) return nullptr;
    if (track == 0) log->resize(tracks);
    (*log)[track].clear();
    return &(*log)[track];
}

// Every piece starts with a visit to every track: with tracks this short
// (65,535 of 32 events, 130 bytes each) that is most of a piece's work, and
// one merge straight through was the fastest at every number of threads.
// Such a song, read whole, is shared out by its tracks instead (mergeTracksReadWhole).
constexpr std::size_t kShortestSharedTrack = 512;

bool hasShortTracks(std::size_t bytes, std::size_t tracks) noexcept {
    return tracks > 0 && bytes / tracks < kShortestSharedTrack;
}

// A part of a song read whole: tracks [begin, end) into buckets of their own.
struct WholePart {
    std::size_t begin = 0, end = 0, bytes = 0;
    std::optional<merge::TimeBuckets> buckets;
    std::optional<std::int32_t> endOfTrack;
    bool wrapped = false;
    std::exception_ptr failed;
};

// Each track of the part read once, whole, into the part's buckets of time.
template <typename LogOf>
void readPart(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
              const std::vector<std::uint8_t>& statuses, WholePart& part, const LogOf& logOf) {
    merge::TimeBuckets& buckets = part.buckets.emplace(part.bytes);
    Event event;
    for (std::size_t t = part.begin; t < part.end; ++t) {
        // A track's log is first touched by its first meta event, a miss in
        // the cache with tens of thousands of logs: asked for some tracks ahead.
        constexpr std::size_t kLogAhead = 8;
        if (t + kLogAhead < part.end)
            if (const TrackMetaLog* const ahead = logOf(t + kLogAhead)) {
                __builtin_prefetch(ahead, 1);
                __builtin_prefetch(reinterpret_cast<const char*>(ahead + 1) - 1, 1);
            }
        TrackReader reader(file, tracks[t], statuses[t]);
        reader.logMetaInto(logOf(t));
        for (;;) {
            buckets.addChannelWords(reader);
            const bool more = reader.next(event);
            // Times start at 0 and only grow until one goes back: none is
            // negative before. The end of the track counts too.
            if (reader.timeWentBack()) {
                part.wrapped = true;
                return;
            }
            if (!more) break;
            buckets.add(event);
        }
        keepLatestEndOfTrack(part.endOfTrack, reader.endOfTrack());
    }
}

// Each track read once, whole, into buckets of time, then all written in
// order. With more threads the tracks are shared out in parts of about equal
// bytes, each read into buckets of its own side by side; the calling thread
// then writes them all, the parts' events of a tick in the order of the parts,
// which is the order of their tracks.
template <typename LogOf>
TrackMerge mergeTracksReadWhole(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                                const std::vector<std::uint8_t>& statuses, std::size_t trackBytes,
                                Format0Writer& writer, const LogOf& logOf, unsigned threads) {
    // A part smaller than this gains less than its thread costs to start.
    constexpr std::size_t kFewestBytesInAPart = 256 << 10;
    const std::size_t count = std::clamp<std::size_t>(trackBytes / kFewestBytesInAPart, 1, std::max(1u, threads));
    std::vector<WholePart> parts(count);
    std::size_t t = 0, bytes = 0;
    for (std::size_t p = 0; p < count; ++p) {
        WholePart& part = parts[p];
        part.begin = t;
        // Up to the track whose end passes the part's share of the bytes; the last part takes the rest.
        const std::size_t until = trackBytes / count * (p + 1);
        for (; t < tracks.size() && (bytes < until || p + 1 == count); ++t) {
            const std::size_t length = tracks[t].end - tracks[t].begin;
            bytes += length;
            part.bytes += length;
        }
        part.end = t;
    }
    const auto read = [&](WholePart& part) {
        try {
            readPart(file, tracks, statuses, part, logOf);
        } catch (...) {
            part.failed = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        std::size_t started = 1;
        try {
            helpers.reserve(count - 1);
            for (; started < count; ++started) helpers.emplace_back(read, std::ref(parts[started]));
        } catch (...) {
        }
        read(parts[0]);
        // Those no thread took, here.
        for (std::size_t p = started; p < count; ++p) read(parts[p]);
    }
    std::optional<std::int32_t> endOfTrack;
    std::vector<merge::TimeBuckets*> filled;
    for (WholePart& part : parts) {
        if (part.failed) std::rethrow_exception(part.failed);
        if (part.wrapped) return TrackMerge::TimesWrapped;
        keepLatestEndOfTrack(endOfTrack, part.endOfTrack);
        filled.push_back(&*part.buckets);
    }
    merge::TimeBuckets::writeInOrder(filled, writer, file);
    writer.finish(endOfTrack);
    return TrackMerge::Written;
}

}  // namespace

std::uint64_t mergeWorkingBytes(std::uint64_t fileSize) noexcept {
    // The tracks' bytes are at most the file's.
    return merge::bytesSortedWhole(fileSize);
}

MergeSharing sharingFor(std::size_t fileSize, unsigned threads, std::size_t tracks) noexcept {
    // Below this, starting the threads costs about what they save.
    constexpr std::size_t kSharedFrom = 1 << 20;
    // Beyond this, more threads mostly wait for the memory, and every thread
    // has pieces (the slowest decides): 16 tracks of 250k events took within
    // a few percent as long on 8 threads as on 12 or 15 on a machine of 15
    // cores with little else to do, and 28% less time than on 15 while other
    // work kept ten of the cores busy. Every piece also visits every track at its start: for a file
    // merged by windows (2,000 and 10,000 tracks) 8 threads were as fast as
    // any number, and 12 or 15 threads 10-20% slower than 8.
    constexpr unsigned kMostThreads = 8;
    if (threads == 0) threads = std::thread::hardware_concurrency();
    if (fileSize < kSharedFrom || threads < 2) return {};
    // Short tracks are shared out only when read whole (in parts of tracks).
    if (hasShortTracks(fileSize, tracks) && !merge::readsTracksWhole(tracks, fileSize)) return {};
    return {std::min(threads, kMostThreads), 0};
}

TrackMerge mergeTracks(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                       Format0Writer& writer, MergeSharing sharing, SongMetaLog* log) {
    const std::vector<std::uint8_t> statuses = startingStatuses(file, tracks);
    if (log) log->assign(tracks.size(), {});
    std::size_t trackBytes = 0;
    for (const TrackChunk& track : tracks) trackBytes += track.end - track.begin;
    const bool readWhole = merge::readsTracksWhole(tracks.size(), trackBytes);
    // Tracks this short, read whole, are shared out in parts of tracks rather than pieces of time.
    const bool inParts = readWhole && hasShortTracks(trackBytes, tracks.size());
    if (sharing.pieces > 1 || (!inParts && sharing.threads >= kFewestThreadsForPieces && !mostlyOneTrack(tracks))) {
        if (const auto merged = mergeInPieces(file, tracks, statuses, writer, sharing.threads, sharing.pieces, log))
            return *merged;
        if (log) log->assign(tracks.size(), {});
    }
    // From here on every track's log is fresh: with tens of thousands of
    // tracks, clearing each again would be another pass over them all.
    const auto logOf = [log](std::size_t t) { return log ? &(*log)[t] : nullptr; };

    if (readWhole)
        return mergeTracksReadWhole(file, tracks, statuses, trackBytes, writer, logOf, inParts ? sharing.threads : 1);

    std::vector<Input> sources;
    sources.reserve(tracks.size());
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        sources.push_back({TrackReader(file, tracks[t], statuses[t]), {}});
        sources.back().reader.logMetaInto(logOf(t));
    }
    return mergeWhole(sources, file, writer, true);
}

void mergeWrappedTracks(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                        Format0Writer& writer, SongMetaLog* log) {
    const std::vector<std::uint8_t> statuses = startingStatuses(file, tracks);
    std::vector<Input> sources;
    sources.reserve(tracks.size());
    for (std::size_t t = 0; t < tracks.size(); ++t)
        addRunsOf(file, tracks[t], statuses[t], sources, freshLog(log, t, tracks.size()));
    mergeWhole(sources, file, writer, false);
}

}  // namespace sorvane
