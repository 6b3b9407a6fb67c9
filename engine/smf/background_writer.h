#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace sorvane {

// Writes blocks to an open file on a thread of its own, one block at a time,
// so that a merge fills its next block while the system takes the last one.
class BackgroundWriter {
public:
    // Throws std::system_error when the thread cannot be started.
    explicit BackgroundWriter(std::FILE* file);
    // Waits for the block under way, then ends the thread.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Hands a block over. It must stay untouched until the next waitUntilIdle().
    void start(const std::uint8_t* data, std::size_t size);
    // Waits until the block handed over is written; then the file is the
    // caller's again. The first failure, with the system's reason: none when every write went out.
    std::optional<std::error_code> waitUntilIdle();

private:
    void run();

    std::FILE* const file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool busy_ = false;
    bool ending_ = false;
    std::optional<std::error_code> failure_;
    std::thread thread_;  // last: started when everything it uses is there
};

}  // namespace sorvane
