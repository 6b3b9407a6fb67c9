#include "engine/merge/merge_in_pieces.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/merge/thread_barrier.h"
#include "engine/smf/large_buffer.h"

namespace sorvane {
namespace {

using merge::Input;

// Some events of a track, each with its time and where the reader stood before
// it, so that a piece of the song can start reading near its own start.
struct TrackIndex {
    std::span<std::int32_t> times;  // into storage shared by all tracks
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
std::size_t bytesOf(const TrackChunk& chunk) { return chunk.end - chunk.begin; }

// The marks of all tracks in one block, made once: many small blocks made by
// several threads at once make the allocator grow its heaps under a lock. The
// block has room for an event every two bytes, and real events are longer:
// 2,000 tracks of 2,000 events fill about half of each track's room, which
// touched nearly every 4 KB page of 15 MB, 3,700 page faults on 8 threads at
// once; as a large buffer (in huge pages where the system has them) it is a
// few.
struct MarkStorage {
    LargeBuffer timeBytes, markBytes;
    std::int32_t* times;
    TrackReader::Mark* marks;
    std::vector<std::size_t> firstOf;  // where each track's marks start

    explicit MarkStorage(const std::vector<TrackChunk>& tracks) {
        firstOf.reserve(tracks.size() + 1);
        std::size_t total = 0;
        for (const TrackChunk& track : tracks) {
            firstOf.push_back(total);
            total += mostMarks(bytesOf(track));
        }
        firstOf.push_back(total);
        timeBytes = allocateLargeBuffer(total * sizeof(std::int32_t));
        markBytes = allocateLargeBuffer(total * sizeof(TrackReader::Mark));
        // Both are plain values: the memory holds them as it is.
        times = reinterpret_cast<std::int32_t*>(timeBytes.get());
        marks = reinterpret_cast<TrackReader::Mark*>(markBytes.get());
    }
};

TrackIndex indexTrack(std::span<const std::uint8_t> file, TrackChunk chunk, std::uint8_t runningStatus,
                      MarkStorage& storage, std::size_t track, TrackMetaLog* log) {
    TrackIndex index;
    TrackReader reader(file, chunk, runningStatus);
    reader.logMetaInto(log);
    const std::size_t spacing = markSpacing(bytesOf(chunk));
    std::int32_t* const times = storage.times + storage.firstOf[track];
    TrackReader::Mark* const marks = storage.marks + storage.firstOf[track];
    const std::size_t most = storage.firstOf[track + 1] - storage.firstOf[track];
    std::size_t made = 0;
    for (Event event;;) {
        const TrackReader::Mark mark = reader.mark();
        if (!reader.next(event)) break;
        ++index.events;
        if (made < most) {
            times[made] = event.time;
            marks[made++] = mark;
        }
        // Between marks only the count of the events matters.
        const std::size_t passed = reader.pass(spacing - 1);
        index.events += passed;
        if (passed < spacing - 1) break;  // the track ended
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
    std::vector<std::pair<std::int32_t, std::uint32_t>> sample;  // times and the events stood for, sorted by time
    std::uint64_t total = 0;
    std::size_t i = 0;
    for (const TrackIndex& index : indexes) {
        const std::uint64_t weight = std::uint64_t{step} * index.spacing;
        for (; i < index.times.size(); i += step) {
            sample.emplace_back(index.times[i], static_cast<std::uint32_t>(weight));
            total += weight;
        }
        i -= index.times.size();
    }
    std::sort(sample.begin(), sample.end());

    std::vector<std::int64_t> cuts = {std::numeric_limits<std::int64_t>::min()};
    std::uint64_t before = 0;  // events stood for by the sample so far
    std::size_t k = 1;
    for (const auto& [time, stoodFor] : sample) {
        for (; k < pieces && before * pieces >= k * total; ++k)
            if (time > cuts.back()) cuts.push_back(time);
        before += stoodFor;
    }
    cuts.push_back(std::numeric_limits<std::int64_t>::max());
    return cuts;
}

// One piece of the song, [from, until), merged into memory as it would come out
// of one merge of the whole song.
struct Piece {
    std::optional<ByteSink> out;
    TrackWriter::State after;
    TrackMerge merged = TrackMerge::Written;
};

// What a thread merges its pieces with, made before it starts: the threads
// themselves then allocate nothing, for many threads growing the allocator's
// heaps at once wait for each other.
struct PieceScratch {
    std::vector<Input> sources;
    std::vector<std::uint32_t> live;
    merge::WindowScratch windows;

    explicit PieceScratch(std::size_t tracks) {
        sources.reserve(tracks);
        live.reserve(tracks);
        windows.reserve();  // every piece may go by windows
    }
};

// The first mark at or after `time`.
std::size_t markAt(const TrackIndex& index, std::int64_t time) {
    const auto at = std::lower_bound(index.times.begin(), index.times.end(), time,
                                     [](std::int32_t t, std::int64_t limit) { return t < limit; });
    return static_cast<std::size_t>(at - index.times.begin());
}

// The same, given a mark `first` that is not after it: a piece spans a few of
// a track's marks, so the search runs ahead from there in doubling steps
// rather than over the whole track (three searches of every track for every
// piece took 7% of the time on 2,000 tracks).
std::size_t markAt(const TrackIndex& index, std::size_t first, std::int64_t time) {
    const std::size_t n = index.times.size();
    std::size_t lo = first, step = 1;
    while (lo + step < n && index.times[lo + step] < time) {
        lo += step;
        step *= 2;
    }
    const auto at = std::lower_bound(index.times.begin() + lo, index.times.begin() + std::min(lo + step, n), time,
                                     [](std::int32_t t, std::int64_t limit) { return t < limit; });
    return static_cast<std::size_t>(at - index.times.begin());
}

// Where a piece [from, until) reads a track: from the last mark before the
// piece, up to the first mark at or after its end (or the track's end), and
// the room its events take in the output at most. An event comes out at most
// one byte longer than it went in (a status byte where the source had running
// status; its delta is never longer); mark i stands before event i * spacing.
struct PieceSpan {
    std::size_t startMark;
    std::size_t outputBytes;
};

PieceSpan spanOf(const TrackIndex& index, const TrackChunk& track, std::int64_t from, std::int64_t until) {
    const std::size_t first = markAt(index, from);
    const std::size_t start = first == 0 ? 0 : first - 1;
    const std::size_t last = markAt(index, first, until);
    const bool toTheEnd = last == index.marks.size();
    const std::size_t end = toTheEnd ? track.end : index.marks[last].at;
    const std::size_t events = (toTheEnd ? index.events : last * index.spacing) - start * index.spacing;
    return {start, end - index.marks[start].at + events};
}

// The first failure of any of the threads of one merge.
class FirstFailure {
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
class InOrderWriter {
public:
    InOrderWriter(std::vector<Piece>& pieces, Format0Writer& writer)
        : pieces_(pieces), writer_(writer), done_(pieces.size()) {}

    void finished(std::size_t k) {
        {
            const std::lock_guard lock(mutex_);
            done_[k] = true;
            if (writing_) return;
            writing_ = true;
        }
        while (const std::optional<std::size_t> next = nextToWrite()) {
            Piece& piece = pieces_[*next];
            if (piece.merged == TrackMerge::Written) writer_.addWritten(piece.out->bytes(), piece.after);
            piece.out.reset();
            const std::lock_guard lock(mutex_);
            ++written_;
        }
    }

    bool allWritten() const noexcept { return written_ == pieces_.size(); }

private:
    // The next piece to write, if it is done; none ends this thread's writing.
    std::optional<std::size_t> nextToWrite() {
        const std::lock_guard lock(mutex_);
        if (written_ == pieces_.size() || !done_[written_]) {
            writing_ = false;
            return std::nullopt;
        }
        return written_;
    }

    std::vector<Piece>& pieces_;
    Format0Writer& writer_;
    std::mutex mutex_;
    std::vector<bool> done_;
    std::size_t written_ = 0;
    bool writing_ = false;
};

// One merge in pieces. The threads first index the tracks, a track to a
// thread; then thread 0 plans the pieces, while the others wait; then they
// all take the pieces in order.
class PieceMerge {
public:
    PieceMerge(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
               const std::vector<std::uint8_t>& statuses, Format0Writer& writer, unsigned threads, unsigned pieces,
               SongMetaLog* log)
        : file_(file), tracks_(tracks), statuses_(statuses), writer_(writer), log_(log), threads_(std::max(1u, threads)),
          wantedPieces_(pieces), indexes_(tracks.size()), storage_(tracks), barrier_(threads_) {
        scratch_.reserve(threads_);
        for (unsigned t = 0; t < threads_; ++t) scratch_.emplace_back(tracks.size());
    }

    std::optional<TrackMerge> run();

private:
    void work(unsigned self) noexcept;
    void plan();
    void mergePiece(std::size_t k, PieceScratch& scratch);

    std::span<const std::uint8_t> file_;
    const std::vector<TrackChunk>& tracks_;
    const std::vector<std::uint8_t>& statuses_;
    Format0Writer& writer_;
    SongMetaLog* log_;
    const unsigned threads_;
    const unsigned wantedPieces_;
    std::vector<TrackIndex> indexes_;
    MarkStorage storage_;
    std::vector<PieceScratch> scratch_;
    std::vector<std::int64_t> cuts_;
    // Declared before pieces_, whose outputs may lie in it.
    LargeBuffer outputRoom_;
    std::size_t outputRoomSize_ = 0;
    std::atomic<std::size_t> outputRoomTaken_{0};
    std::vector<Piece> pieces_;
    std::optional<InOrderWriter> output_;
    std::optional<TrackMerge> outcome_;
    FirstFailure failure_;
    std::atomic<std::size_t> nextTrack_{0}, nextPiece_{0};
    ThreadBarrier barrier_;
};

void PieceMerge::plan() {
    std::size_t events = 0, liveTracks = 0;
    for (const TrackIndex& index : indexes_) {
        if (index.timeWentBack) {
            outcome_ = TrackMerge::TimesWrapped;
            return;
        }
        events += index.events;
        liveTracks += index.events > 0;
    }
    // A piece starts by reading some events of every track that are not its
    // own; it pays off when it has many more of its own. Fewer pieces than
    // threads leave threads idle: one for each thread while every track still
    // has a quarter as many of its own (10,000 tracks of 400 events had 3
    // pieces on 8 threads, and took about a sixth longer than in 8).
    constexpr std::size_t kOwnPerTrack = 128;
    const std::size_t ownPerThread = events / (std::max<std::size_t>(liveTracks, 1) * threads_);
    const std::size_t wanted =
        wantedPieces_ > 0 ? wantedPieces_
                          : std::clamp<std::size_t>(events / (std::max<std::size_t>(liveTracks, 1) * kOwnPerTrack),
                                                    ownPerThread >= kOwnPerTrack / 4 ? threads_ : 1,
                                                    std::size_t{4} * threads_);
    if (wanted < 2) return;
    // Pieces of about equal size, as many for each thread: 15 pieces on 8
    // threads of 2,000 tracks left one thread with 3 while the others had 1 or 2.
    const std::size_t balanced = wantedPieces_ > 0 || wanted <= threads_
                                     ? wanted
                                     : std::min<std::size_t>((wanted + threads_ - 1) / threads_ * threads_, 4 * threads_);
    cuts_ = cutsFor(indexes_, balanced);
    // Each piece's output is reserved by the thread that merges it: reserved
    // here, one after another, they kept the other threads of a song of 2,000
    // tracks waiting 5 ms (of 40). They take their room from one block, in
    // huge pages where the system has them: on their own, each under 2 MB, a
    // song of 15 MB took 4,000 page faults, 8 threads at once. The block is
    // seldom too small (a piece reads some events before its start, and
    // reserves a byte more than it reads for each event, at most half as much
    // again); a piece that finds no room left takes a buffer of its own.
    std::size_t trackBytes = 0;
    for (const TrackChunk& track : tracks_) trackBytes += bytesOf(track);
    pieces_ = std::vector<Piece>(cuts_.size() - 1);
    outputRoomSize_ = 2 * trackBytes + 64 * pieces_.size();
    outputRoom_ = allocateLargeBuffer(outputRoomSize_);
    output_.emplace(pieces_, writer_);
    outcome_ = TrackMerge::Written;
}

void PieceMerge::mergePiece(std::size_t k, PieceScratch& scratch) {
    const std::int64_t from = cuts_[k], until = cuts_[k + 1];
    scratch.sources.clear();
    scratch.live.clear();
    // The last event before the piece, over all tracks: the latest time, the
    // last track among equal times. The writer goes on from there.
    std::int64_t lastTime = -1;
    int lastStatus = -1;
    std::size_t outputBytes = 64;  // the room of the piece's output, a little to spare
    for (std::size_t t = 0; t < tracks_.size(); ++t) {
        const TrackIndex& index = indexes_[t];
        if (index.events == 0) {
            scratch.sources.push_back({TrackReader(file_, tracks_[t], statuses_[t]), {}});
            continue;
        }
        // From the last mark before the piece, read on to its first event.
        const PieceSpan span = spanOf(index, tracks_[t], from, until);
        outputBytes += span.outputBytes;
        scratch.sources.push_back({TrackReader(file_, tracks_[t], index.marks[span.startMark]), {}});
        Input& source = scratch.sources.back();
        bool more;
        while ((more = merge::advance(source)) && source.event.time < from) {
            if (source.event.time >= lastTime) {
                lastTime = source.event.time;
                lastStatus = isChannelMessage(source.event.kind) ? source.event.status : -1;
            }
        }
        if (more && source.event.time < until) scratch.live.push_back(static_cast<std::uint32_t>(t));
    }

    Piece& piece = pieces_[k];
    const std::size_t at = outputRoomTaken_.fetch_add(outputBytes);
    if (at <= outputRoomSize_ && outputBytes <= outputRoomSize_ - at)
        piece.out.emplace(std::span<std::uint8_t>(outputRoom_.get() + at, outputBytes));
    else
        piece.out.emplace().reserve(outputBytes);
    TrackWriter writer(*piece.out, lastTime < 0 ? TrackWriter::State{}
                                                : TrackWriter::State{static_cast<std::int32_t>(lastTime), lastStatus});
    piece.merged = merge::mergeSources(scratch.sources, scratch.live, file_, writer, until, scratch.windows, true);
    piece.after = writer.state();
}

void PieceMerge::work(unsigned self) noexcept {
    for (std::size_t t; !failure_.happened() && (t = nextTrack_.fetch_add(1)) < tracks_.size();) {
        try {
            TrackMetaLog* const log = log_ ? &(*log_)[t] : nullptr;
            if (log) log->clear();
            indexes_[t] = indexTrack(file_, tracks_[t], statuses_[t], storage_, t, log);
        } catch (...) {
            failure_.keep();
        }
    }
    barrier_.arriveAndWait();  // every track indexed
    if (self == 0) {
        try {
            if (!failure_.happened()) plan();
        } catch (...) {
            failure_.keep();
        }
    }
    barrier_.arriveAndWait();  // planned
    if (outcome_ != TrackMerge::Written) return;
    for (std::size_t k; !failure_.happened() && (k = nextPiece_.fetch_add(1)) < pieces_.size();) {
        try {
            mergePiece(k, scratch_[self]);
            output_->finished(k);
        } catch (...) {
            failure_.keep();
        }
    }
}

std::optional<TrackMerge> PieceMerge::run() {
    {
        std::vector<std::jthread> helpers;
        unsigned started = 1;
        try {
            helpers.reserve(threads_ - 1);
            for (; started < threads_; ++started) helpers.emplace_back([this, started] { work(started); });
        } catch (...) {
        }
        // The threads that did not start arrive nowhere: the others must not wait for them.
        for (unsigned missing = started; missing < threads_; ++missing) barrier_.arriveAndDrop();
        work(0);
    }
    failure_.rethrow();
    if (outcome_ != TrackMerge::Written) return outcome_;
    for (const Piece& piece : pieces_)
        if (piece.merged != TrackMerge::Written) return piece.merged;
    if (!output_->allWritten()) throw std::logic_error("a merged piece was not written");

    std::optional<std::int32_t> endOfTrack;
    for (const TrackIndex& index : indexes_) keepLatestEndOfTrack(endOfTrack, index.endOfTrack);
    writer_.finish(endOfTrack);
    return TrackMerge::Written;
}

}  // namespace

std::optional<TrackMerge> mergeInPieces(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                                        const std::vector<std::uint8_t>& statuses, Format0Writer& writer,
                                        unsigned threads, unsigned pieces, SongMetaLog* log) {
    if (log) log->resize(tracks.size());
    return PieceMerge(file, tracks, statuses, writer, threads, pieces, log).run();
}

}  // namespace sorvane
