#include "engine/merge/merge_core.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace sorvane::merge {

namespace {

// A song of up to a megabyte of tracks, merged straight through, is read
// whole and sorted. A tournament tree of the sources, which merged them once,
// chose each event by a chain of dependent steps (the winner's next key, then
// a compare and a move per level), each waiting for the one before, while
// reading every track through and a radix sort by time keep the processor
// busy with steps that wait for nothing. The events go into one array in
// source order, each track's in its own order, and the sort is stable: equal
// times stay in source order. Each event takes 8 bytes, twice over (the sort
// goes back and forth between two arrays). Measured in memory on one core, on
// the 41 real songs of the benchmark (3 to 17 tracks, 8 to 192 KB): 8.0
// against 13.6 ns an event by the tree, the largest in half the time; 8
// generated tracks of 30,000 events (755 KB) took 3.0 against 4.7 ms. The
// windows of a larger song took two to three times as long on real songs
// (0.44 against 1.29 ms for the largest), and about as long as this sort from
// 1 to 2 MB.
constexpr std::size_t kMostSortedBytes = std::size_t{1} << 20;
static_assert(kMostSortedBytes / 2 + kManySources < (std::size_t{1} << 24), "where an event lies among the others fits its word");
// A count for each digit, 4 KB, twice: in the cache beside the events.
constexpr unsigned kMostDigitBits = 10;

bool sortsWhole(const std::vector<Input>& sources, const std::vector<std::uint32_t>& live, std::int64_t until) {
    if (until <= std::numeric_limits<std::int32_t>::max()) return false;
    std::size_t bytes = 0;
    for (const std::uint32_t s : live) bytes += sources[s].reader.bytesLeft();
    return bytes <= kMostSortedBytes;
}

using TimedWord = TrackReader::TimedWord;

// Sorts `n` records by time, stably, every time in [base, base + 2^bits): a
// pass of a counting sort for each digit of the time past `base`, lowest
// first, between `a` and `b`. Returns where they end up. Events of one tick
// come in a row, and each adds to the count of the same digit, each addition
// waiting for the one before: each pass takes the events in kLanes equal
// parts side by side, with counts of their own, so that that many such chains
// run at once.
constexpr std::size_t kLanes = 4;

template <typename Record>
Record* radixSortByTime(Record* a, Record* b, std::size_t n, unsigned bits, std::int32_t base = 0) {
    const unsigned passes = (bits + kMostDigitBits - 1) / kMostDigitBits;
    if (passes == 0 || n < 2) return a;
    const unsigned width = (bits + passes - 1) / passes;
    const std::uint32_t mask = (1u << width) - 1;
    const std::size_t digits = std::size_t{1} << width;
    const std::size_t part = n / kLanes, rest = part * kLanes;  // the events past `rest` go with the last lane
    // A record of 8 bytes is moved as one word of 64 bits, its time the lower
    // half: compilers move the two halves apart otherwise.
    using Moved = std::conditional_t<sizeof(Record) == 8, std::uint64_t, Record>;
    static_assert(sizeof(Moved) == sizeof(Record) && offsetof(Record, time) == 0);
    const auto since = [base](const Moved& x) {
        if constexpr (std::is_same_v<Moved, std::uint64_t>)
            return static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(base);
        else
            return static_cast<std::uint32_t>(x.time) - static_cast<std::uint32_t>(base);
    };
    const auto load = [](const Record& r) {
        Moved x;
        std::memcpy(&x, &r, sizeof x);
        return x;
    };
    for (unsigned p = 0; p < passes; ++p) {
        const unsigned shift = p * width;
        const auto digit = [&](const Moved& x) { return (since(x) >> shift) & mask; };
        // Counted again for each pass: its parts are not the last pass's.
        std::array<std::array<std::uint32_t, 1u << kMostDigitBits>, kLanes> counts;
        for (auto& lane : counts) std::fill_n(lane.begin(), digits, 0u);
        for (std::size_t i = 0; i < part; ++i)
            for (std::size_t l = 0; l < kLanes; ++l) ++counts[l][digit(load(a[l * part + i]))];
        for (std::size_t i = rest; i < n; ++i) ++counts[kLanes - 1][digit(load(a[i]))];
        // A digit that every time shares puts nothing out of place.
        std::uint32_t ofFirst = 0;
        for (const auto& lane : counts) ofFirst += lane[digit(load(a[0]))];
        if (ofFirst == n) continue;
        // Where each lane's events of a digit go: the first lane's before the second's, and so on.
        std::uint32_t sum = 0;
        for (std::size_t d = 0; d < digits; ++d)
            for (auto& lane : counts) sum += std::exchange(lane[d], sum);
        for (std::size_t i = 0; i < part; ++i) {
            std::array<Moved, kLanes> x;
            for (std::size_t l = 0; l < kLanes; ++l) x[l] = load(a[l * part + i]);
            for (std::size_t l = 0; l < kLanes; ++l) std::memcpy(&b[counts[l][digit(x[l])]++], &x[l], sizeof(Moved));
        }
        for (std::size_t i = rest; i < n; ++i) b[counts[kLanes - 1][digit(load(a[i]))]++] = a[i];
        std::swap(a, b);
    }
    return a;
}

TrackMerge mergeBySort(std::vector<Input>& sources, const std::vector<std::uint32_t>& live,
                       std::span<const std::uint8_t> file, TrackWriter& writer, bool stopOnWrap) {
    // Each source's events go to a place of their own, with room for as many
    // as its bytes can hold (each takes two at least), read two sources at a
    // time side by side; then they are moved together in source order.
    std::vector<std::size_t> starts(live.size() + 1), counts(live.size(), 0);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < live.size(); ++i) {
        const std::size_t left = sources[live[i]].reader.bytesLeft();
        bytes += left;
        starts[i + 1] = starts[i] + 1 + left / 2;
    }
    const std::size_t most = starts.back();
    const std::unique_ptr<TimedWord[]> store = std::make_unique_for_overwrite<TimedWord[]>(2 * most);
    TimedWord* const events = store.get();
    std::vector<Event> others;
    // What each offers now comes first.
    for (std::size_t i = 0; i < live.size(); ++i) events[starts[i] + counts[i]++] = TimedWord::of(sources[live[i]].event, others);
    const auto readerOf = [&](std::size_t i) -> TrackReader& { return sources[live[i]].reader; };
    const auto endOf = [&](std::size_t i) { return events + starts[i] + counts[i]; };
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // The longest tracks are taken first: a lane whose track ends takes the
    // longest left, and the lane that reads on alone at the end, at half the
    // pace, reads what is left of a short one (a song's tracks differ
    // tenfold in length, and taken in their order the longest often came last).
    std::vector<std::uint32_t> order(live.size());
    for (std::size_t i = 0; i < live.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return starts[x + 1] - starts[x] > starts[y + 1] - starts[y]; });
    std::size_t untaken = 0;
    const auto take = [&] { return untaken < live.size() ? std::size_t{order[untaken++]} : kNone; };
    const auto readAll = [&]<bool ByJumps>(std::bool_constant<ByJumps>) {
        std::array<std::size_t, 2> lanes = {take(), take()};
        while (lanes[0] != kNone && lanes[1] != kNone) {
            const auto [n, m] = TrackReader::readTimedSideBySide<ByJumps>(readerOf(lanes[0]), endOf(lanes[0]),
                                                                         readerOf(lanes[1]), endOf(lanes[1]));
            counts[lanes[0]] += n;
            counts[lanes[1]] += m;
            // Whatever stopped them, one event each the general way; a source that ends gives its lane to the next.
            for (std::size_t& i : lanes) {
                const std::size_t got = readerOf(i).template readTimed<ByJumps>(endOf(i), 1, others);
                counts[i] += got;
                if (got == 0) i = take();
            }
        }
        for (const std::size_t i : {lanes[0], lanes[1]})
            if (i != kNone)
                counts[i] += readerOf(i).template readTimed<ByJumps>(endOf(i), starts[i + 1] - starts[i] - counts[i], others);
    };
    // Where the reading guesses what comes next, and where it pays: see TrackReader::readChannelMessage.
    constexpr std::size_t kReadByJumpsFrom = 4096;
    if (bytes >= kReadByJumpsFrom)
        readAll(std::true_type{});
    else
        readAll(std::false_type{});
    // Within a source times never go back (or the merge is not used): its
    // first event is its earliest and its last its latest.
    std::int32_t earliest = 0, latest = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (stopOnWrap && readerOf(i).timeWentBack()) return TrackMerge::TimesWrapped;
        earliest = std::min(earliest, events[starts[i]].time);
        latest = std::max(latest, events[starts[i] + counts[i] - 1].time);
        if (n != starts[i]) std::memmove(events + n, events + starts[i], counts[i] * sizeof(TimedWord));
        n += counts[i];
    }
    TimedWord* sorted = events;
    if (earliest >= 0) {
        // The sort's second array starts right after the events, over places
        // the tracks were just read into and so likely still in the cache,
        // rather than past the room kept for them, which nothing has touched
        // yet. The largest real songs' two arrays come to 880 KB.
        sorted = radixSortByTime(events, events + n, n, static_cast<unsigned>(std::bit_width(static_cast<std::uint32_t>(latest))));
    } else {
        // Runs of a track whose times wrapped around: rare enough for a sort by comparison.
        std::stable_sort(events, events + n, [](const TimedWord& x, const TimedWord& y) { return x.time < y.time; });
    }
    TrackWriter::Appender out(writer);
    for (std::size_t i = 0; i < n;) {
        i += out.addMessages(sorted + i, n - i);
        if (i < n) out.add(sorted[i++].event(others), file);
    }
    return TrackMerge::Written;
}

