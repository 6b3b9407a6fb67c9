#include <cstdlib>

#include "frontend/stop_signals.h"

namespace sorvane {

// A windowed program on Windows is asked to end through its window (the close
// message at log-off), which the dialog already answers; nothing to watch.
struct StopSignals::Watch {};

StopSignals::StopSignals(std::function<void(int)>, QObject* parent) : QObject(parent) {}

StopSignals::~StopSignals() = default;

void StopSignals::endAs(int signal) { std::_Exit(128 + signal); }

}  // namespace sorvane
