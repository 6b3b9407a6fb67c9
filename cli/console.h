#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace sorvane {

// Standard output and standard error of one run. Each report line is written
// and flushed at once, so that a reader down a pipe, or a run that is killed,
// has every line given so far. When standard error is a terminal and the run
// lasts more than a second, one self-updating progress line is kept there,
// taken away before anything else is written; where the terminal takes no
// escape sequences it is drawn and taken away with carriage returns and spaces.
class Console {
public:
    // `lost`: why the report is lost before anything is written (standard
    // output was closed when the program started), or nothing.
    explicit Console(std::size_t total, std::error_code lost = {});
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    ~Console();

    // One line of the report on standard output (ending with a newline).
    void report(std::string_view line);
    // One line on standard error.
    void diagnose(std::string_view line);
    // `done` of the total are reported; `next` is the file waited for now.
    void advance(std::size_t done, std::string next);
    // The same when the total grows as the run goes (names still being walked).
    void advance(std::size_t done, std::size_t total, std::string next);
    // Takes the progress line away for good (before the summary).
    void endProgress();

    // The first failure to write the report, if any.
    std::error_code reportError() const;

private:
    void drawProgress();  // under mutex_
    void eraseProgress();  // under mutex_
    void progressLoop();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t total_;
    std::size_t done_ = 0;
    std::string next_;
    bool drawn_ = false;
    bool plainTerminal_ = false;  // no escape sequences
    std::size_t drawnColumns_ = 0;
    bool ending_ = false;
    std::error_code reportError_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::thread progress_;
};

// The progress text, cut to `columns` (when not 0) by taking the start of the
// file name away.
std::string progressText(std::size_t done, std::size_t total, double filesPerSecond, std::string_view next,
                         int columns);

}  // namespace sorvane
