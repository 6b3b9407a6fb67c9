// Files on Windows: a named temporary file, created exclusively, moved into
// place by a move that refuses to replace anything. Every path reaches the
// system through systemPath(), so that deep folders work past MAX_PATH.
#include "engine/io/file_io.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>

#include <windows.h>
#include <fcntl.h>
#include <io.h>

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// The system's reason, as the POSIX side gives it where there is a counterpart,
// so that the reasons shown read the same on both.
std::error_code windowsError(DWORD code) noexcept {
    // Both "exists" codes become EEXIST, because findWay and PendingOutput::create compare the
    // result with std::errc::file_exists to decide whether another name is worth trying. A code
    // without a counterpart here keeps its own number in the system category.
    switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return errorOf(EEXIST);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return errorOf(ENOENT);
    case ERROR_ACCESS_DENIED: return errorOf(EACCES);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return errorOf(ENOSPC);
    case ERROR_WRITE_PROTECT: return errorOf(EROFS);
    case ERROR_FILENAME_EXCED_RANGE: return errorOf(ENAMETOOLONG);
    default: return {static_cast<int>(code), std::system_category()};
    }
}
// The default argument is evaluated at each call, so a call without `error` must come straight
// after the C library call that failed. Failures of the Windows API go through windowsError
// instead, as those functions report by GetLastError and not by errno.
Failure failure(Fault fault, int error = errno) noexcept { return {fault, errorOf(error)}; }

// A name like `a\b` is refused for its parent path, and `C:` for its root path. Callers join the
// name to a folder, and an absolute right-hand side would replace that folder altogether.
bool isSingleName(const fs::path& name) {
    return !name.empty() && !name.has_parent_path() && !name.has_root_path() && name != "." && name != "..";
}

// A new file at `path` opened for writing, made by this call or not at all
// (msvcrt's fopen ignores "x", so the system is asked directly).
std::FILE* createExclusively(const fs::path& path, std::error_code& error) {
    // CREATE_NEW fails when the name exists, which is what makes the file certainly ours. The
    // share mode 0 keeps others from opening or deleting it until it is closed.
    const HANDLE handle = CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = windowsError(GetLastError());
        return nullptr;
    }
    // Ownership moves along with each step: once this succeeds, closing the descriptor closes the
    // handle too, and after _fdopen a single fclose closes all three. So each failing branch
    // closes only the outermost owner, and does so before deleting, since an open file would
    // refuse it.
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (descriptor == -1) {
        error = errorOf(errno);
        CloseHandle(handle);
        DeleteFileW(systemPath(path).c_str());
        return nullptr;
    }
    std::FILE* file = _fdopen(descriptor, "wb");
    if (!file) {
        error = errorOf(errno);
        _close(descriptor);
        DeleteFileW(systemPath(path).c_str());
    }
    return file;
}

}  // namespace

// The prefixed form is taken literally by the system, without resolving "." or relative parts, so
// the path is made absolute first. With MAX_PATH at 260, a full path of 247 characters comes back
// as given and one of 248 gets the prefix. If the full form cannot be had, the path is returned
// unchanged.
fs::path systemPath(const fs::path& path) {
    const std::wstring& given = path.native();
    if (given.starts_with(L"\\\\?\\") || given.starts_with(L"\\\\.\\")) return path;
    // Asked with no buffer, the call returns the size including the closing null; with a buffer
    // that is large enough, it returns the length without it. For `C:\ab` that is 6, then 5, so a
    // second result not below the first means that the path no longer fitted.
    const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return path;
    full.resize(length);
    // Below the longest folder path the system makes without the prefix, the
    // path keeps the system's usual reading.
    if (full.size() < MAX_PATH - 12) return path;
    // A network path loses its two leading backslashes to the prefix: `\\server\share` becomes
    // `\\?\UNC\server\share`.
    if (full.starts_with(L"\\\\")) return fs::path(L"\\\\?\\UNC\\" + full.substr(2));
    return fs::path(L"\\\\?\\" + full);
}

