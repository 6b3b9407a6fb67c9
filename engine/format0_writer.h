#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/midi_event.h"
#include "engine/smf_primitives.h"

namespace sorvane {

// Writes events in time order as the events of one track: a delta before each,
// running status for consecutive channel messages of one status. It may go on
// from where other output left off, given what was written last.
class TrackWriter {
public:
    // What the writer needs to know of the events before: the latest time and
    // the status in effect (-1 for none, after a system-exclusive or meta event).
    struct Before {
        std::int32_t lastTime = 0;
        int lastStatus = -1;
    };

    explicit TrackWriter(ByteSink& out) noexcept : out_(out) {}
    TrackWriter(ByteSink& out, Before before) noexcept
        : out_(out), lastStatus_(before.lastStatus), lastTime_(before.lastTime) {}

    void add(const Event& event, std::span<const std::uint8_t> data) {
        const std::int32_t delta = deltaTo(event.time);
        std::uint8_t* p = out_.reserve(16);
        int n = 1;
        if (delta < 0x80) [[likely]]
            p[0] = static_cast<std::uint8_t>(delta);
        else
            n = encodeVarLen(p, delta);
        if (isChannelMessage(event.kind)) {
            if (event.status != lastStatus_) p[n++] = event.status;
            p[n++] = event.data1;
            if (event.kind == EventKind::LongMessage) p[n++] = event.data2;
            lastStatus_ = event.status;
            out_.commit(static_cast<std::size_t>(n));
            return;
        }
        p[n++] = event.kind == EventKind::Meta ? 0xFF : event.status;
        if (event.kind == EventKind::Meta) p[n++] = event.status;
        n += encodeLength(p + n, static_cast<std::uint32_t>(data.size()));
        out_.commit(static_cast<std::size_t>(n));
        out_.write(data);
        lastStatus_ = -1;  // system-exclusive and meta events cancel running status
    }

    Before state() const noexcept { return {lastTime_, lastStatus_}; }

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

// The one track of a format-0 file: the header, the events, a single
// end-of-track event. Whether every byte got out is for the caller to ask the sink.
class Format0Writer : public TrackWriter {
public:
    Format0Writer(ByteSink& out, std::uint16_t division);

    // Events that a TrackWriter wrote elsewhere, starting from this writer's
    // state and leaving it at `after`.
    void addWritten(std::span<const std::uint8_t> bytes, Before after) {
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
