// Interruptions on POSIX systems: signal handlers that do only what is safe in
// a handler (atomics, unlinkat, sigaction, raise), after coreutils' sort. The
// first signal only raises flags; the writers clean up after themselves.
#include "batch/interruption.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "engine/io/file_io.h"

namespace sorvane {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

std::atomic<bool> stopFlag{false};
std::atomic<int> stoppingSignal{0};

// Removes the outputs under way from ordinary code, with the handlers held off
// meanwhile: a handler's sweep on this thread would wait for this one for ever.
// The process ends next: the reservations of outputs still being written go too.
void removeOutsideHandlers() noexcept {
    sigset_t handled, before;
    sigemptyset(&handled);
    for (const int signal : kSignals) sigaddset(&handled, signal);
    ::pthread_sigmask(SIG_BLOCK, &handled, &before);
    removePendingOutputsBeforeExit();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Ends the process by `signal`, as if no handler had been installed.
[[noreturn]] void endBy(int signal) noexcept {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signal, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // the default action of this signal does not end a process
}

void onSignal(int signal) {
    const int savedErrno = errno;
    int none = 0;
    const bool first = stoppingSignal.compare_exchange_strong(none, signal);
    stopFlag.store(true);
    // Only a flag: each writer stops at its next block, closes its file and
    // removes it itself, never one removed under a write still going on.
    cancelPendingOutputs();
    // A second Ctrl-C means now. A second SIGPIPE only means that another
    // line could not be written either.
    if (!first && signal != SIGPIPE) {
        removePendingOutputsBeforeExit();
        endBy(signal);
    }
    errno = savedErrno;
}

}  // namespace

ClosedStandardStreams openClosedStandardStreams() noexcept {
    bool closed[3] = {};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed[fd] = true;
        // The lowest free descriptor is this one, as those below it are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
    return {closed[0], closed[1], closed[2]};
}

bool brokenPipeRaisesSignal() noexcept {
    struct sigaction now {};
    if (::sigaction(SIGPIPE, nullptr, &now) != 0) return true;
    return now.sa_handler != SIG_IGN;
}

void installInterruptionHandlers() noexcept {
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;  // the conversions under way go on reading and writing
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals) sigaddset(&action.sa_mask, signal);
    for (const int signal : kSignals) {
        struct sigaction before {};
        // A signal ignored by whoever started us (nohup, a shell's trap '') stays ignored.
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
}

const std::atomic<bool>& stopRequested() noexcept { return stopFlag; }

void requestStop(int signal) noexcept {
    if (signal != 0) {
        int none = 0;
        stoppingSignal.compare_exchange_strong(none, signal);
    }
    stopFlag.store(true);
    cancelPendingOutputs();
}

void removeOutputsBeforeExit() noexcept {
    stopFlag.store(true);
    removeOutsideHandlers();
}

int interruptingSignal() noexcept { return stoppingSignal.load(); }

void endIfInterrupted() noexcept {
    const int signal = stoppingSignal.load();
    if (signal == 0) return;
    removeOutsideHandlers();
    endBy(signal);
}

}  // namespace sorvane