OrFailure<SourceFile> SourceFile::open(const fs::path& path) {
    std::error_code ec;
    const fs::path at = systemPath(path);
    // The kind is checked before opening. What is neither regular nor an error gets the same
    // reasons as on POSIX: EISDIR for a folder, EOPNOTSUPP for anything else.
    if (!fs::is_regular_file(at, ec)) {
        if (ec) return Failure{Fault::SourceUnreadable, ec};
        return failure(Fault::SourceUnreadable, fs::is_directory(at, ec) ? EISDIR : EOPNOTSUPP);
    }
    SourceFile source;
    // From here `source` owns the stream, so the failing return after file_size still closes it
    // through the destructor.
    source.file_ = _wfopen(at.c_str(), L"rb");
    if (!source.file_) return failure(Fault::SourceUnreadable);
    source.size_ = fs::file_size(at, ec);
    if (ec) return Failure{Fault::SourceUnreadable, ec};
    return source;
}

// Windows has no advice of this kind (reading ahead there is reading): nothing is asked.
void SourceFile::readSoon(const fs::path&) noexcept {}
void SourceFile::readSoon(const SourceFolder&, const fs::path&) noexcept {}

OrFailure<SourceFile> SourceFile::open(const SourceFolder& folder, const fs::path& name) {
    if (!isSingleName(name)) return failure(Fault::SourceUnreadable, EINVAL);
    return open(folder.path() / name);
}

OrFailure<std::shared_ptr<const SourceFolder>> SourceFolder::open(const fs::path& path) {
    std::error_code ec;
    // An empty path means the current folder. Only the check uses "."; the object keeps the empty
    // path, so names joined to it stay bare and relative.
    const fs::path folder = path.empty() ? fs::path(".") : path;
    if (!fs::is_directory(systemPath(folder), ec))
        return ec ? Failure{Fault::SourceUnreadable, ec} : failure(Fault::SourceUnreadable, ENOTDIR);
    // No descriptor is opened, hence the -1: the folder is known by its path alone, and each later
    // call resolves that path afresh.
    return std::shared_ptr<const SourceFolder>(new SourceFolder(path, -1));
}

OrFailure<std::shared_ptr<const SourceFolder>> SourceFolder::subfolder(const fs::path& name) const {
    if (!isSingleName(name)) return failure(Fault::SourceUnreadable, EINVAL);
    const fs::path at = path_ / name;
    std::error_code ec;
    // symlink_status looks at the name itself, where status would follow a link and report its
    // target as a folder.
    const auto status = fs::symlink_status(systemPath(at), ec);
    if (ec) return Failure{Fault::SourceUnreadable, ec};
    if (status.type() == fs::file_type::symlink) return failure(Fault::SourceUnreadable, ELOOP);
    if (status.type() != fs::file_type::directory) return failure(Fault::SourceUnreadable, ENOTDIR);
    return std::shared_ptr<const SourceFolder>(new SourceFolder(at, -1));
}

SourceFolder::~SourceFolder() = default;

std::optional<std::uint64_t> SourceFolder::sizeOf(const fs::path& name) const noexcept {
    // Building the paths can allocate and throw, which must not leave a noexcept function; the
    // caller then sees an unknown size.
    try {
        std::error_code ec;
        const auto size = fs::file_size(systemPath(path_ / name), ec);
        if (ec) return std::nullopt;
        return size;
    } catch (...) {
        return std::nullopt;
    }
}

// The offset is converted to a signed number, so one above the largest signed 64-bit value turns
// negative and the seek is refused.
bool SourceFile::seek(std::uint64_t offset) noexcept {
    return _fseeki64(file_, static_cast<__int64>(offset), SEEK_SET) == 0;
}

SourceFile::~SourceFile() {
    if (file_) std::fclose(file_);
}

