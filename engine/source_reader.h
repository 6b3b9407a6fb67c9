#pragma once

#include "engine/conversion_state.h"

namespace sorvane {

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

}  // namespace sorvane