// A larger song is cut into windows of time instead. Each window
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
// tracks gain a little. With a few hundred sources or fewer a visit costs
// little, and a window of 8,192 events stays in the cache beside its sorted
// copy: 2 to 127 tracks of 4 million events in all took 5 to 8% less time.
constexpr std::size_t kFewest = 32768, kPerSource = 4;
constexpr std::size_t kFewestOfFew = 8192, kPerSourceOfFew = 16;
// Windows and buckets longer than this are sorted by the digits of their
// times, and so are those of more ticks than kCountsPerEvent for each event.
constexpr std::int64_t kLongestCounted = 1 << 18;
constexpr std::uint64_t kCountsPerEvent = 4;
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

// Puts `n` records, every time in [start, start + ticks) and in the 32-bit
// range, in order of time, stably, between `in` and `other`; says which holds
// them. Dense ones are sorted by a count for every tick; sparse ones, whose
// counts would outnumber them many times over, by the digits of their times
// (a window of 2 tracks of 2 million events, sorted by comparison before,
// spanned 25 ticks an event).
template <typename Timed>
const Timed* sortByTime(Timed* in, Timed* other, std::size_t n, std::int64_t start, std::int64_t ticks,
                        std::vector<std::uint32_t>& counts) {
    if (ticks <= kLongestCounted && static_cast<std::uint64_t>(ticks) <= kCountsPerEvent * n) {
        countingSortByTime<Timed>({in, n}, other, start, ticks, counts);
        return other;
    }
    const auto bits = std::min(32u, static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(ticks - 1))));
    return radixSortByTime<Timed>(in, other, n, bits, static_cast<std::int32_t>(start));
}

