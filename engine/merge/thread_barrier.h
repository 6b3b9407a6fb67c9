#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace sorvane {

// Threads wait at it until all of them have arrived, then go on together; it
// can be used again for the next step. Built on a mutex and a condition
// variable rather than std::barrier, which hangs in some standard libraries
// where the platform has no futex.
class ThreadBarrier {
public:
    explicit ThreadBarrier(std::size_t threads) : expected_(threads) {}

    void arriveAndWait() {
        std::unique_lock lock(mutex_);
        const std::size_t phase = phase_;
        if (++arrived_ == expected_) {
            nextPhase();
            return;
        }
        changed_.wait(lock, [&] { return phase_ != phase; });
    }

    // For a thread that never came: the others no longer wait for it.
    void arriveAndDrop() {
        const std::lock_guard lock(mutex_);
        --expected_;
        if (expected_ > 0 && arrived_ == expected_) nextPhase();
    }

private:
    void nextPhase() {
        arrived_ = 0;
        ++phase_;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t expected_;
    std::size_t arrived_ = 0;
    std::size_t phase_ = 0;
};

}  // namespace sorvane
