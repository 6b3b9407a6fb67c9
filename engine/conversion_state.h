#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/event_list.h"
#include "engine/smf_primitives.h"

namespace sorvane {

// Everything one conversion works on. Each conversion owns its own, so
// conversions can run side by side.
struct ConversionState {
    SourceCursor source;
    std::uint16_t format = 0;
    std::uint16_t trackCount = 0;
    std::uint16_t division = 0;
    std::int32_t currentTime = 0;
    // The last channel status read; carries from one track to the next within a file.
    std::uint8_t runningStatus = 0;
    // The latest end-of-track time among the tracks read, if any track had one.
    std::optional<std::int32_t> endOfTrack;
    EventList events;
    // A line for the caller to report (the engine itself prints nothing).
    std::string diagnostic;
};

}  // namespace sorvane
