#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/smf/format0_writer.h"
#include "engine/smf/large_buffer.h"
#include "engine/smf/source_reader.h"
#include "engine/merge/track_merger.h"

// The merge itself, shared by the merge of a whole song and the merge of its
// pieces: sources of events in time order go out as one track, the smallest
// time first, equal times in source order.
namespace sorvane::merge {

// One input of the merge, a source of events in time order: a whole track, or a run of a track
// whose time wrapped. Holds the reader and the event it offers next.
struct Input {
    TrackReader reader;
    Event event;
};

inline bool advance(Input& source) noexcept { return source.reader.next(source.event); }

// Fewer sources than this, of a megabyte of tracks or less, are read whole and
// sorted; from this many tracks on, short tracks may be read whole into
// buckets of time (readsTracksWhole). Every other merge goes by windows of
// time, from one source up: measured with sorvane-bench-merge on one core, on
// sorvane-bench-gen songs of 4 million events (12 to 15 MB), the windows took
// 10 to 50% less time than a tournament tree of the sources at every number
// of tracks from 1 to 127 (1: 29 against 32 ms; 2: 34 against 39; 16: 37
// against 52; 127: 30 against 72), once a sparse window was sorted by the
// digits of its times instead of by comparison (2 tracks had taken 74 ms).
constexpr std::size_t kManySources = 128;

// Events in a large buffer that is not cleared first: each is written before
// it is read. A window's events cleared as a vector grew took a page fault for
// every 4 KB of them, on every thread that merges a piece.
class EventBuffer {
public:
    EventBuffer() = default;
    // In `room` (not its own, and it must outlive the buffer) until more is needed.
    explicit EventBuffer(std::span<Event> room) noexcept : data_(room.data()), capacity_(room.size()) {}
    Event* data() noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }
    // Room for at least `n` events; the first `kept` stay as they are.
    void reserve(std::size_t n, std::size_t kept);

private:
    LargeBuffer own_;
    Event* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// What the merge by windows works in, made once and reused.
struct WindowScratch {
    LargeBuffer room;  // where the window and its sorted copy start out, if reserved
    EventBuffer window, sorted;
    std::vector<std::uint32_t> counts;
    // Room for the windows of a merge of many sources, made before it starts:
    // the window and its sorted copy side by side in one block, in a huge page
    // where the system has them (2,000 tracks in pieces on 8 threads hold at
    // most 42,000 events in a window, 20,000 on average).
    void reserve();
};

// Whether a song of this many tracks, of these many bytes in all, is merged by
// reading each track once, whole, into TimeBuckets: tracks this short have too
// few events for each visit of a window to pay for the miss in the cache it
// costs. Up to a size, for the buckets hold every event of the song at once.
bool readsTracksWhole(std::size_t tracks, std::size_t trackBytes) noexcept;

// The most a merge of a song of these many bytes of tracks holds beside the
// file when it reads the song whole and sorts it: none for a song too large
// to be sorted so.
std::uint64_t bytesSortedWhole(std::uint64_t trackBytes) noexcept;

// Events dropped into buckets by time as they come, from any source in any
// order of sources, and taken out in order of time, equal times in the order
// they came. A bucket is a list of blocks: each event is stored once, written
// and read straight through, and needs no sort while a bucket is one tick
// wide. While a bucket is at most 128 ticks wide a channel message takes four
// bytes (the last 7 bits of its time, the rest known from its bucket); the
// buckets of a song longer than 128 ticks a bucket allows are made again with
// the whole time beside each, in eight. Times must not be negative.
class TimeBuckets {
public:
    // Sized for the events of this many bytes of track chunks.
    explicit TimeBuckets(std::size_t trackBytes);

