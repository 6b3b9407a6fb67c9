/*
 * A single slot, guarded by one mutex, passes blocks between two threads. start() fills it and
 * sets busy_, run() writes it and clears busy_, and waitUntilIdle() returns once it is clear. A
 * start() before that would replace a block still pending.
 */
#include "engine/smf/background_writer.h"

#include <cerrno>

namespace sorvane {

BackgroundWriter::BackgroundWriter(std::FILE* file) : file_(file), thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BackgroundWriter::start(const std::uint8_t* data, std::size_t size) {
    {
        const std::lock_guard lock(mutex_);
        data_ = data;
        size_ = size;
        busy_ = true;
    }
    changed_.notify_all();
}

std::optional<std::error_code> BackgroundWriter::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return failure_;
}

void BackgroundWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || ending_; });
        // busy_ decides, not ending_: a block handed over just before destruction is still
        // written.
        if (!busy_) return;  // ending, nothing handed over
        const std::uint8_t* const data = data_;
        const std::size_t size = size_;
        const bool write = !failure_;  // after a failure, nothing more goes out
        lock.unlock();
        // A short fwrite may leave errno alone, so a stale value must go; zero afterwards gives a
        // failure_ that is set but holds no reason.
        errno = 0;
        const bool written = !write || std::fwrite(data, 1, size, file_) == size;
        const int error = errno;
        lock.lock();
        if (!written) failure_ = error != 0 ? std::error_code(error, std::generic_category()) : std::error_code();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace sorvane
