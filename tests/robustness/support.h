#pragma once

// Helpers of the robustness tests: byte builders, a temporary folder, a view
// that records what the batch shows, a reader of our own format-0 output,
// child processes (for the command line and for memory figures) and small
// file systems mounted for the test.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch/conversion_batch.h"
#include "tests/engine/test_files.h"

namespace sorvane::robust {

namespace fs = std::filesystem;
using test::append;
using test::ascii;
using test::be16;
using test::be32;
using test::Bytes;
using test::chunk;
using test::header;
using test::kEndOfTrack;
using test::readFile;
using test::writeFile;

// The tracks of these tests end with an end-of-track event unless told otherwise.
inline Bytes track(Bytes events, bool endOfTrack = true) {
    if (endOfTrack) append(events, kEndOfTrack);
    return test::track(events);
}

inline Bytes format1(const std::vector<Bytes>& trackBodies) {
    Bytes file = header(1, static_cast<std::uint16_t>(trackBodies.size()));
    for (const Bytes& body : trackBodies) append(file, track(body));
    return file;
}

// A format-1 file of `tracks` tracks with `notesPerTrack` note pairs each: about 8 bytes per note pair.
inline Bytes songOf(int tracks, int notesPerTrack) {
    std::vector<Bytes> bodies;
    for (int t = 0; t < tracks; ++t) {
        Bytes body;
        for (int n = 0; n < notesPerTrack; ++n) {
            const auto key = static_cast<std::uint8_t>(36 + (n + t) % 48);
            append(body, {0x00, static_cast<std::uint8_t>(0x90 | (t % 16)), key, 0x40, 0x10, key, 0x00});
        }
        bodies.push_back(std::move(body));
    }
    return format1(bodies);
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "sorvane-robust-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = fs::path(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& part) const { return path_ / part; }

private:
    fs::path path_;
};

// Every entry below `root` (links not followed), as paths relative to it.
inline std::set<std::string> treeOf(const fs::path& root) {
    std::set<std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        entries.insert(it->path().lexically_relative(root).string());
    return entries;
}

// Records what the batch shows; `onRow` lets a test act between two conversions.
class RecordingView : public ConversionView {
public:
    struct Row {
        std::string name, status;
    };
    std::vector<Row> rowsTopFirst;  // as the list shows them: the latest row first
    std::vector<std::string> messages;
    std::function<void(const Row&)> onRow;

    void clearRows() override { rowsTopFirst.clear(); }
    void addRowAtTop(const std::string& name, const std::string& status) override {
        rowsTopFirst.insert(rowsTopFirst.begin(), {name, status});
        if (onRow) onRow(rowsTopFirst.front());
    }
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void setSourceText(const std::string&) override {}

    // The rows in the order they were added.
    std::vector<Row> rowsInOrder() const { return {rowsTopFirst.rbegin(), rowsTopFirst.rend()}; }
};

inline std::string text(ConversionResult result) { return std::string(statusText(result)); }

// One event of a format-0 file as this program writes it: absolute time and its bytes
// with the status byte spelled out.
struct ParsedEvent {
    std::int64_t time;
    Bytes bytes;
    bool operator==(const ParsedEvent&) const = default;
};

// Reads a format-0 file of one track; nullopt when it is not well formed. The
// end-of-track event is not listed; its time goes to *endTime.
inline std::optional<std::vector<ParsedEvent>> parseFormat0(const Bytes& file, std::int64_t* endTime = nullptr) {
    if (file.size() < 22 || std::string(file.begin(), file.begin() + 4) != "MThd") return std::nullopt;
    if (std::string(file.begin() + 14, file.begin() + 18) != "MTrk") return std::nullopt;
    const std::uint32_t length = std::uint32_t{file[18]} << 24 | std::uint32_t{file[19]} << 16 |
                                 std::uint32_t{file[20]} << 8 | file[21];
    if (length != file.size() - 22) return std::nullopt;
    std::size_t at = 22;
    std::int64_t time = 0;
    std::uint8_t status = 0;
    std::vector<ParsedEvent> events;
    auto vlq = [&]() -> std::optional<std::uint32_t> {
        std::uint32_t v = 0;
        for (int i = 0; i < 5 && at < file.size(); ++i) {
            const std::uint8_t b = file[at++];
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80)) return v;
        }
        return std::nullopt;
    };
    while (at < file.size()) {
        const auto delta = vlq();
        if (!delta || at >= file.size()) return std::nullopt;
        time += *delta;
        const std::uint8_t first = file[at];
        ParsedEvent e{time, {}};
        if (first == 0xFF || first == 0xF0 || first == 0xF7) {
            const std::size_t start = at++;
            if (first == 0xFF) ++at;
            const auto n = vlq();
            if (!n || at + *n > file.size()) return std::nullopt;
            at += *n;
            e.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(start), file.begin() + static_cast<std::ptrdiff_t>(at));
            status = 0;
            if (first == 0xFF && e.bytes[1] == 0x2F) {
                if (endTime) *endTime = time;
                return at == file.size() ? std::optional(events) : std::nullopt;
            }
        } else {
            if (first & 0x80) {
                status = first;
                ++at;
            }
            if (status == 0) return std::nullopt;
            const int data = (status & 0xE0) == 0xC0 ? 1 : 2;
            if (at + data > file.size()) return std::nullopt;
            e.bytes.push_back(status);
            e.bytes.insert(e.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                           file.begin() + static_cast<std::ptrdiff_t>(at + data));
            at += data;
        }
        events.push_back(std::move(e));
    }
    return std::nullopt;  // no end-of-track
}

// Heap bytes in use, counted by this test program's operator new (heap_counter.cpp).
struct HeapUse {
    static std::size_t live();
    static std::size_t peak();
    // Starts a new peak from what is in use now.
    static void resetPeak();
};

// How far heap use rose above its starting point while `work` ran.
template <typename Work>
std::size_t peakHeapGrowth(Work work) {
    HeapUse::resetPeak();
    const std::size_t before = HeapUse::live();
    work();
    return HeapUse::peak() - before;
}

struct CommandResult {
    int exitCode = -1;
    std::string out, err;
};

// Runs a program with exactly these arguments (no shell), in `workingDir`.
inline CommandResult runProgram(const fs::path& program, const std::vector<std::string>& args,
                                const fs::path& workingDir) {
    TempDir capture;
    const fs::path outPath = capture / "out", errPath = capture / "err";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(workingDir.c_str()) != 0) ::_exit(127);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        std::string name = program.string();
        argv.push_back(name.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(name.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    CommandResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const Bytes out = readFile(outPath), err = readFile(errPath);
    result.out.assign(out.begin(), out.end());
    result.err.assign(err.begin(), err.end());
    return result;
}

// A small tmpfs mounted on a fresh folder for the life of the object; mounted()
// is false when this process may not mount (not root, or no capability).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const fs::path& at, const char* options = "size=64k") : at_(at) {
        std::error_code ec;
        fs::create_directories(at_, ec);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    bool makeReadOnly() {
        return mounted_ && ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                                   nullptr) == 0;
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

}  // namespace sorvane::robust
