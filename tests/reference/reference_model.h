#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/convert_file.h"

// The reference model of a conversion, written to be plain rather than fast
// and to share no code with the engine it judges: its own byte-at-a-time
// reader, every event of every track in one list put in order by
// std::stable_sort, its own writer. The engine's output must equal what this
// model gives, byte for byte; the tests and the fuzzers hold it to that.
namespace sorvane::reference {

using Bytes = std::vector<std::uint8_t>;

// One event as it stands in a file, running status written out.
struct Event {
    std::int32_t time = 0;
    std::size_t track = 0;
    std::uint8_t status = 0;    // 0x80-0xEF for a channel message, else 0xF0, 0xF7 or 0xFF
    std::uint8_t metaType = 0;  // the type of a meta event (status 0xFF)
    Bytes data;                 // a channel message's data bytes, else what followed the length
};

// What a Standard MIDI File (not wrapped in RIFF) holds, read as the converter reads it.
struct Song {
    // Converted when the tracks are to be merged; Copied for a single-track
    // format-0 file; else why the file cannot be converted.
    ConversionResult result = ConversionResult::Converted;
    std::string diagnostic;  // "Wrong MT!" with BadTrack
    std::uint16_t division = 0;
    // In the order they are written: by time, then track, then place in the
    // track (with BadTrack, those of the tracks before the missing one).
    std::vector<Event> events;
    std::optional<std::int32_t> endOfTrack;  // the latest time a track said it ends at
};

Song read(std::span<const std::uint8_t> smf);

// The format-0 file of a song's events.
Bytes write(const Song& song);

struct Conversion {
    ConversionResult result;
    Bytes output;  // the converted or copied file; empty for a failure
};
Conversion convert(std::span<const std::uint8_t> smf);

}  // namespace sorvane::reference
