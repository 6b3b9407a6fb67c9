/*
 * Drains the event list into a single-track Standard MIDI File. The header and a provisional track
 * length go out first, then each popped event as a delta and its bytes, then one end-of-track
 * event. Bytes are counted along the way because the real length is known only at the end, when it
 * is patched in. The event list is used up by the call.
 */
#include "engine/format0_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sorvane {
namespace {

constexpr std::uint8_t kHeader[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};

// Deltas between events in time order are never negative; the clamp only
// matters for times that wrapped around, which would otherwise turn into garbage.
std::int32_t deltaBetween(std::int32_t from, std::int32_t to) {
    // Widened first, since the difference of two 32-bit times can overflow 32 bits.
    const std::int64_t d = std::int64_t{to} - from;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(d, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void writeFormat0(ConversionState& s, ByteSink& out) {
    out.write(kHeader);
    writeBE16(out, s.division);
    out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("MTrk"), 4));
    const std::uint64_t lengthAt = out.position();
    // Holds the place of the length until patchBE32 overwrites these four bytes at lengthAt.
    out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("\0\0\x7F\x7F"), 4));

    std::uint64_t trackLength = 0;
    int lastStatus = -1;  // none: equals no byte
    std::int32_t lastTime = 0;
    EventList& list = s.events;
    while (auto next = list.popFirst()) {
        const Event& e = *next;
        const std::int32_t delta = deltaBetween(lastTime, e.time);
        // Never steps back: times 100, 90, 120 give deltas 100, 0, 20, which still add up to 120.
        lastTime = std::max(lastTime, e.time);
        // Covers the worst case: 5 bytes of delta, 0xFF, a type and 5 bytes of length make 12; the
        // payload is written separately.
        std::uint8_t* p = out.reserve(16);
        int n = encodeVarLen(p, delta);
        switch (e.kind) {
        case EventKind::ShortMessage:
        case EventKind::LongMessage:
            if (e.status != lastStatus) p[n++] = e.status;
            p[n++] = e.data1;
            if (e.kind == EventKind::LongMessage) p[n++] = e.data2;
            lastStatus = e.status;
            out.commit(static_cast<std::size_t>(n));
            trackLength += static_cast<std::uint64_t>(n);
            break;
        case EventKind::SysEx:
        case EventKind::Escape:
        case EventKind::Meta: {
            p[n++] = e.kind == EventKind::Meta ? 0xFF : e.status;
            // For a meta event, status holds the type byte that follows 0xFF.
            if (e.kind == EventKind::Meta) p[n++] = e.status;
            n += encodeVarLen(p + n, static_cast<std::int32_t>(e.length));
            out.commit(static_cast<std::size_t>(n));
            out.write(list.data(e));
            trackLength += static_cast<std::uint64_t>(n) + e.length;
            lastStatus = -1;  // system-exclusive and meta events cancel running status
            break;
        }
        }
    }
    list.release();

    // The song ends where its longest track ended, never before its last event.
    const std::int32_t endTime = s.sawEndOfTrack ? std::max(s.endOfTrackTime, lastTime) : lastTime;
    trackLength += static_cast<std::uint64_t>(writeVarLen(out, deltaBetween(lastTime, endTime)));
    out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("\xFF\x2F\x00"), 3));
    trackLength += 3;

    // The length field has only 32 bits, so a longer track fails the sink instead of being
    // truncated.
    if (trackLength > std::numeric_limits<std::uint32_t>::max())
        out.fail();
    else
        out.patchBE32(lengthAt, static_cast<std::uint32_t>(trackLength));
}

}  // namespace sorvane
