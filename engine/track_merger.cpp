#include "engine/track_merger.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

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

// Measured: the tree is faster up to some dozens of tracks, the windows beyond.
constexpr std::size_t kManyTracks = 128;

// A tournament tree over the tracks picks the next event: cheapest while the
// tracks are few enough for their heads and the tree to stay in the cache.
// Events at `until` or later are left for whoever merges after.
TrackMerge mergeByTree(std::vector<Head>& heads, const std::vector<std::uint32_t>& live,
                       std::span<const std::uint8_t> file, TrackWriter& writer, std::int64_t until) {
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
        tree.replaceWinner(t, more && h.event.time < until ? LoserTree::key(h.event.time, t) : LoserTree::exhausted);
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
constexpr std::size_t kFewest = 8192, kMost = 32768;
constexpr std::int64_t kLongestCounted = 1 << 18;  // longer, sparse windows are sorted by comparison

struct WindowScratch {
    std::vector<Event> window;
    std::vector<std::uint32_t> order, counts;

    // Room for the usual windows at once, rather than grown step by step.
    void reserve() {
        window.reserve(2 * kMost);
        order.reserve(2 * kMost);
        counts.reserve(kLongestCounted + 1);
    }
};

TrackMerge mergeByWindows(std::vector<Head>& heads, std::vector<std::uint32_t>& live,
                          std::span<const std::uint8_t> file, TrackWriter& writer, std::int64_t until,
                          WindowScratch& scratch) {
    std::int64_t span = 1024;
    std::vector<Event>& window = scratch.window;
    std::vector<std::uint32_t>& order = scratch.order;
    std::vector<std::uint32_t>& counts = scratch.counts;
    std::int64_t start = std::numeric_limits<std::int64_t>::max();
    for (const std::uint32_t t : live) start = std::min<std::int64_t>(start, heads[t].event.time);

    while (!live.empty()) {
        const std::int64_t end = std::min(start + span, until);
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
            if (more && h.event.time < until) {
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

// Some events of a track, each with its time and where the reader stood before
// it, so that a piece of the song can start reading near its own start.
struct TrackIndex {
    std::span<std::int32_t> times;  // into room shared by all tracks
    std::span<TrackReader::Mark> marks;
    std::size_t events = 0;
    std::uint32_t spacing = 0;  // events from one mark to the next
    bool timeWentBack = false;
    std::optional<std::int32_t> endOfTrack;
};

// A piece starts by reading the events of each track from the mark before its
// start, events that are not its own. Marks grow sparser with the track's
// length, so that this stays a small part of a piece's share of the track
// while the index stays small.
std::size_t markSpacing(std::size_t chunkBytes) { return std::clamp<std::size_t>(chunkBytes / 8192, 8, 1024); }
// An event takes two bytes at least, so a track never needs more marks than this.
std::size_t mostMarks(std::size_t chunkBytes) { return chunkBytes / (2 * markSpacing(chunkBytes)) + 1; }

// The marks of all tracks in one block, made once: many small blocks made by
// several threads at once make the allocator grow its heaps under a lock.
struct IndexRoom {
    std::unique_ptr<std::int32_t[]> times;
    std::unique_ptr<TrackReader::Mark[]> marks;
    std::vector<std::size_t> firstOf;  // where each track's marks start

    explicit IndexRoom(const std::vector<TrackChunk>& tracks) {
        firstOf.reserve(tracks.size() + 1);
        std::size_t total = 0;
        for (const TrackChunk& track : tracks) {
            firstOf.push_back(total);
            total += mostMarks(track.end - track.begin);
        }
        firstOf.push_back(total);
        times = std::make_unique_for_overwrite<std::int32_t[]>(total);
        marks = std::make_unique_for_overwrite<TrackReader::Mark[]>(total);
    }
};

TrackIndex indexTrack(std::span<const std::uint8_t> chunk, std::uint8_t runningStatus, IndexRoom& room,
                      std::size_t track) {
    TrackIndex index;
    TrackReader reader(chunk, runningStatus);
    Event event;
    std::span<const std::uint8_t> data;
    const std::size_t spacing = markSpacing(chunk.size());
    std::int32_t* const times = room.times.get() + room.firstOf[track];
    TrackReader::Mark* const marks = room.marks.get() + room.firstOf[track];
    const std::size_t most = room.firstOf[track + 1] - room.firstOf[track];
    std::size_t made = 0;
    for (std::size_t sinceMark = spacing;; ++index.events, ++sinceMark) {
        if (sinceMark < spacing || made == most) {
            if (!reader.next(event, data)) break;
            continue;
        }
        const TrackReader::Mark mark = reader.mark();
        if (!reader.next(event, data)) break;
        times[made] = event.time;
        marks[made++] = mark;
        sinceMark = 0;
    }
    index.spacing = static_cast<std::uint32_t>(spacing);
    index.times = {times, made};
    index.marks = {marks, made};
    index.timeWentBack = reader.timeWentBack();
    index.endOfTrack = reader.endOfTrack();
    return index;
}

// Where the song is cut: times such that the pieces between hold about equal
// numbers of events, from a sample of the marks. The first cut is before every
// time, the last after; events at a cut go to the piece after it.
std::vector<std::int64_t> cutsFor(const std::vector<TrackIndex>& indexes, std::size_t pieces) {
    std::size_t marked = 0;
    for (const TrackIndex& index : indexes) marked += index.times.size();
    const std::size_t step = std::max<std::size_t>(1, marked / (64 * pieces));
    // Every step-th mark of all tracks in a row: tracks that advance alike would
    // give clustered times if each were sampled from its own first mark. A mark
    // stands for the events up to the next one, more of them in a longer track.
    std::vector<std::uint64_t> sample;  // time (made unsigned, in order) above, events stood for below
    std::uint64_t total = 0;
    std::size_t i = 0;
    for (const TrackIndex& index : indexes) {
        const std::uint64_t weight = std::uint64_t{step} * index.spacing;
        for (; i < index.times.size(); i += step) {
            sample.push_back((std::uint64_t{static_cast<std::uint32_t>(index.times[i]) ^ 0x80000000u} << 32) | weight);
            total += weight;
        }
        i -= index.times.size();
    }
    std::sort(sample.begin(), sample.end());

    std::vector<std::int64_t> cuts = {std::numeric_limits<std::int64_t>::min()};
    std::uint64_t before = 0;  // events stood for by the sample so far
    std::size_t k = 1;
    for (const std::uint64_t entry : sample) {
        const auto time = static_cast<std::int32_t>(static_cast<std::uint32_t>(entry >> 32) ^ 0x80000000u);
        for (; k < pieces && before * pieces >= k * total; ++k)
            if (time > cuts.back()) cuts.push_back(time);
        before += entry & 0xFFFFFFFFu;
    }
    cuts.push_back(std::numeric_limits<std::int64_t>::max());
    return cuts;
}

// One piece of the song, [from, until), merged into memory as it would come out
// of one merge of the whole song.
struct Piece {
    std::optional<ByteSink> out;
    TrackWriter::Before after;
    TrackMerge merged = TrackMerge::Written;
};

// What a thread merges its pieces with, made before it starts: the threads
// themselves then allocate nothing, for many threads growing the allocator's
// heaps at once wait for each other.
struct PieceScratch {
    std::vector<Head> heads;
    std::vector<std::uint32_t> live;
    WindowScratch windows;

    explicit PieceScratch(std::size_t tracks) {
        heads.reserve(tracks);
        live.reserve(tracks);
        if (tracks >= kManyTracks) windows.reserve();
    }
};

// The first mark at or after `time`.
std::size_t markAt(const TrackIndex& index, std::int64_t time) {
    const auto at = std::lower_bound(index.times.begin(), index.times.end(), time,
                                     [](std::int32_t t, std::int64_t limit) { return t < limit; });
    return static_cast<std::size_t>(at - index.times.begin());
}

// The mark a piece starts reading a track from: the last one before the piece.
std::size_t startMark(const TrackIndex& index, std::int64_t from) {
    const std::size_t first = markAt(index, from);
    return first == 0 ? 0 : first - 1;
}

// Room enough for what a piece writes. An event comes out at most one byte
// longer than it went in (a status byte where the source had running status;
// its delta is never longer), and it went in with two bytes at least.
std::size_t roomFor(const std::vector<TrackIndex>& indexes, std::int64_t from, std::int64_t until) {
    std::size_t sourceBytes = 0;
    for (const TrackIndex& index : indexes) {
        if (index.marks.empty()) continue;
        const std::size_t last = markAt(index, until);
        sourceBytes += index.marks[startMark(index, from)].left - (last == index.marks.size() ? 0 : index.marks[last].left);
    }
    return sourceBytes + sourceBytes / 2 + 64;
}

void mergePiece(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                const std::vector<std::uint8_t>& statuses, const std::vector<TrackIndex>& indexes,
                std::int64_t from, std::int64_t until, Piece& piece, PieceScratch& scratch) {
    std::vector<Head>& heads = scratch.heads;
    std::vector<std::uint32_t>& live = scratch.live;
    heads.clear();
    live.clear();
    // The last event before the piece, over all tracks: the latest time, the
    // last track among equal times. The writer goes on from there.
    std::int64_t lastTime = -1;
    int lastStatus = -1;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const auto chunk = file.subspan(tracks[t].begin, tracks[t].end - tracks[t].begin);
        const TrackIndex& index = indexes[t];
        if (index.events == 0) {
            heads.push_back({TrackReader(chunk, statuses[t]), {}});
            continue;
        }
        // From the last mark before the piece, read on to its first event.
        heads.push_back({TrackReader(chunk, index.marks[startMark(index, from)]), {}});
        Head& h = heads.back();
        bool more;
        while ((more = advance(h, file)) && h.event.time < from) {
            if (h.event.time >= lastTime) {
                lastTime = h.event.time;
                const bool channel = h.event.kind == EventKind::ShortMessage || h.event.kind == EventKind::LongMessage;
                lastStatus = channel ? h.event.status : -1;
            }
        }
        if (more && h.event.time < until) live.push_back(static_cast<std::uint32_t>(t));
    }

    TrackWriter writer(*piece.out, lastTime < 0 ? TrackWriter::Before{}
                                                : TrackWriter::Before{static_cast<std::int32_t>(lastTime), lastStatus});
    piece.merged = tracks.size() < kManyTracks ? mergeByTree(heads, live, file, writer, until)
                                               : mergeByWindows(heads, live, file, writer, until, scratch.windows);
    piece.after = writer.state();
}

// What the threads of one merge share: the first failure of any of them.
class Failure {
public:
    void keep() noexcept {
        const std::lock_guard lock(mutex_);
        if (!first_) first_ = std::current_exception();
        failed_ = true;
    }
    bool happened() const noexcept { return failed_; }
    void rethrow() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr first_;
    std::atomic<bool> failed_{false};
};

// Writes the merged pieces in order, as soon as each one and all before it are
// done, so that writing overlaps merging and a piece's memory goes early. One
// thread writes at a time; the others only leave their piece for it.
class InOrder {
public:
    InOrder(std::vector<Piece>& pieces, Format0Writer& writer) : pieces_(pieces), writer_(writer), done_(pieces.size()) {}

    void finished(std::size_t k) {
        {
            const std::lock_guard lock(mutex_);
            done_[k] = true;
            if (writing_) return;
            writing_ = true;
        }
        for (;;) {
            std::size_t k = 0;
            {
                const std::lock_guard lock(mutex_);
                if (written_ == pieces_.size() || !done_[written_]) {
                    writing_ = false;
                    return;
                }
                k = written_;
            }
            Piece& piece = pieces_[k];
            if (piece.merged == TrackMerge::Written) writer_.addWritten(piece.out->bytes(), piece.after);
            piece.out.reset();
            const std::lock_guard lock(mutex_);
            ++written_;
        }
    }

    bool allWritten() const noexcept { return written_ == pieces_.size(); }

private:
    std::vector<Piece>& pieces_;
    Format0Writer& writer_;
    std::mutex mutex_;
    std::vector<bool> done_;
    std::size_t written_ = 0;
    bool writing_ = false;
};

// The song cut into pieces of time, merged side by side, then written in
// order. Empty when the song is not worth cutting.
//
// The threads first index the tracks, a track to a thread; then this thread
// plans the pieces and makes room for them, while the others wait; then they
// all take the pieces in order.
std::optional<TrackMerge> mergeInPieces(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                                        const std::vector<std::uint8_t>& statuses, Format0Writer& writer,
                                        MergeSharing sharing) {
    const unsigned threads = std::max(1u, sharing.threads);
    std::vector<TrackIndex> indexes(tracks.size());
    IndexRoom room(tracks);
    std::vector<PieceScratch> scratch;
    scratch.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) scratch.emplace_back(tracks.size());
    std::vector<std::int64_t> cuts;
    std::vector<Piece> pieces;
    std::optional<InOrder> output;
    std::optional<TrackMerge> outcome;
    Failure failure;

    const auto plan = [&] {
        std::size_t events = 0, liveTracks = 0;
        for (const TrackIndex& index : indexes) {
            // Only one merge of the whole song orders wrapped times as promised.
            if (index.timeWentBack) {
                outcome = TrackMerge::TimeWentBack;
                return;
            }
            events += index.events;
            liveTracks += index.events > 0;
        }
        // A piece starts by reading some events of every track that are not
        // its own; it pays off when it has many more of its own.
        constexpr std::size_t kOwnPerTrack = 128;
        const std::size_t wanted =
            sharing.pieces > 0 ? sharing.pieces
                               : std::clamp<std::size_t>(events / (std::max<std::size_t>(liveTracks, 1) * kOwnPerTrack),
                                                         1, std::size_t{4} * threads);
        if (wanted < 2) return;
        cuts = cutsFor(indexes, wanted);
        pieces = std::vector<Piece>(cuts.size() - 1);
        for (std::size_t k = 0; k < pieces.size(); ++k)
            pieces[k].out.emplace().reserve(roomFor(indexes, cuts[k], cuts[k + 1]));
        output.emplace(pieces, writer);
        outcome = TrackMerge::Written;
    };

    std::atomic<std::size_t> nextTrack{0}, nextPiece{0};
    std::barrier together(static_cast<std::ptrdiff_t>(threads));
    const auto work = [&](unsigned self) noexcept {
        for (std::size_t t; !failure.happened() && (t = nextTrack.fetch_add(1)) < tracks.size();) {
            try {
                indexes[t] = indexTrack(file.subspan(tracks[t].begin, tracks[t].end - tracks[t].begin), statuses[t],
                                        room, t);
            } catch (...) {
                failure.keep();
            }
        }
        together.arrive_and_wait();  // every track indexed
        if (self == 0) {
            try {
                if (!failure.happened()) plan();
            } catch (...) {
                failure.keep();
            }
        }
        together.arrive_and_wait();  // planned
        if (outcome != TrackMerge::Written) return;
        for (std::size_t k; !failure.happened() && (k = nextPiece.fetch_add(1)) < pieces.size();) {
            try {
                mergePiece(file, tracks, statuses, indexes, cuts[k], cuts[k + 1], pieces[k], scratch[self]);
                output->finished(k);
            } catch (...) {
                failure.keep();
            }
        }
    };
    {
        std::vector<std::jthread> crew;
        unsigned started = 1;
        try {
            crew.reserve(threads - 1);
            for (; started < threads; ++started) crew.emplace_back(work, started);
        } catch (...) {
        }
        // The threads that did not start arrive nowhere: the others must not wait for them.
        for (unsigned missing = started; missing < threads; ++missing) together.arrive_and_drop();
        work(0);
    }
    failure.rethrow();
    if (outcome != TrackMerge::Written) return outcome;
    for (const Piece& piece : pieces)
        if (piece.merged != TrackMerge::Written) return piece.merged;
    if (!output->allWritten()) throw std::logic_error("a merged piece was not written");

    std::optional<std::int32_t> endOfTrack;
    for (const TrackIndex& index : indexes) keepLatestEndOfTrack(endOfTrack, index.endOfTrack);
    writer.finish(endOfTrack);
    return TrackMerge::Written;
}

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

}  // namespace

MergeSharing sharingFor(std::size_t fileSize, unsigned threads) noexcept {
    // Below this, starting the threads costs about what they save.
    constexpr std::size_t kSharedFrom = 1 << 20;
    // Beyond this, more threads mostly wait for the memory.
    constexpr unsigned kMostThreads = 16;
    if (threads == 0) threads = std::thread::hardware_concurrency();
    if (fileSize < kSharedFrom || threads < 2) return {};
    return {std::min(threads, kMostThreads), 0};
}

TrackMerge mergeTracks(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                       Format0Writer& writer, MergeSharing sharing) {
    const std::vector<std::uint8_t> statuses = startingStatuses(file, tracks);
    if (sharing.pieces > 1 || (sharing.threads > 1 && !mostlyOneTrack(tracks)))
        if (const auto merged = mergeInPieces(file, tracks, statuses, writer, sharing)) return *merged;

    std::vector<Head> heads;
    heads.reserve(tracks.size());
    std::vector<std::uint32_t> live;  // tracks with events left, in track order
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        heads.push_back({TrackReader(file.subspan(tracks[t].begin, tracks[t].end - tracks[t].begin), statuses[t]), {}});
        if (advance(heads.back(), file)) live.push_back(static_cast<std::uint32_t>(t));
    }

    constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();
    WindowScratch scratch;
    const TrackMerge merged = tracks.size() < kManyTracks ? mergeByTree(heads, live, file, writer, kNoEnd)
                                                          : mergeByWindows(heads, live, file, writer, kNoEnd, scratch);
    if (merged == TrackMerge::TimeWentBack) return merged;

    std::optional<std::int32_t> endOfTrack;
    for (const Head& h : heads) {
        if (h.reader.timeWentBack()) return TrackMerge::TimeWentBack;
        keepLatestEndOfTrack(endOfTrack, h.reader.endOfTrack());
    }
    writer.finish(endOfTrack);
    return TrackMerge::Written;
}

}  // namespace sorvane
