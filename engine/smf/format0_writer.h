#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "engine/smf/midi_event.h"
#include "engine/smf/smf_primitives.h"
#include "engine/smf/wide_messages.h"

namespace sorvane {

// Writes events in time order as the events of one track: a delta before each,
// running status for consecutive channel messages of one status. It may go on
// from where other output left off, given what was written last.
class TrackWriter {
public:
    // Where the writer stands after the events before: the latest time and the
    // running status (-1 for none, after a system-exclusive or meta event).
    struct State {
        std::int32_t lastTime = 0;
        int lastStatus = -1;
    };

    explicit TrackWriter(ByteSink& out) noexcept : out_(out) {}
    TrackWriter(ByteSink& out, State before) noexcept
        : out_(out), lastStatus_(before.lastStatus), lastTime_(before.lastTime) {}

    // Out of line: the merge loops write channel messages through an
    // Appender and come here only for the rest, which would crowd their registers.
    void add(const Event& event, std::span<const std::uint8_t> data);

    State state() const noexcept { return {lastTime_, lastStatus_}; }

    class Appender;

protected:
    std::int32_t deltaTo(std::int32_t time) noexcept {
        // In time order deltas are never negative; the clamps only matter for
        // times that wrapped around, which would otherwise become garbage.
        if (time <= lastTime_) [[unlikely]]
            return 0;
        const std::int64_t d = std::int64_t{time} - lastTime_;
        lastTime_ = time;
        return d > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(d);
    }

    ByteSink& out_;
    int lastStatus_ = -1;  // none: equals no byte
    std::int32_t lastTime_ = 0;
};

// Adds events one after another, the same bytes as add() gives, for a merge's
// inner loop: the writer's state and the place in the sink's buffer are held
// in the appender, a local of the loop that nothing else points at, so they stay
// in registers while bytes are stored. They go back into the writer when the
// appender ends; the writer must not be used directly meanwhile.
class TrackWriter::Appender {
public:
    explicit Appender(TrackWriter& writer) : writer_(writer) { open(); }
    ~Appender() { close(); }
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    void add(const Event& event, std::span<const std::uint8_t> file) {
        const std::int64_t delta = std::int64_t{event.time} - lastTime_;
        // The kind and the three bytes after it in one load: a channel
        // message's kind is the number of its data bytes less one.
        static_assert(offsetof(Event, status) == offsetof(Event, kind) + 1 &&
                      offsetof(Event, data1) == offsetof(Event, kind) + 2 &&
                      offsetof(Event, data2) == offsetof(Event, kind) + 3);
        static_assert(int(EventKind::ShortMessage) == 0 && int(EventKind::LongMessage) == 1);
        static_assert(std::endian::native == std::endian::little, "bytes are packed into words lowest first");
        std::uint32_t packed;
        std::memcpy(&packed, &event.kind, 4);
        const bool channel = (packed & 0xFE) == 0;
        if (static_cast<std::uint64_t>(delta) < 0x80 && channel && p_ <= last_) [[likely]] {
            putMessage(static_cast<std::uint32_t>(delta), packed);
            lastTime_ = event.time;
            return;
        }
        // A delta of two bytes: its first byte, then the same as above.
        if (static_cast<std::uint64_t>(delta) < 0x4000 && channel && p_ < last_) {
            *p_++ = static_cast<std::uint8_t>(0x80 | delta >> 7);
            putMessage(static_cast<std::uint32_t>(delta) & 0x7F, packed);
            lastTime_ = event.time;
            return;
        }
        close();
        writer_.add(event, file.subspan(event.offset, event.length));
        open();
    }

    // Channel messages given by times and words, as TrackReader::TimedWord
    // holds them, one after another as add() writes them: how many were
    // written, which stops before one that is not a channel message, has a
    // delta of 2^7 or more (2^14 or more while eight are written at a time,
    // where the processor can), or finds too little room (that one is for add()).
    template <typename Timed>
    std::size_t addMessages(const Timed* in, std::size_t n) noexcept {
        MessageCursor cursor = cursorHere();
        std::size_t done = 0;
        if constexpr (sizeof(Timed) == 8 && offsetof(Timed, time) == 0 && offsetof(Timed, word) == 4 &&
                      sizeof(Timed::time) == 4 && sizeof(Timed::word) == 4)
            if (n >= 8 && writesMessagesWide()) done = putMessagesWide(in, sizeof(Timed), n, cursor);
        done += putMessagesOneByOne(in + done, n - done, cursor);
        moveTo(cursor);
        return done;
    }

    // Events one after another as add() writes them, runs of channel
    // messages among them eight at a time where the processor can.
    void addAll(const Event* events, std::size_t n, std::span<const std::uint8_t> file) {
        static_assert(sizeof(Event) == 16 && offsetof(Event, time) == 0 && offsetof(Event, kind) == 4);
        if (!writesMessagesWide()) {
            for (const Event* const end = events + n; events != end; ++events) add(*events, file);
            return;
        }
        for (std::size_t i = 0; i < n;) {
            if (n - i >= 8) {
                MessageCursor cursor = cursorHere();
                i += putMessagesWide(events + i, sizeof(Event), n - i, cursor);
                moveTo(cursor);
                if (i == n) break;
            }
            add(events[i++], file);
        }
    }

