/*
 * Encodes timed events as the bytes of one track, whose length is known only at the end. The
 * constructor writes the header and holds a place for that length, add() then appends events in
 * time order, and finish(), called once and last, ends the track and patches the length in.
 */
#include "engine/smf/format0_writer.h"

#include <algorithm>
#include <limits>

namespace sorvane {
namespace {

constexpr std::uint8_t kHeader[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
constexpr std::uint8_t kTrackTag[] = {'M', 'T', 'r', 'k'};
constexpr std::uint8_t kLengthPlaceholder[] = {0x00, 0x00, 0x7F, 0x7F};
constexpr std::uint8_t kEndOfTrack[] = {0xFF, 0x2F, 0x00};

}  // namespace

void TrackWriter::add(const Event& event, std::span<const std::uint8_t> data) {
    const std::int32_t delta = deltaTo(event.time);
    // Twelve bytes at most: five of delta, status, type, five of length. The data goes out
    // separately.
    std::uint8_t* p = out_.reserve(16);
    int n = 1;
    if (delta < 0x80) [[likely]]
        p[0] = static_cast<std::uint8_t>(delta);
    else
        n = encodeVarLen(p, delta);
    if (isChannelMessage(event.kind)) {
        // After a 0x90 message, another one 10 ticks later with data 0x3C 0x40 is just 0A 3C 40.
        if (event.status != lastStatus_) p[n++] = event.status;
        p[n++] = event.data1;
        if (event.kind == EventKind::LongMessage) p[n++] = event.data2;
        lastStatus_ = event.status;
        out_.commit(static_cast<std::size_t>(n));
        return;
    }
    p[n++] = event.status;
    if (event.kind == EventKind::Meta) p[n++] = event.data1;  // the type
    n += encodeLength(p + n, static_cast<std::uint32_t>(data.size()));
    out_.commit(static_cast<std::size_t>(n));
    out_.write(data);
    lastStatus_ = -1;  // system-exclusive and meta events cancel running status
}

Format0Writer::Format0Writer(ByteSink& out, std::uint16_t division) : TrackWriter(out) {
    out_.write(kHeader);
    writeBE16(out_, division);
    out_.write(kTrackTag);
    lengthAt_ = out_.position();
    out_.write(kLengthPlaceholder);
}

void Format0Writer::finish(std::optional<std::int32_t> endOfTrack) {
    // With a last event at 500, an end at 480 becomes 500 (delta 0); one at 540 gives delta 40.
    const std::int32_t endTime = std::max(endOfTrack.value_or(lastTime_), lastTime_);
    writeVarLen(out_, deltaTo(endTime));
    out_.write(kEndOfTrack);
    const std::uint64_t trackLength = out_.position() - (lengthAt_ + 4);
    if (trackLength > std::numeric_limits<std::uint32_t>::max())
        out_.fail();  // more than one track chunk can hold
    else
        out_.patchBE32(lengthAt_, static_cast<std::uint32_t>(trackLength));
}

}  // namespace sorvane
