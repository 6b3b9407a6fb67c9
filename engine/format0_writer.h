#pragma once

#include "engine/conversion_state.h"

namespace sorvane {

// Writes state.events as a format-0 file (one track, running status, one
// end-of-track event) and empties the list. Whether every byte got out is for
// the caller to ask the sink.
void writeFormat0(ConversionState& state, ByteSink& out);

}  // namespace sorvane