// A short count without a stream error is the end of the file: with 40 bytes left, asking for 100
// gives 40, then 0. After an error the bytes already placed in the buffer are not reported, only
// -1.
std::int64_t SourceFile::read(void* buffer, std::size_t n) noexcept {
    const std::size_t got = std::fread(buffer, 1, n, file_);
    if (got < n && std::ferror(file_)) return -1;
    return static_cast<std::int64_t>(got);
}

OrFailure<std::shared_ptr<const OutputFolder>> OutputFolder::open(const fs::path& path) {
    std::error_code ec;
    const fs::path folder = path.empty() ? fs::path(".") : path;
    if (!fs::is_directory(systemPath(folder), ec)) return ec ? Failure{Fault::WriteFailed, ec} : failure(Fault::WriteFailed, ENOTDIR);
    return std::shared_ptr<const OutputFolder>(new OutputFolder(path, -1, {}, PublishingWay::RenameNoReplace));
}

OrFailure<std::shared_ptr<const OutputFolder>> OutputFolder::subfolder(const fs::path& name) const {
    if (!isSingleName(name)) return failure(Fault::WriteFailed, EINVAL);
    const fs::path at = path_ / name;
    std::error_code ec;
    const auto status = fs::symlink_status(systemPath(at), ec);
    // A missing name is an ordinary case here, so it is looked for before anything else and the
    // folder is made.
    if (status.type() == fs::file_type::not_found) {
        // create_directory also returns false, but without an error, when the folder already
        // exists; another thread making it first is therefore no failure.
        if (!fs::create_directory(systemPath(at), ec) && ec) return Failure{Fault::WriteFailed, ec};
    } else if (status.type() == fs::file_type::symlink) {
        return failure(Fault::WriteFailed, ELOOP);
    } else if (status.type() != fs::file_type::directory) {
        return failure(Fault::WriteFailed, ENOTDIR);
    }
    return std::shared_ptr<const OutputFolder>(new OutputFolder(at, -1, {}, way()));
}

OutputFolder::~OutputFolder() = default;

bool OutputFolder::holds(const fs::path& name) const { return somethingExistsAt(path_ / name); }

void OutputFolder::settle(PublishingWay way) const noexcept { way_.store(way, std::memory_order_relaxed); }

namespace {

// Set by the first cancel: from then on no output is made or published.
std::atomic<bool> cancelled{false};

// The temporary files of the conversions under way.
std::mutex pendingMutex;
// Every use must hold pendingMutex. The set is built on first use.
std::set<fs::path>& pendingTemporaries() {
    static std::set<fs::path> paths;
    return paths;
}

void forgetPending(const fs::path& temporary) {
    const std::lock_guard lock(pendingMutex);
    pendingTemporaries().erase(temporary);
}

bool removeFile(const fs::path& path) noexcept {
    std::error_code ec;
    try {
        return fs::remove(systemPath(path), ec);
    } catch (const std::bad_alloc&) {
        // No memory for the long form: the path as it is may still do.
        return fs::remove(path, ec);
    }
}

// The random part sets processes apart and the counter sets threads of this one apart, as in
// `.sorvane-52-0.part`. Uniqueness is not relied upon: exclusive creation detects a clash and the
// callers try another name.
std::wstring temporaryName() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return L".sorvane-" + std::to_wstring(engine() % 1000000007ULL) + L"-" + std::to_wstring(counter.fetch_add(1)) +
           L".part";
}

}  // namespace

OrFailure<PublishingWay> OutputFolder::findWay() const {
    // A file made and removed again says whether files can be made here.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path probe = path_ / temporaryName();
        std::error_code error;
        if (std::FILE* file = createExclusively(probe, error)) {
            std::fclose(file);
            std::error_code ec;
            fs::remove(systemPath(probe), ec);
            return way();
        }
        // Only a taken name is cured by a new one; any other reason is reported at once.
        if (error != std::errc::file_exists) return Failure{Fault::WriteFailed, error};
    }
    return failure(Fault::WriteFailed, EEXIST);
}