// The window's events in order of time: in its own store or in scratch.sorted.
const Event* orderWindow(WindowScratch& scratch, std::size_t held, std::int64_t start, std::int64_t span) {
    scratch.sorted.reserve(held, 0);
    return sortByTime<Event>(scratch.window.data(), scratch.sorted.data(), held, start, span, scratch.counts);
}

TrackMerge mergeByWindows(std::vector<Input>& sources, std::vector<std::uint32_t>& live,
                      std::span<const std::uint8_t> file, TrackWriter& writer, std::int64_t until,
                      WindowScratch& scratch, bool stopOnWrap) {
    const std::size_t fewest = std::max({std::min(kFewest, kPerSourceOfFew * live.size()), kFewestOfFew, kPerSource * live.size()});
    const std::size_t most = 4 * fewest;
    // The first window is short: a song of many dense tracks may hold millions
    // of events in a thousand ticks, and all of them would be sorted at once.
    std::int64_t span = 16;
    std::int64_t start = std::numeric_limits<std::int64_t>::max();
    for (const std::uint32_t s : live) start = std::min<std::int64_t>(start, sources[s].event.time);

    while (!live.empty()) {
        // A source alone gives its events in order already.
        const bool alone = live.size() == 1;
        const std::int64_t end = std::min(start + span, until);
        std::int64_t next = std::numeric_limits<std::int64_t>::max();
        // The window's events are read straight into scratch.window, which only
        // grows: its first `held` events are this window's.
        EventBuffer& window = scratch.window;
        std::size_t held = 0, kept = 0;
        // Within the 32-bit range a reader stops at the first event at the end
        // or later; where the end lies beyond, it stops at none before.
        const auto stopAt = static_cast<std::int32_t>(std::min<std::int64_t>(end, std::numeric_limits<std::int32_t>::max()));
        // The sources' bytes lie far apart in the file: each is asked for some
        // sources ahead, so that it has come into the cache by its turn, and
        // so is its log, which a meta event read now and then would otherwise
        // find gone from the cache, pushed out by the windows in between.
        constexpr std::size_t kPrefetchAhead = 8;
        for (std::size_t i = 0; i < live.size(); ++i) {
            if (i + kPrefetchAhead < live.size()) {
                const TrackReader& ahead = sources[live[i + kPrefetchAhead]].reader;
                __builtin_prefetch(ahead.upcoming());
                if (const TrackMetaLog* const log = ahead.metaLog()) __builtin_prefetch(log);
            }
            const std::uint32_t s = live[i];
            Input& source = sources[s];
            bool more = true;
            if (source.event.time < end) {
                window.reserve(held + 1 + kReadAtOnce, held);
                window.data()[held++] = source.event;
                // Read in a loop of the reader's own up to the first event at
                // the end or later, which is taken back out as the source's next.
                for (;;) {
                    Event* const events = window.data();
                    const std::size_t n = source.reader.readUntil(&events[held], kReadAtOnce, stopAt);
                    held += n;
                    const bool stopped = n > 0 && events[held - 1].time >= stopAt;
                    if (stopped && events[held - 1].time >= end) {
                        source.event = events[--held];
                        break;
                    }
                    // Fewer than asked for, and not for an event at the end: the track has ended.
                    if (n < kReadAtOnce && !stopped) {
                        more = false;
                        break;
                    }
                    window.reserve(held + kReadAtOnce, held);
                }
            }
            if (stopOnWrap && source.reader.timeWentBack()) return TrackMerge::TimesWrapped;
            if (more && source.event.time < until) {
                next = std::min<std::int64_t>(next, source.event.time);
                live[kept++] = s;
            }
        }
        live.resize(kept);

        const Event* const sorted = alone ? scratch.window.data() : orderWindow(scratch, held, start, span);
        {
            TrackWriter::Appender out(writer);
            out.addAll(sorted, held, file);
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

void EventBuffer::reserve(std::size_t n, std::size_t kept) {
    if (n <= capacity_) return;
    const std::size_t capacity = std::max(2 * capacity_, n);
    LargeBuffer bigger = allocateLargeBuffer(capacity * sizeof(Event));
    if (kept > 0) std::memcpy(bigger.get(), data_, kept * sizeof(Event));
    own_ = std::move(bigger);
    // Plain values: the memory holds them as it is.
    data_ = reinterpret_cast<Event*>(own_.get());
    capacity_ = capacity;
}

void WindowScratch::reserve() {
    constexpr std::size_t kEach = 2 * kFewest;
    room = allocateLargeBuffer(2 * kEach * sizeof(Event));
    Event* const events = reinterpret_cast<Event*>(room.get());
    window = EventBuffer({events, kEach});
    sorted = EventBuffer({events + kEach, kEach});
    counts.reserve(kLongestCounted + 1);
}

namespace {
// Read whole up to this average length of a track, and up to this size: the
// buckets hold every event at once, in four bytes each (eight in a song too
// long for narrow buckets, and sixteen more for each that is not a channel message).
constexpr std::size_t kLongestWholeTrack = 1024, kMostWholeBytes = std::size_t{16} << 20;
// An event takes two bytes at least; those other than channel messages three,
// so that their number fits the 23 bits a word has for it.
constexpr std::size_t kSmallestEvent = 2;
static_assert(kMostWholeBytes / 3 < (std::size_t{1} << 23));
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
      chunkShift_(static_cast<unsigned>(std::bit_width((trackBytes / kSmallestEvent / kWords + mostBuckets_) | 1))) {}

void TimeBuckets::newBlock(Bucket& bucket) {
    const std::uint32_t block = blocks_++;
    if ((block >> chunkShift_) == chunks_.size())
        chunks_.push_back(allocateLargeBuffer((kBlock << chunkShift_) * sizeof(std::uint32_t)));
    if (bucket.last == kNone) {
        bucket.first = block;
    } else {
        std::uint32_t* const last = blockAt(bucket.last);
        last[kNext] = block;
        last[kCount] = kWords;
    }
    bucket.last = block;
    std::uint32_t* const words = blockAt(block);
    words[kNext] = kNone;
    bucket.at = words + kHead;
    bucket.end = words + kBlock;
    // The blocks are handed out in turn, each to the first bucket that
    // fills its own: the one after next is asked for now, so that the words
    // stored into it find it in the cache (with tens of buckets filled side
    // by side, nothing else foresees where the next stores go).
    if (const std::uint32_t ahead = block + 2; (ahead >> chunkShift_) + 1 == chunks_.size()) askForBlock<kToWrite>(ahead);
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
            std::uint32_t* const last = blockAt(a.last);
            last[kCount] = static_cast<std::uint32_t>(a.at - (last + kHead));
            last[kNext] = b.first;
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
    for (std::uint32_t k = bucket.first;;) {
        const std::uint32_t* const block = blockAt(k);
        const std::uint32_t* const words = block + kHead;
        const std::size_t n = k == bucket.last ? static_cast<std::size_t>(bucket.at - words) : block[kCount];
        // Blocks lie apart: the next one is asked for while this one is written.
        const std::uint32_t after = k != bucket.last ? block[kNext] : b + 1 < buckets_.size() ? buckets_[b + 1].first : kNone;
        if (after != kNone) askForBlock<kToRead>(after);
        use(words, n);
        if (k == bucket.last) break;
        k = block[kNext];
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

// Records whose words are as messageWord makes them, in order: runs of
// channel messages by the writer's loop for them, anything else one by one.
template <typename Out>
void TimeBuckets::writeMessages(Out& out, const Record* records, std::size_t n, std::span<const std::uint8_t> file) const {
    for (std::size_t i = 0; i < n;) {
        i += out.addMessages(records + i, n - i);
        if (i < n) write(out, records[i++], file);
    }
}

// The events of bucket b as they came, in a bucket one tick wide.
template <typename Out>
void TimeBuckets::writeAsTheyCame(Out& out, std::size_t b, std::span<const std::uint8_t> file) {
    const auto time = static_cast<std::int32_t>(b);
    std::array<Record, kWords> block;
    eachBlockOf(b, [&](const std::uint32_t* words, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            block[i] = Record{time, messageWord(words[i])};
            // The data of a meta or system-exclusive event lies in the
            // file, read long before: asked for a block ahead of its writing.
            if (isOther(words[i])) [[unlikely]]
                __builtin_prefetch(file.data() + others_[otherAt(words[i])].offset);
        }
        writeMessages(out, block.data(), n, file);
    });
}

void TimeBuckets::writeInOrder(TrackWriter& writer, std::span<const std::uint8_t> file) {
    TimeBuckets* const self = this;
    writeInOrder(std::span(&self, 1), writer, file);
}

void TimeBuckets::writeInOrder(std::span<TimeBuckets* const> parts, TrackWriter& writer, std::span<const std::uint8_t> file) {
    if (parts.empty()) return;
    unsigned shift = 0;
    for (const TimeBuckets* part : parts) shift = std::max(shift, part->shift_);
    std::size_t buckets = 0;
    for (TimeBuckets* part : parts) {
        while (part->shift_ < shift) part->coarsen();
        buckets = std::max(buckets, part->buckets_.size());
    }
    // Events sorted together are written by the first part: it holds every
    // part's other events after its own.
    TimeBuckets& first = *parts.front();
    std::vector<std::size_t> othersFrom(parts.size(), 0);
    for (std::size_t p = 1; p < parts.size(); ++p) {
        othersFrom[p] = first.others_.size();
        first.others_.insert(first.others_.end(), parts[p]->others_.begin(), parts[p]->others_.end());
    }
    TrackWriter::Appender out(writer);
    const std::int64_t ticks = std::int64_t{1} << shift;
    for (std::size_t b = 0; b < buckets; ++b) {
        if (shift == 0) {
            // One tick, the bucket's: the events are in order as they came, part after part.
            for (TimeBuckets* part : parts)
                if (b < part->buckets_.size()) part->writeAsTheyCame(out, b, file);
            continue;
        }
        std::vector<Record>& sorted = first.sorted_;
        sorted.clear();
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (b >= parts[p]->buckets_.size()) continue;
            parts[p]->eachRecordOf(b, [&](const Record& record) {
                const std::uint32_t word = isOther(record.word) ? otherWord(othersFrom[p] + otherAt(record.word)) : record.word;
                sorted.push_back({record.time, messageWord(word)});
            });
        }
        const std::int64_t start = static_cast<std::int64_t>(b) * ticks;
        const std::size_t n = sorted.size();
        if (n == 0) continue;
        // Sorted between the two halves of the same store.
        sorted.resize(2 * n);
        first.writeMessages(out, sortByTime<Record>(sorted.data(), sorted.data() + n, n, start, ticks, first.counts_), n, file);
    }
}

TrackMerge mergeSources(std::vector<Input>& sources, std::vector<std::uint32_t>& live, std::span<const std::uint8_t> file,
                    TrackWriter& writer, std::int64_t until, WindowScratch& scratch, bool stopOnWrap) {
    if (sources.size() < kManySources && sortsWhole(sources, live, until)) return mergeBySort(sources, live, file, writer, stopOnWrap);
    return mergeByWindows(sources, live, file, writer, until, scratch, stopOnWrap);
}

std::uint64_t bytesSortedWhole(std::uint64_t trackBytes) noexcept {
    if (trackBytes > kMostSortedBytes) return 0;
    // Room for an event in every two bytes, twice over for the sort, and an
    // Event aside for each meta or system-exclusive event (four bytes at least).
    return 2 * sizeof(TrackReader::TimedWord) * (trackBytes / 2 + kManySources) + trackBytes / 4 * sizeof(Event);
}

}  // namespace sorvane::merge
