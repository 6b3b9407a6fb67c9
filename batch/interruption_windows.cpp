// Interruptions on Windows: Ctrl-C, Ctrl-Break and the console's closing.
#include "batch/interruption.h"

#include <windows.h>

#include "engine/io/file_io.h"

namespace sorvane {
namespace {

std::atomic<bool> stopFlag{false};
std::atomic<int> stoppingEvent{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
    int none = 0;
    const bool first = stoppingEvent.compare_exchange_strong(none, static_cast<int>(event) + 1);
    stopFlag.store(true);
    cancelPendingOutputs();
    if (!first) {
        removePendingOutputsBeforeExit();
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    return TRUE;
}

}  // namespace

// A Windows program started without standard handles simply has none; the
// files it opens do not take their place.
ClosedStandardStreams openClosedStandardStreams() noexcept { return {}; }

bool brokenPipeRaisesSignal() noexcept { return false; }

void installInterruptionHandlers() noexcept { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

const std::atomic<bool>& stopRequested() noexcept { return stopFlag; }

void requestStop(int signal) noexcept {
    if (signal != 0) {
        int none = 0;
        stoppingEvent.compare_exchange_strong(none, signal);
    }
    stopFlag.store(true);
    cancelPendingOutputs();
}

void removeOutputsBeforeExit() noexcept {
    stopFlag.store(true);
    removePendingOutputsBeforeExit();
}

int interruptingSignal() noexcept { return stoppingEvent.load(); }

void endIfInterrupted() noexcept {
    if (stoppingEvent.load() == 0) return;
    removePendingOutputsBeforeExit();
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace sorvane
