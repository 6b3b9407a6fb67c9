#include "cli/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cli/report.h"
#include "cli/terminal.h"
#include "engine/conversion_result.h"

namespace sorvane {

namespace {
using namespace std::chrono_literals;
constexpr auto kQuietStart = 1s;  // a short run shows no progress at all
constexpr auto kRedrawEvery = 200ms;
constexpr std::string_view kEraseLine = "\r\033[K";
constexpr int kPlainColumns = 80;  // where a terminal without escapes does not say its width

// Terminal columns taken by UTF-8 text, counting wide (East Asian) characters
// as two; close enough for a line that is redrawn anyway.
std::size_t columnsOf(std::string_view text) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;
        columns += byte >= 0xE1 ? 2 : 1;  // from U+1000 on, roughly where wide scripts start
    }
    return columns;
}
}  // namespace

std::string progressText(std::size_t done, std::size_t total, double filesPerSecond, std::string_view name,
                         int columns) {
    // Control bytes in the form of the report's lines, so that no name drives the terminal.
    const std::string escaped = escapeForLine(name);
    std::string_view next = escaped;
    char head[96];
    std::snprintf(head, sizeof head, "%zu/%zu files, %.1f files/s", done, total, filesPerSecond);
    std::string text = head;
    if (next.empty()) return text;
    text += ": ";
    if (columns > 0) {
        // One column stays free, so that the cursor does not wrap.
        const std::size_t room = static_cast<std::size_t>(columns) - 1;
        if (columnsOf(text) + 3 >= room) return text.substr(0, room);
        const std::size_t left = room - columnsOf(text);
        if (columnsOf(next) > left) {
            std::size_t cut = 0;
            while (cut < next.size() && columnsOf(next.substr(cut)) + 3 > left) {
                ++cut;
                while (cut < next.size() && (static_cast<unsigned char>(next[cut]) & 0xC0) == 0x80) ++cut;
            }
            text += "...";
            next = next.substr(cut);
        }
    }
    return text += next;
}

Console::Console(std::size_t total, std::error_code lost) : total_(total), reportError_(lost) {
    if (total == 0 || !isTerminal(stderr)) return;
    plainTerminal_ = !terminalTakesEscapes();
    try {
        progress_ = std::thread([this] { progressLoop(); });
    } catch (const std::system_error&) {
        // No thread to spare: the run goes on without its progress line.
    }
}

Console::~Console() { endProgress(); }

void Console::report(std::string_view line) {
    std::lock_guard lock(mutex_);
    eraseProgress();
    errno = 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    if ((std::fflush(stdout) != 0 || !written) && !reportError_)
        reportError_ = errorOf(errno ? errno : EIO);
}

void Console::diagnose(std::string_view line) {
    std::lock_guard lock(mutex_);
    eraseProgress();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void Console::advance(std::size_t done, std::string next) {
    std::lock_guard lock(mutex_);
    done_ = done;
    next_ = std::move(next);
}

void Console::advance(std::size_t done, std::size_t total, std::string next) {
    std::lock_guard lock(mutex_);
    done_ = done;
    total_ = total;
    next_ = std::move(next);
}

void Console::endProgress() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        eraseProgress();
    }
    wake_.notify_all();
    if (progress_.joinable()) progress_.join();
}

std::error_code Console::reportError() const {
    std::lock_guard lock(mutex_);
    return reportError_;
}

void Console::eraseProgress() {
    if (!drawn_) return;
    // Built by appending: GCC 12 warns falsely (-Wrestrict) of "\r" + string.
    std::string erase;
    if (plainTerminal_) {
        erase.reserve(drawnColumns_ + 2);
        erase.append(1, '\r').append(drawnColumns_, ' ').append(1, '\r');
    } else {
        erase = kEraseLine;
    }
    std::fwrite(erase.data(), 1, erase.size(), stderr);
    std::fflush(stderr);
    drawn_ = false;
    drawnColumns_ = 0;
}

void Console::drawProgress() {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    int columns = terminalColumns(stderr);
    // Spaces can only clear what stayed on one row.
    if (plainTerminal_ && columns <= 0) columns = kPlainColumns;
    std::string text = progressText(done_, total_, static_cast<double>(done_) / elapsed.count(), next_, columns);
    if (plainTerminal_) {
        // Spaces over what a longer line before left behind.
        const std::size_t shown = columnsOf(text);
        text = "\r" + text + std::string(drawnColumns_ > shown ? drawnColumns_ - shown : 0, ' ');
        drawnColumns_ = std::max(drawnColumns_, shown);
    } else {
        text = std::string(kEraseLine) + text;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void Console::progressLoop() {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, kQuietStart, [this] { return ending_; })) return;
    while (!ending_) {
        drawProgress();
        wake_.wait_for(lock, kRedrawEvery, [this] { return ending_; });
    }
}

}  // namespace sorvane