    // The same, one at a time, whatever the processor. The loop holds
    // nothing but the place, the time and the status.
    template <typename Timed>
    static std::size_t putMessagesOneByOne(const Timed* in, std::size_t n, MessageCursor& cursor) noexcept {
        std::uint8_t* p = cursor.p;
        // Each message takes four bytes at most: this many fit, checked once.
        const std::size_t room = p <= cursor.last ? static_cast<std::size_t>(cursor.last - p) / 4 + 1 : 0;
        const Timed* const end = in + std::min(n, room);
        std::int32_t time = cursor.time;
        std::uint32_t status = cursor.status;
        const Timed* at = in;
        for (; at != end; ++at) {
            const std::uint32_t packed = at->word;
            const std::int64_t delta = std::int64_t{at->time} - time;
            if ((static_cast<std::uint64_t>(delta) >= 0x80) | ((packed & 0xFE) != 0)) break;
            const std::uint32_t next = packed & 0xFF00;
            const unsigned runsOn = next == status;
            const std::uint32_t word = static_cast<std::uint32_t>(delta) | ((packed >> (8 * runsOn)) & 0xFFFFFF00u);
            std::memcpy(p, &word, 4);
            p += (packed & 1) + 3 - runsOn;
            status = next;
            time = at->time;
        }
        cursor.p = p;
        cursor.time = time;
        cursor.status = status;
        return static_cast<std::size_t>(at - in);
    }

    // The running status where it stands in a message word (bits 8 to 15), or none.
    static constexpr std::uint32_t kNoStatus = 0x10000;

private:
    // The state handed to the loops for runs of messages and taken back, as a
    // copy: were the appender's own fields handed out, every byte stored
    // through p_ could be taken to change them, and the one-by-one add() would
    // reload them after each store.
    MessageCursor cursorHere() const noexcept { return {p_, last_, lastTime_, lastStatus_}; }
    void moveTo(const MessageCursor& cursor) noexcept {
        p_ = cursor.p;
        lastTime_ = cursor.time;
        lastStatus_ = cursor.status;
    }
    // The last byte of a delta, status and data as one store, the status left
    // out when it runs on (the data then moved down over it); the bytes past
    // the event's end are overwritten by the next.
    void putMessage(std::uint32_t delta, std::uint32_t packed) noexcept {
        const std::uint32_t status = packed & 0xFF00;
        // Whether the status runs on is as good as random in a merged song:
        // a shift by it, not `?:`, which compilers make a jump.
        const unsigned runsOn = status == lastStatus_;
        const std::uint32_t word = delta | ((packed >> (8 * runsOn)) & 0xFFFFFF00u);
        std::memcpy(p_, &word, 4);
        p_ += (packed & 1) + 3 - runsOn;
        lastStatus_ = status;
    }
    void open() {
        lastTime_ = writer_.lastTime_;
        lastStatus_ = writer_.lastStatus_ < 0 ? kNoStatus : static_cast<std::uint32_t>(writer_.lastStatus_) << 8;
        start_ = p_ = writer_.out_.reserve(4);
        last_ = start_ + writer_.out_.capacityLeft() - 4;
    }
    void close() noexcept {
        writer_.out_.commit(static_cast<std::size_t>(p_ - start_));
        start_ = p_;  // closed twice (add() left by an exception), nothing is counted twice
        writer_.lastTime_ = lastTime_;
        writer_.lastStatus_ = lastStatus_ == kNoStatus ? -1 : static_cast<int>(lastStatus_ >> 8);
    }

    TrackWriter& writer_;
    std::uint8_t* start_;
    std::uint8_t* p_;
    std::uint8_t* last_;  // the last place that holds four bytes
    std::int32_t lastTime_;
    std::uint32_t lastStatus_;  // as in a message word, or kNoStatus
};

// The one track of a format-0 file: the header, the events, a single
// end-of-track event. Whether every byte got out is for the caller to ask the sink.
class Format0Writer : public TrackWriter {
public:
    Format0Writer(ByteSink& out, std::uint16_t division);

    // Events that a TrackWriter wrote elsewhere, starting from this writer's
    // state and leaving it at `after`.
    void addWritten(std::span<const std::uint8_t> bytes, State after) {
        out_.write(bytes);
        lastTime_ = after.lastTime;
        lastStatus_ = after.lastStatus;
    }

    // Ends the track: where the longest source track ended, if any track said,
    // and never before the last event.
    void finish(std::optional<std::int32_t> endOfTrack);

private:
    std::uint64_t lengthAt_ = 0;  // where the track's length goes; its events start 4 bytes on
};

}  // namespace sorvane
