#pragma once

// What a program that writes outputs does at its start and when it is
// interrupted: Ctrl-C, kill, a closed terminal, a closed pipe on standard
// output. The system's side lives in interruption_posix.cpp and
// interruption_windows.cpp.
#include <atomic>

namespace sorvane {

// Which of the standard streams the program was started without.
struct ClosedStandardStreams {
    bool input = false, output = false, error = false;
};

// Opens the null device on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file the program opens later takes its place (and
// receives the report); says which were closed, so that what is written to
// them afterwards can still count as lost. Call it first thing in main.
ClosedStandardStreams openClosedStandardStreams() noexcept;

// Whether a write to a pipe that has no reader raises SIGPIPE in this process
// (false where SIGPIPE is ignored, and on Windows, which has no such signal):
// then the failed write only returns EPIPE.
bool brokenPipeRaisesSignal() noexcept;

// Handles SIGINT, SIGTERM, SIGHUP and SIGPIPE (those not ignored when the
// program started, so nohup keeps working): the first such signal sets
// stopRequested(), so no further file starts, and cancels the outputs under
// way (cancelPendingOutputs()): each writer stops at its next block and
// removes its own files; finished outputs stay. A second SIGINT, SIGTERM or
// SIGHUP ends the program at once, as the signal would, after removing what
// no write is under way in. Call once, before the first conversion.
void installInterruptionHandlers() noexcept;

// Turns true at the first interruption, or at requestStop(). Give it to
// convertAll as its stop flag.
const std::atomic<bool>& stopRequested() noexcept;

// The same stop from the program itself, from any thread, for `signal` when
// there is one (say SIGPIPE after a write to standard output failed with
// EPIPE): outputs under way are cancelled and endIfInterrupted() ends as that
// signal would. A window closing while a batch runs calls it (signal 0) to
// have the writers stop within a block; the process must end afterwards, as
// no output can be made once it was called.
void requestStop(int signal = 0) noexcept;

// For a program about to end with outputs still under way (a window that
// gave its worker a grace period in vain): stops them and removes what can be
// removed now (removePendingOutputsBeforeExit()). Call it right before exit.
void removeOutputsBeforeExit() noexcept;

// The signal that stopped the run, or 0.
int interruptingSignal() noexcept;

// When a signal stopped the run: removes what is left of outputs under way and
// ends the program by that signal, its default action restored (so the shell
// sees 130 for Ctrl-C and a calling loop stops too). Returns when no signal
// came. Call it after the lines of the finished files are out.
void endIfInterrupted() noexcept;

}  // namespace sorvane
