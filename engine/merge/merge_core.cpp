#include "engine/merge/merge_core.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "engine/merge/loser_tree.h"

namespace sorvane::merge {

namespace {

// A tournament tree over the sources picks the next event: cheapest while the
// sources are few enough for their heads and the tree to stay in the cache.
// Each source is read ahead a block at a time, in a loop of its own, and the
// merge takes events from the blocks. A key holds the time and the place of
// the event in the blocks: the blocks lie in source order, so that place
// breaks ties as the source number would, and the winning key leads straight
// to its event (the merge is one chain of dependent steps, each load counts).
constexpr std::uint32_t kAhead = 32;

template <unsigned Levels>
TrackMerge mergeByTreeOf(std::vector<Input>& sources, const std::vector<std::uint32_t>& live,
                     std::span<const std::uint8_t> file, TrackWriter& writer, std::int64_t until, bool stopOnWrap) {
    using Tree = LoserTree::Fixed<Levels>;
    // Held in locals the merge alone sees, so that the stores of output bytes
    // (which may alias anything else) leave them in registers.
    std::vector<Event> blockStore(Tree::leaves * kAhead);
    Event* const blocks = blockStore.data();
    std::array<std::uint32_t, Tree::leaves> ends{};  // where each source's events in its block end
    std::array<std::uint64_t, Tree::leaves> keys;
    keys.fill(LoserTree::exhausted);
    for (const std::uint32_t s : live) {
        // The event the source offers now comes first; what it reads next after it.
        const std::uint32_t first = s * kAhead;
        blocks[first] = sources[s].event;
        ends[s] = first + 1 + static_cast<std::uint32_t>(sources[s].reader.read(&blocks[first + 1], kAhead - 1));
        if (stopOnWrap && sources[s].reader.timeWentBack()) return TrackMerge::TimesWrapped;
        keys[s] = LoserTree::key(blocks[first].time, first);
    }
    // Every key below this one is of an event before `until`: the merge ends
    // when the winner is not, instead of each key being checked on its way in.
    const std::uint64_t stop = until > std::numeric_limits<std::int32_t>::max() ? LoserTree::exhausted
                               : until <= std::numeric_limits<std::int32_t>::min()
                                   ? 0
                                   : LoserTree::key(static_cast<std::int32_t>(until), 0);
    Tree tree(keys, sources.size());
    TrackWriter::Appender out(writer);
    for (std::uint64_t winner = tree.firstWinner(); winner < stop;) {
        const std::uint32_t at = LoserTree::rankOf(winner);
        const std::uint32_t s = at / kAhead;
        out.add(blocks[at], file);
        std::uint32_t next = at + 1;
        if (next == ends[s]) [[unlikely]] {
            next = s * kAhead;
            const std::size_t n = sources[s].reader.read(&blocks[next], kAhead);
            if (stopOnWrap && sources[s].reader.timeWentBack()) return TrackMerge::TimesWrapped;
            if (n == 0) {
                winner = tree.replaceWinner(s, LoserTree::exhausted);
                continue;
            }
            ends[s] = next + static_cast<std::uint32_t>(n);
        }
        winner = tree.replaceWinner(s, LoserTree::key(blocks[next].time, next));
    }
    return TrackMerge::Written;
}

// The tree's depth is fixed for a merge: the merge is made for each depth
// up to the most sources a tree takes, so that every match is unrolled.
TrackMerge mergeByTree(std::vector<Input>& sources, const std::vector<std::uint32_t>& live,
                   std::span<const std::uint8_t> file, TrackWriter& writer, std::int64_t until, bool stopOnWrap) {
    static_assert(LoserTree::levelsFor(kManySources - 1) <= 7, "a case below for every depth");
    switch (LoserTree::levelsFor(sources.size())) {
    case 0: return mergeByTreeOf<0>(sources, live, file, writer, until, stopOnWrap);
    case 1: return mergeByTreeOf<1>(sources, live, file, writer, until, stopOnWrap);
    case 2: return mergeByTreeOf<2>(sources, live, file, writer, until, stopOnWrap);
    case 3: return mergeByTreeOf<3>(sources, live, file, writer, until, stopOnWrap);
    case 4: return mergeByTreeOf<4>(sources, live, file, writer, until, stopOnWrap);
    case 5: return mergeByTreeOf<5>(sources, live, file, writer, until, stopOnWrap);
    case 6: return mergeByTreeOf<6>(sources, live, file, writer, until, stopOnWrap);
    default: return mergeByTreeOf<7>(sources, live, file, writer, until, stopOnWrap);
    }
}

// With many sources the song is cut into windows of time instead. Each window
// takes the events that fall in it from every source, source after source
// (each source's events are in time order, so those are the next ones it
// has), and a stable sort by time puts them in the final order: equal times
// keep source order, and within a source the file's order. Every source is
// read straight through, and the cost per event does not grow with their
// number. The window's length adapts so that it holds tens of thousands of
// events, and at least a few per live source: every window visits every live
// source once, each visit a miss in the cache with the sources far apart.
// Measured on one core: 65,535 tracks of 32 events took 30% less time, and
// half the memory, than with windows of 8,192 to 32,768 events (tracks that
// short are now read whole instead, see readsTracksWhole); 2,000 and 10,000
// tracks gain a little.
constexpr std::size_t kFewest = 32768, kPerSource = 4;
constexpr std::int64_t kLongestCounted = 1 << 18;  // longer, sparse windows are sorted by comparison
constexpr std::size_t kReadAtOnce = 32;  // events a source is asked for at a time

// Moves events (anything with a `time` in [start, start + ticks)) into `out`
// in order of time, stably, by a counting sort: the writer then reads them one
// after another (scattered stores wait for nothing; scattered loads would).
template <typename Timed>
void countingSortByTime(std::span<const Timed> in, Timed* out, std::int64_t start, std::int64_t ticks,
                        std::vector<std::uint32_t>& counts) {
    counts.assign(static_cast<std::size_t>(ticks) + 1, 0);
    for (const Timed& e : in) ++counts[static_cast<std::size_t>(e.time - start) + 1];
    for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
    for (const Timed& e : in) out[counts[static_cast<std::size_t>(e.time - start)]++] = e;
}

// Puts the window's events in order of time, stably, into scratch.sorted.
void orderWindow(WindowScratch& scratch, std::size_t held, std::int64_t start, std::int64_t span) {
    const std::span<const Event> window(scratch.window.data(), held);
    std::vector<Event>& sorted = scratch.sorted;
    if (span <= kLongestCounted) {
        sorted.resize(held);
        countingSortByTime<Event>(window, sorted.data(), start, span, scratch.counts);
    } else {
        sorted.assign(window.begin(), window.end());
        std::stable_sort(sorted.begin(), sorted.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    }
}

TrackMerge mergeByWindows(std::vector<Input>& sources, std::vector<std::uint32_t>& live,
                      std::span<const std::uint8_t> file, TrackWriter& writer, std::int64_t until,
                      WindowScratch& scratch, bool stopOnWrap) {
    const std::size_t fewest = std::max(kFewest, kPerSource * live.size()), most = 4 * fewest;
    // The first window is short: a song of many dense tracks may hold millions
    // of events in a thousand ticks, and all of them would be sorted at once.
    std::int64_t span = 16;
    std::int64_t start = std::numeric_limits<std::int64_t>::max();
    for (const std::uint32_t s : live) start = std::min<std::int64_t>(start, sources[s].event.time);

    while (!live.empty()) {
        const std::int64_t end = std::min(start + span, until);
        std::int64_t next = std::numeric_limits<std::int64_t>::max();
        // The window's events are read straight into scratch.window, which only
        // grows: its first `held` events are this window's.
        std::vector<Event>& window = scratch.window;
        std::size_t held = 0, kept = 0;
        // Within the 32-bit range a reader stops at the first event at the end
        // or later; where the end lies beyond, it stops at none before.
        const auto stopAt = static_cast<std::int32_t>(std::min<std::int64_t>(end, std::numeric_limits<std::int32_t>::max()));
        // The sources' bytes lie far apart in the file: each is asked for some
        // sources ahead, so that it has come into the cache by its turn.
        constexpr std::size_t kPrefetchAhead = 8;
        for (std::size_t i = 0; i < live.size(); ++i) {
            if (i + kPrefetchAhead < live.size()) __builtin_prefetch(sources[live[i + kPrefetchAhead]].reader.upcoming());
            const std::uint32_t s = live[i];
            Input& source = sources[s];
            bool more = true;
            if (source.event.time < end) {
                if (window.size() < held + 1 + kReadAtOnce) window.resize(std::max(2 * window.size(), held + 1 + kReadAtOnce));
                window[held++] = source.event;
                // Read in a loop of the reader's own up to the first event at
                // the end or later, which is taken back out as the source's next.
                for (;;) {
                    const std::size_t n = source.reader.readUntil(&window[held], kReadAtOnce, stopAt);
                    held += n;
                    const bool stopped = n > 0 && window[held - 1].time >= stopAt;
                    if (stopped && window[held - 1].time >= end) {
                        source.event = window[--held];
                        break;
                    }
                    // Fewer than asked for, and not for an event at the end: the track has ended.
                    if (n < kReadAtOnce && !stopped) {
                        more = false;
                        break;
                    }
                    if (window.size() < held + kReadAtOnce) window.resize(std::max(2 * window.size(), held + kReadAtOnce));
                }
            }
            if (stopOnWrap && source.reader.timeWentBack()) return TrackMerge::TimesWrapped;
            if (more && source.event.time < until) {
                next = std::min<std::int64_t>(next, source.event.time);
                live[kept++] = s;
            }
        }
        live.resize(kept);

        orderWindow(scratch, held, start, span);
        {
            TrackWriter::Appender out(writer);
            for (const Event& e : scratch.sorted) out.add(e, file);
        }

        const std::size_t n = held;
        if (n < fewest && span < (std::int64_t{1} << 32))
            span *= 2;
        else if (n > most && span > 1)
            // Straight to a length that holds about twice the fewest, from the density just seen.
            span = std::max<std::int64_t>(1, span * static_cast<std::int64_t>(2 * fewest) / static_cast<std::int64_t>(n));
        start = next;
    }
    return TrackMerge::Written;
}

}  // namespace

void WindowScratch::reserve() {
    window.reserve(2 * kFewest);
    sorted.reserve(2 * kFewest);
    counts.reserve(kLongestCounted + 1);
}

namespace {
// Read whole up to this average length of a track, and up to this size: the
// buckets hold every event at once, in four bytes each (eight in a song too
// long for narrow buckets, and sixteen more for each that is not a channel message).
constexpr std::size_t kLongestWholeTrack = 1024, kMostWholeBytes = std::size_t{16} << 20;
// An event takes two bytes at least; those other than channel messages three,
// so that their number fits the 24 bits a word has for it.
constexpr std::size_t kSmallestEvent = 2;
static_assert(kMostWholeBytes / 3 < (std::size_t{1} << 24));
// A bucket in use holds a block partly filled at least: few enough of them
// that this costs little memory, enough that a dense song has a tick in each.
constexpr std::size_t kFewestBuckets = 16, kMostBuckets = 4096, kBytesPerBucket = 256;
}  // namespace

bool readsTracksWhole(std::size_t tracks, std::size_t trackBytes) noexcept {
    // 65,535 tracks of 32 events (130 bytes each) took a third less time read
    // whole than by windows, in the same memory. 2,000 tracks of 2,000 events
    // took 70% longer: their buckets, 32 ticks wide, need sorting.
    return tracks >= kManySources && trackBytes <= kLongestWholeTrack * tracks && trackBytes <= kMostWholeBytes;
}

TimeBuckets::TimeBuckets(std::size_t trackBytes)
    : trackBytes_(trackBytes),
      mostBuckets_(std::clamp(trackBytes / kBytesPerBucket, kFewestBuckets, kMostBuckets)),
      // Room for the most events the bytes can hold, each bucket's last block
      // partly filled: one chunk, but for buckets made coarser many times over
      // or wide.
      chunkShift_(static_cast<unsigned>(std::bit_width((trackBytes / kSmallestEvent / kBlock + mostBuckets_) | 1))) {}

void TimeBuckets::newBlock(Bucket& bucket) {
    const std::uint32_t block = blocks_;
    if ((block >> chunkShift_) == chunks_.size())
        chunks_.push_back(allocateLargeBuffer((kBlock << chunkShift_) * sizeof(std::uint32_t)));
    next_.push_back(kNone);
    count_.push_back(0);
    ++blocks_;
    if (bucket.last == kNone) {
        bucket.first = block;
    } else {
        next_[bucket.last] = block;
        count_[bucket.last] = kBlock;
    }
    bucket.last = block;
    bucket.at = blockAt(block);
    bucket.end = bucket.at + kBlock;
}

// Twice the ticks in each bucket: each pair of buckets becomes one, the first's
// blocks before the second's, which keeps every time's events in the order they
// came. A channel message's word keeps the last bits of its time, not its place
// in the bucket: no word changes.
void TimeBuckets::coarsen() {
    if (shift_ == kTickBits && !wide_) widen();
    const std::size_t halved = (buckets_.size() + 1) / 2;
    for (std::size_t i = 0; i < halved; ++i) {
        const Bucket a = buckets_[2 * i];
        const Bucket b = 2 * i + 1 < buckets_.size() ? buckets_[2 * i + 1] : Bucket{};
        Bucket joined = a.last == kNone ? b : a;
        if (a.last != kNone && b.last != kNone) {
            count_[a.last] = static_cast<std::uint32_t>(a.at - blockAt(a.last));
            next_[a.last] = b.first;
            joined = {b.at, b.end, a.first, b.last};
        }
        buckets_[i] = joined;
    }
    buckets_.resize(halved);
    ++shift_;
}

// The buckets made again with each word after its event's whole time, before
// they become wider than the last bits of a time tell apart; the events put
// back in the order they come out, which is their order.
void TimeBuckets::widen() {
    std::vector<Record> records;
    for (std::size_t b = 0; b < buckets_.size(); ++b)
        eachRecordOf(b, [&](const Record& record) { records.push_back(record); });
    const std::size_t buckets = buckets_.size();
    buckets_.assign(buckets, Bucket{});
    chunks_.clear();
    blocks_ = 0;
    next_.clear();
    count_.clear();
    wide_ = true;
    for (const Record& record : records)
        place(static_cast<std::uint32_t>(record.time) >> shift_, record.time, record.word);
}

std::size_t TimeBuckets::makeRoomFor(std::int32_t time) {
    const auto t = static_cast<std::uint32_t>(time);
    while ((t >> shift_) >= mostBuckets_) coarsen();
    const std::size_t b = t >> shift_;
    if (b >= buckets_.size()) buckets_.resize(b + 1);
    return b;
}

void TimeBuckets::place(std::size_t b, std::int32_t time, std::uint32_t word) {
    Bucket& bucket = buckets_[b];
    if (bucket.at == bucket.end) newBlock(bucket);
    // The blocks hold an even number of words: a wide event's two share one.
    if (wide_) std::construct_at(bucket.at++, static_cast<std::uint32_t>(time));
    std::construct_at(bucket.at++, word);
}

void TimeBuckets::addInGeneral(const Event& event) {
    std::size_t b = static_cast<std::uint32_t>(event.time) >> shift_;
    if (b >= buckets_.size()) b = makeRoomFor(event.time);
    std::uint32_t word;
    if (isChannelMessage(event.kind)) {
        std::uint32_t packed;
        std::memcpy(&packed, &event.kind, 4);
        word = channelWord(packed, event.time);
    } else {
        word = otherWord(others_.size());
        others_.push_back(event);
    }
    place(b, event.time, word);
}

// Each block of bucket b in turn, its words and how many.
template <typename Use>
void TimeBuckets::eachBlockOf(std::size_t b, Use&& use) {
    const Bucket& bucket = buckets_[b];
    if (bucket.last == kNone) return;
    for (std::uint32_t k = bucket.first;; k = next_[k]) {
        const std::uint32_t* const words = blockAt(k);
        const std::size_t n = k == bucket.last ? static_cast<std::size_t>(bucket.at - words) : count_[k];
        // Blocks lie apart: the next one is asked for while this one is written.
        const std::uint32_t after = k != bucket.last ? next_[k] : b + 1 < buckets_.size() ? buckets_[b + 1].first : kNone;
        if (after != kNone) {
            const char* const p = reinterpret_cast<const char*>(blockAt(after));
            for (std::size_t line = 0; line < kBlock * sizeof(std::uint32_t); line += 64) __builtin_prefetch(p + line);
        }
        use(words, n);
        if (k == bucket.last) break;
    }
}

// Each event of bucket b in the order it came, with its time.
template <typename Use>
void TimeBuckets::eachRecordOf(std::size_t b, Use&& use) {
    // A narrow bucket lies within 2^kTickBits ticks: a time's other bits are its start's.
    const auto high = static_cast<std::uint32_t>(b << shift_) & ~kTickMask;
    eachBlockOf(b, [&](const std::uint32_t* words, std::size_t n) {
        if (wide_) {
            for (std::size_t i = 0; i + 1 < n; i += 2) use(Record{static_cast<std::int32_t>(words[i]), words[i + 1]});
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t word = words[i];
            const std::int32_t time = isOther(word) ? others_[otherAt(word)].time
                                                    : static_cast<std::int32_t>(high | (word >> 1 & kTickMask));
            use(Record{time, word});
        }
    });
}

// A channel message goes to the writer from its word; any other event from
// where it was kept whole.
template <typename Out>
void TimeBuckets::write(Out& out, const Record& record, std::span<const std::uint8_t> file) const {
    if (isOther(record.word)) [[unlikely]] {
        out.add(others_[otherAt(record.word)], file);
        return;
    }
    // The kind, status and data bytes as they lie in an Event, the time's bits masked off.
    const std::uint32_t packed = record.word & ~(kTickMask << 1);
    Event event;
    event.time = record.time;
    std::memcpy(&event.kind, &packed, 4);
    out.add(event, file);
}

void TimeBuckets::writeInOrder(TrackWriter& writer, std::span<const std::uint8_t> file) {
    TrackWriter::Appender out(writer);
    const std::int64_t ticks = std::int64_t{1} << shift_;
    for (std::size_t b = 0; b < buckets_.size(); ++b) {
        if (shift_ == 0) {
            // One tick, the bucket's: the events are in order as they came.
            const auto time = static_cast<std::int32_t>(b);
            eachBlockOf(b, [&](const std::uint32_t* words, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) write(out, Record{time, words[i]}, file);
            });
            continue;
        }
        sorted_.clear();
        eachRecordOf(b, [&](const Record& record) { sorted_.push_back(record); });
        const std::int64_t start = static_cast<std::int64_t>(b) * ticks;
        const std::size_t n = sorted_.size();
        if (n == 0) continue;
        if (static_cast<std::int64_t>(n) * 8 >= ticks) {
            // Dense enough for a counting sort by the tick within the bucket,
            // into the second half of the same store.
            sorted_.resize(2 * n);
            countingSortByTime<Record>({sorted_.data(), n}, sorted_.data() + n, start, ticks, counts_);
            for (std::size_t i = n; i < 2 * n; ++i) write(out, sorted_[i], file);
        } else {
            std::stable_sort(sorted_.begin(), sorted_.end(), [](const Record& x, const Record& y) { return x.time < y.time; });
            for (const Record& r : sorted_) write(out, r, file);
        }
    }
}

TrackMerge mergeSources(std::vector<Input>& sources, std::vector<std::uint32_t>& live, std::span<const std::uint8_t> file,
                    TrackWriter& writer, std::int64_t until, WindowScratch& scratch, bool stopOnWrap) {
    if (sources.size() < kManySources) return mergeByTree(sources, live, file, writer, until, stopOnWrap);
    return mergeByWindows(sources, live, file, writer, until, scratch, stopOnWrap);
}

}  // namespace sorvane::merge