OrFailure<std::unique_ptr<PendingOutput>> PendingOutput::create(std::shared_ptr<const OutputFolder> folder,
                                                                 const fs::path& name) {
    if (!isSingleName(name)) return failure(Fault::WriteFailed, EINVAL);
    if (cancelled.load()) return failure(Fault::WriteFailed, ECANCELED);
    std::unique_ptr<PendingOutput> output(new PendingOutput);
    output->folder_ = std::move(folder);
    output->name_ = name;
    output->way_ = PublishingWay::RenameNoReplace;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path temporary = output->folder_->path() / temporaryName();
        // Created afresh or not at all, never through an existing name or link.
        std::error_code error;
        output->file_ = createExclusively(temporary, error);
        if (output->file_) {
            // Set only after the file was made, so the destructor can never remove a file that
            // belongs to someone else.
            output->temporary_ = temporary;
            const std::lock_guard lock(pendingMutex);
            pendingTemporaries().insert(temporary);
            return output;
        }
        if (error != std::errc::file_exists) return Failure{Fault::WriteFailed, error};
    }
    return failure(Fault::WriteFailed, EEXIST);
}

bool PendingOutput::removeWhatWasMade() noexcept {
    if (temporary_.empty()) return true;
    const bool removed = removeFile(temporary_);
    forgetPending(temporary_);
    return removed;
}

// Closing comes first, because the file was opened without sharing and could not be removed while
// open.
PendingOutput::~PendingOutput() {
    if (file_) std::fclose(file_);
    if (!published_) removeWhatWasMade();
}

// The stream is closed before publishing, as an open file could not be moved. Every early return
// leaves temporary_ set and published_ false, so the destructor removes the file.
std::optional<Failure> PendingOutput::commit() {
    const bool written = std::fflush(file_) == 0 && !std::ferror(file_);
    // Kept now, since fclose may overwrite errno.
    const int writeError = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!written) return failure(Fault::WriteFailed, writeError);
    if (!closed) return failure(Fault::WriteFailed);
    if (cancelled.load()) return failure(Fault::WriteFailed, ECANCELED);
    if (auto failed = publish()) return failed;
    forgetPending(temporary_);
    temporary_.clear();
    published_ = true;
    return std::nullopt;
}

std::optional<Failure> PendingOutput::publish() {
    const fs::path destination = folder_->path() / name_;
    // Without MOVEFILE_REPLACE_EXISTING the move fails if the destination exists, so the check and
    // the move are one step.
    if (MoveFileExW(systemPath(temporary_).c_str(), systemPath(destination).c_str(), MOVEFILE_WRITE_THROUGH))
        return std::nullopt;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return Failure{Fault::DestinationExists};
    return Failure{Fault::WriteFailed, windowsError(error)};
}

void cancelPendingOutputs() noexcept { cancelled.store(true); }

bool pendingOutputsCancelled() noexcept { return cancelled.load(); }

// A file open for writing cannot be removed on Windows: those under way stay
// until their writers, stopped at their next block, remove them.
void removePendingOutputsBeforeExit() noexcept { removePendingOutputs(); }

void removePendingOutputs() noexcept {
    // Set before the lock is taken, so that create and commit calls which check from now on
    // refuse. A file that cannot be removed yet is left to its PendingOutput, whose destructor
    // goes by its own temporary_ and not by this set.
    cancelled.store(true);
    const std::lock_guard lock(pendingMutex);
    for (const fs::path& temporary : pendingTemporaries()) {
        removeFile(temporary);
    }
    pendingTemporaries().clear();
}

// MOVEFILE_WRITE_THROUGH has put every published file on the device already.
std::error_code flushPublishedOutputs() noexcept { return {}; }

}  // namespace sorvane
