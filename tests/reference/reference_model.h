#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/smf_primitives.h"
#include "tests/reference/event_list.h"

namespace sorvane {

// Everything one conversion through the event list works on: the reference
// model's record of a conversion in progress.
struct ConversionState {
    SourceCursor source;
    std::uint16_t format = 0;
    std::uint16_t trackCount = 0;
    std::uint16_t division = 0;
    // The last channel status read; carries from one track to the next within a file.
    std::uint8_t runningStatus = 0;
    // The latest end-of-track time among the tracks read, if any track had one.
    std::optional<std::int32_t> endOfTrack;
    EventList events;
    std::string diagnostic;
};

enum class HeaderRead { Ok, NoMThd };
enum class HeaderRest { Ok, HeaderTooShort };
enum class TrackRead { Ok, NoMTrk };

// Reads "MThd", its length and the three header fields; leaves byteBudget at
// the bytes of the header chunk still unread (negative when it declared fewer than 6).
HeaderRead readHeader(ConversionState& state);
// Passes over the rest of the header chunk.
HeaderRest skipHeaderRest(ConversionState& state);
// Reads the next track chunk into state.events, passing over chunks of other
// types on the way. NoMTrk (with the diagnostic "Wrong MT!") when what follows
// is no chunk at all, or the file ends first.
TrackRead readTrack(ConversionState& state);
// Writes state.events as a format-0 file and empties the list.
void writeFormat0(ConversionState& state, ByteSink& out);

}  // namespace sorvane