    void add(const Event& event) { add(&event, 1); }
    // The events in the order given; the buckets' places are held in locals
    // meanwhile (a store through a bucket's pointer could otherwise be taken
    // to change them), and anything but a channel message into a bucket with
    // room, four bytes a message, is left to the general way.
    void add(const Event* events, std::size_t n) {
        Bucket* buckets = buckets_.data();
        std::size_t count = quickBuckets();
        unsigned shift = shift_;
        for (const Event* const end = events + n; events != end; ++events) {
            const Event& event = *events;
            // A channel message's kind, status and data bytes as they lie in
            // the event, one load, and the last 7 bits of its time.
            std::uint32_t packed;
            std::memcpy(&packed, &event.kind, 4);
            const std::size_t b = static_cast<std::uint32_t>(event.time) >> shift;
            if (b >= count || !isChannelMessage(static_cast<EventKind>(packed & 0xFF)) || buckets[b].at == buckets[b].end)
                [[unlikely]] {
                addInGeneral(event);
                buckets = buckets_.data();
                count = quickBuckets();
                shift = shift_;
                continue;
            }
            std::construct_at(buckets[b].at++, channelWord(packed, event.time));
        }
    }

    // The track's channel messages with a short delta, straight from the
    // reader into their buckets, until one comes that such a bucket has no
    // room for, or any other event: that one is left to the reader's next().
    // A time below zero (the track's times wrapped around) is left so too.
    void addChannelWords(TrackReader& reader) {
        Bucket* const buckets = buckets_.data();
        const std::size_t count = quickBuckets();
        const unsigned shift = shift_;
        reader.takeChannelWords([&](std::int32_t time, std::uint32_t word) __attribute__((always_inline)) {
            const std::size_t b = static_cast<std::uint32_t>(time) >> shift;
            if (time < 0 || b >= count || buckets[b].at == buckets[b].end) [[unlikely]]
                return false;
            std::construct_at(buckets[b].at++, word | (static_cast<std::uint32_t>(time) & kTickMask) << 1);
            return true;
        });
    }

