#pragma once

#include <QObject>
#include <functional>
#include <memory>

namespace sorvane {

// The requests to end the program that come as signals (SIGTERM when the user
// logs out, SIGINT from a terminal), handed to the window's thread, where the
// run can be stopped and its temporary files removed. One at a time; while it
// lives, those signals no longer end the program by themselves.
class StopSignals : public QObject {
public:
    explicit StopSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    ~StopSignals() override;

    // Ends the process as the signal would have, so that whoever sent it sees
    // the status it expects.
    [[noreturn]] static void endAs(int signal);

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace sorvane
