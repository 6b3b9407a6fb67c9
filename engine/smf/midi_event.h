#pragma once

#include <cstdint>

namespace sorvane {

// What kind of event a track holds, with running status already expanded.
enum class EventKind : std::uint8_t {
    ShortMessage = 0,  // channel message with one data byte (program change 0xCn, channel pressure 0xDn)
    LongMessage = 1,   // channel message with two data bytes (0x8n, 0x9n, 0xAn, 0xBn, 0xEn)
    SysEx = 2,         // system-exclusive packet F0 <len> <data>: data is what followed the length
    Meta = 3,          // meta event FF <type> <len> <data>: data1 holds the type
    Escape = 4,        // escape packet F7 <len> <data>: written back exactly so
};

constexpr bool isChannelMessage(EventKind kind) noexcept {
    return kind == EventKind::ShortMessage || kind == EventKind::LongMessage;
}

// One event: its absolute time and its bytes. The data of the three kinds
// that carry a length is not copied: offset and length say where it lies in
// the bytes the event was read from.
struct Event {
    std::int32_t time = 0;
    EventKind kind = EventKind::ShortMessage;
    std::uint8_t status = 0;  // the status byte: a channel message's, or F0, F7 or FF
    std::uint8_t data1 = 0;   // the first data byte; a meta event's type
    std::uint8_t data2 = 0;
    std::uint32_t offset = 0;  // kinds with a length: where the data starts
    std::uint32_t length = 0;  // kinds with a length: how many data bytes
};

}  // namespace sorvane