    // Writes every event in order of time, equal times in the order they came.
    void writeInOrder(TrackWriter& writer, std::span<const std::uint8_t> file);
    // The same for the events of several, filled apart (each from its own
    // sources): equal times in the order of `parts`, and within a part in the
    // order they came. Makes the buckets of each as wide as the widest's.
    static void writeInOrder(std::span<TimeBuckets* const> parts, TrackWriter& writer, std::span<const std::uint8_t> file);

private:
    // A bucket's blocks hold words. A channel message's word: its kind (the
    // lowest bit) and the last 7 bits of its time, then its status and data
    // bytes, lowest first: as the writer takes them once the time's bits are
    // masked off. Any other event's word: kOtherMark as its status, where it
    // is in others_ (its time is there) in the other 23 bits, the lowest
    // byte's top bit set so that no such word reads as a channel message's.
    // Once the buckets are wide, each word comes after its whole time.
    static std::uint32_t channelWord(std::uint32_t packed, std::int32_t time) noexcept {
        static_assert(offsetof(Event, status) == offsetof(Event, kind) + 1 &&
                      offsetof(Event, data1) == offsetof(Event, kind) + 2 &&
                      offsetof(Event, data2) == offsetof(Event, kind) + 3);
        static_assert(int(EventKind::ShortMessage) == 0 && int(EventKind::LongMessage) == 1);
        return packed | (static_cast<std::uint32_t>(time) & kTickMask) << 1;
    }
    static constexpr unsigned kTickBits = 7;
    static constexpr std::uint32_t kTickMask = (1u << kTickBits) - 1;
    static constexpr std::uint32_t kOtherMark = 0xFF;  // no channel message has this status
    static bool isOther(std::uint32_t word) noexcept { return (word >> 8 & 0xFF) == kOtherMark; }
    static std::uint32_t otherWord(std::size_t at) noexcept {
        return kOtherMark << 8 | 0x80 | static_cast<std::uint32_t>(at & 0x7F) | static_cast<std::uint32_t>(at >> 7) << 16;
    }
    static std::size_t otherAt(std::uint32_t word) noexcept { return (word & 0x7F) | (word >> 16) << 7; }
    // A word as TrackWriter::Appender::addMessages takes it: a channel
    // message's with the time's bits masked off, any other's as it is.
    static std::uint32_t messageWord(std::uint32_t word) noexcept {
        return isOther(word) ? word : word & ~(kTickMask << 1);
    }
    // An event's time and word, as sorted within a bucket.
    struct Record {
        std::int32_t time;
        std::uint32_t word;
    };
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    struct Bucket {
        std::uint32_t* at = nullptr;  // where the next word goes, in the last block
        std::uint32_t* end = nullptr;
        std::uint32_t first = kNone, last = kNone;
    };
    // Blocks come from chunks made as needed, most songs needing one: a chunk's
    // pages are only touched as its blocks are used, huge pages where the
    // system has them (blocks written and read far apart miss the TLB less).
    // A block opens with the next block of its bucket and how many words it
    // holds (set once it is not its bucket's last), then kWords words: the
    // way from block to block lies in the blocks read, not in an array
    // beside them that is a miss in the cache at every step.
    std::uint32_t* blockAt(std::uint32_t block) noexcept {
        return reinterpret_cast<std::uint32_t*>(chunks_[block >> chunkShift_].get()) +
               (block & ((1u << chunkShift_) - 1)) * kBlock;
    }
    static constexpr std::size_t kNext = 0, kCount = 1, kHead = 2;
    // Asks the cache for a whole block, line by line, to be read or written.
    static constexpr int kToRead = 0, kToWrite = 1;
    template <int ReadOrWrite>
    void askForBlock(std::uint32_t block) noexcept {
        const char* const p = reinterpret_cast<const char*>(blockAt(block));
        for (std::size_t line = 0; line < kBlock * sizeof(std::uint32_t); line += 64) __builtin_prefetch(p + line, ReadOrWrite);
    }
    // The buckets a channel message may go straight into: none once they are wide.
    std::size_t quickBuckets() const noexcept { return wide_ ? 0 : buckets_.size(); }
    template <typename Out>
    void write(Out& out, const Record& record, std::span<const std::uint8_t> file) const;
    template <typename Out>
    void writeMessages(Out& out, const Record* records, std::size_t n, std::span<const std::uint8_t> file) const;
    template <typename Out>
    void writeAsTheyCame(Out& out, std::size_t b, std::span<const std::uint8_t> file);
    template <typename Use>
    void eachBlockOf(std::size_t b, Use&& use);
    template <typename Use>
    void eachRecordOf(std::size_t b, Use&& use);
    void addInGeneral(const Event& event);
    void place(std::size_t b, std::int32_t time, std::uint32_t word);
    std::size_t makeRoomFor(std::int32_t time);
    void newBlock(Bucket& bucket);
    void coarsen();
    void widen();

    static constexpr std::size_t kBlock = 256;  // words in a block, its head's among them
    static constexpr std::size_t kWords = kBlock - kHead;  // an even number
    std::size_t trackBytes_;
    std::vector<Bucket> buckets_;
    std::size_t mostBuckets_;
    unsigned shift_ = 0;       // a bucket holds 2^shift_ ticks
    bool wide_ = false;        // each word after its event's whole time
    unsigned chunkShift_;      // a chunk holds 2^chunkShift_ blocks
    std::vector<LargeBuffer> chunks_;
    std::uint32_t blocks_ = 0;
    std::vector<Event> others_;  // the events other than channel messages, as they came
    std::vector<Record> sorted_;
    std::vector<std::uint32_t> counts_;
};

// Writes the events of the `live` sources (indexes into `sources`, in source
// order) that come before `until`, in order; events at `until` or later are
// left for whoever merges after. With `stopOnWrap`, gives up as soon as a
// source's time goes back (only runs cut where that happens merge as promised).
TrackMerge mergeSources(std::vector<Input>& sources, std::vector<std::uint32_t>& live, std::span<const std::uint8_t> file,
                    TrackWriter& writer, std::int64_t until, WindowScratch& scratch, bool stopOnWrap);

}  // namespace sorvane::merge
