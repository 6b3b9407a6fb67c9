/*
 * Signals become ordinary calls on the event loop: the handler writes a byte to one socket, and a
 * notifier on the other reads it and runs the callback. The pair is global, since a handler gets
 * no context pointer. Construction opens it before installing handlers; destruction goes in
 * reverse.
 */
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "frontend/stop_signals.h"

namespace sorvane {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler may do next to nothing: it writes the signal's number into a
// socket that the window's thread watches.
int wakeUp[2] = {-1, -1};

extern "C" void passOn(int signal) {
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(wakeUp[1], &number, 1);
}

}  // namespace

struct StopSignals::Watch {
    std::unique_ptr<QSocketNotifier> notifier;
    struct sigaction previous[std::size(kSignals)] = {};
};

StopSignals::StopSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), watch_(std::make_unique<Watch>()) {
    // On failure no notifier exists, the signals keep their earlier handling and the destructor
    // returns early.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wakeUp) != 0) return;
    watch_->notifier = std::make_unique<QSocketNotifier>(wakeUp[0], QSocketNotifier::Read);
    QObject::connect(watch_->notifier.get(), &QSocketNotifier::activated, this, [onSignal = std::move(onSignal)] {
        unsigned char number = 0;
        if (::read(wakeUp[0], &number, 1) == 1) onSignal(number);
    });
    struct sigaction action = {};
    action.sa_handler = passOn;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &watch_->previous[i]);
}

StopSignals::~StopSignals() {
    if (!watch_->notifier) return;
    // The earlier handlers come back first, so that passOn is not left writing to a closed
    // descriptor.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &watch_->previous[i], nullptr);
    watch_->notifier.reset();
    ::close(wakeUp[0]);
    ::close(wakeUp[1]);
    wakeUp[0] = wakeUp[1] = -1;
}

void StopSignals::endAs(int signal) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    // Reached only if raise returns, as with a blocked signal; SIGTERM, 15, then gives status 143.
    std::_Exit(128 + signal);
}

}  // namespace sorvane
