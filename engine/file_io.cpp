/*
 * Opens regular files for reading, and writes outputs so that they take their final name only once
 * complete. PendingOutput::create() makes a temporary file and records it in a set shared by the
 * process; the caller writes to its stream, and commit() flushes, closes and moves it without
 * replacing anything. Whatever is not committed is deleted by the destructor or by
 * removePendingOutputs(), and pendingMutex guards the set between them.
 */
#include "engine/file_io.h"

#include <atomic>
#include <mutex>
#include <set>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sorvane {
namespace fs = std::filesystem;

bool somethingExistsAt(const fs::path& path) {
    std::error_code ec;
    // A missing path gives false whether or not the library also sets ec for it.
    const auto status = fs::symlink_status(path, ec);
    // An error other than "not found" (no permission to look, say) leaves the
    // question open; the write that follows then fails on its own.
    return !ec && status.type() != fs::file_type::not_found;
}

namespace {

// The default argument reads errno at the point of the call, so no other call that may change
// errno should come between the failure and this.
Failure systemFailure(Fault fault, int error = errno) { return {fault, std::error_code(error, std::generic_category())}; }

}  // namespace

OrFailure<SourceFile> SourceFile::open(const fs::path& path) {
    SourceFile source;
#ifdef _WIN32
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return Failure{Fault::SourceUnreadable, ec};
    source.file_ = _wfopen(path.c_str(), L"rb");
    if (!source.file_) return systemFailure(Fault::SourceUnreadable);
    source.size_ = fs::file_size(path, ec);
    // Returning here destroys source, which closes the file just opened.
    if (ec) return Failure{Fault::SourceUnreadable, ec};
#else
    // Non-blocking, so that opening a FIFO never waits for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return systemFailure(Fault::SourceUnreadable);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Chosen from st before the close, which may change errno.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return systemFailure(Fault::SourceUnreadable, error);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode was wanted only for the opening, so it is taken off again before any
    // reading.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    source.file_ = ::fdopen(fd, "rb");
    // Until fdopen succeeds the descriptor belongs to this function; afterwards fclose closes it
    // along with the stream.
    if (!source.file_) {
        const Failure failure = systemFailure(Fault::SourceUnreadable);
        ::close(fd);
        return failure;
    }
    source.size_ = static_cast<std::uint64_t>(st.st_size);
#endif
    return source;
}

SourceFile::SourceFile(SourceFile&& other) noexcept : file_(other.file_), size_(other.size_) {
    // Leaves one owner, so the stream is closed once.
    other.file_ = nullptr;
}

SourceFile::~SourceFile() {
    if (file_) std::fclose(file_);
}

bool SourceFile::seek(std::uint64_t offset) noexcept {
#ifdef _WIN32
    // Plain fseek takes a long, which has only 32 bits on Windows.
    return _fseeki64(file_, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

std::int64_t SourceFile::read(void* buffer, std::size_t n) noexcept {
    const std::size_t got = std::fread(buffer, 1, n, file_);
    // A short count alone means the end of the file: asking for 100 bytes with 30 left gives 30,
    // then 0.
    if (got < n && std::ferror(file_)) return -1;
    return static_cast<std::int64_t>(got);
}

bool SourceFile::readExactly(void* buffer, std::size_t n) noexcept {
    // False covers both a read error and an early end; in the latter case the bytes that were
    // there have been consumed.
    return read(buffer, n) == static_cast<std::int64_t>(n);
}

namespace {

// The temporary files of the conversions under way.
std::mutex pendingMutex;
// Callers hold pendingMutex for as long as they use the set.
std::set<fs::path>& pendingTemporaries() {
    static std::set<fs::path> paths;
    return paths;
}

void forgetPending(const fs::path& temporary) {
    const std::lock_guard lock(pendingMutex);
    pendingTemporaries().erase(temporary);
}

// The counter keeps tags apart within this process, across threads too; the random part makes a
// clash with another process unlikely.
std::string randomTag() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::to_string(engine() % 1000000007ULL) + "-" + std::to_string(counter.fetch_add(1));
}

// Moves without ever replacing what stands at `to`.
std::optional<Failure> moveNoReplace(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING the call fails when the name is taken.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return std::nullopt;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return Failure{Fault::DestinationExists};
    return Failure{Fault::WriteFailed, std::error_code(static_cast<int>(error), std::system_category())};
#else
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    if (errno == EEXIST) return Failure{Fault::DestinationExists};
    // These three say that the flag or the call is not supported here, so the hard link below is
    // tried; other errors are final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return systemFailure(Fault::WriteFailed);
#endif
    // File systems without an atomic no-replace rename: a hard link refuses an
    // existing name just as well.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return std::nullopt;
    }
    if (errno == EEXIST) return Failure{Fault::DestinationExists};
    return systemFailure(Fault::WriteFailed);
#endif
}

}  // namespace

OrFailure<std::unique_ptr<PendingOutput>> PendingOutput::create(const fs::path& destination) {
    // Using the destination's own folder lets the final step be a rename or a hard link, neither
    // of which can cross file systems.
    const fs::path folder = destination.parent_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path temporary = folder / fs::path(".sorvane-" + randomTag() + ".part");
        // "x": created afresh or not at all, never through an existing name or link.
#ifdef _WIN32
        std::FILE* file = _wfopen(temporary.c_str(), L"wbx");
#else
        std::FILE* file = std::fopen(temporary.c_str(), "wbx");
#endif
        if (file) {
            {
                const std::lock_guard lock(pendingMutex);
                pendingTemporaries().insert(temporary);
            }
            return std::unique_ptr<PendingOutput>(new PendingOutput(file, std::move(temporary), destination));
        }
        // Only a taken name is worth another tag; a missing folder or a full disk would fail
        // again.
        if (errno != EEXIST) return systemFailure(Fault::WriteFailed);
    }
    return systemFailure(Fault::WriteFailed, EEXIST);
}

PendingOutput::~PendingOutput() {
    if (file_) std::fclose(file_);
    // Empty only after a successful commit(), so a failed one still has its temporary file removed
    // here.
    if (!temporary_.empty()) {
        std::error_code ec;
        fs::remove(temporary_, ec);
        forgetPending(temporary_);
    }
}

std::optional<Failure> PendingOutput::commit() {
    const bool written = std::fflush(file_) == 0 && !std::ferror(file_);
    // Saved now, because fclose may overwrite errno before the failure is reported.
    const int writeError = errno;
    // Closing can itself report a failed write, so its result counts before the file gets its
    // final name.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!written) return systemFailure(Fault::WriteFailed, writeError);
    if (!closed) return systemFailure(Fault::WriteFailed);
    std::optional<Failure> failure = moveNoReplace(temporary_, destination_);
    if (!failure) {
        forgetPending(temporary_);
        temporary_.clear();
    }
    return failure;
}

void removePendingOutputs() noexcept {
    // Held for the whole sweep, so that no other thread changes the set while it is being walked.
    const std::lock_guard lock(pendingMutex);
    for (const fs::path& temporary : pendingTemporaries()) {
        std::error_code ec;
        fs::remove(temporary, ec);
    }
    pendingTemporaries().clear();
}

}  // namespace sorvane
