#pragma once

#include <cstddef>
#include <cstdint>

// Runs of channel messages written eight at a time, with the processor's
// vector instructions where it has them; the writer's loop one at a time
// (TrackWriter::Appender::addMessages) takes whatever is left.
namespace sorvane {

// Where a run of channel messages is being written, as the loop writing them holds it.
struct MessageCursor {
    std::uint8_t* p;       // where the next byte goes
    std::uint8_t* last;    // the last place that holds four bytes
    std::int32_t time;     // of the message before
    std::uint32_t status;  // the running status in bits 8 to 15, or a value no message's status is
};

// Writes channel messages given as records of `stride` bytes, 8 or 16, each
// starting with the time (a signed 32-bit number) and the message's word as
// TrackWriter::Appender::addMessages takes it (an Event starts so), eight at
// a time, the same bytes as TrackWriter::add() gives, and returns how many.
// Unlike the loop one at a time, it writes deltas of two bytes too. Stops
// before the first message with a longer delta, a time before the last, or
// anything but a channel message, and where fewer than eight are left or
// there is too little room for eight: at once on a processor that cannot.
std::size_t putMessagesWide(const void* records, std::size_t stride, std::size_t n, MessageCursor& cursor) noexcept;

// Whether putMessagesWide writes anything on this processor, as found when
// the program started: where it does not, a caller that would ask it before
// every event or run asks it nothing (one load, not a call).
extern const bool kMessagesWide;
inline bool writesMessagesWide() noexcept { return kMessagesWide; }

}  // namespace sorvane
