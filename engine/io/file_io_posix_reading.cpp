#include "engine/io/file_io_posix_shared.h"

namespace sorvane {
namespace fs = std::filesystem;

fs::path systemPath(const fs::path& path) { return path; }

// ---- Reading ---------------------------------------------------------------

namespace {

// A source opened non-blocking, so that opening a FIFO never waits for a writer.
constexpr int kSourceFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

OrFailure<SourceFile> SourceFile::open(const fs::path& path) {
    return fromDescriptor(::open(path.c_str(), kSourceFlags));
}

OrFailure<SourceFile> SourceFile::open(const SourceFolder& folder, const fs::path& name) {
    if (!isSingleName(name)) return failure(Fault::SourceUnreadable, EINVAL);
    return fromDescriptor(::openat(folder.descriptor(), name.c_str(), kSourceFlags));
}

OrFailure<SourceFile> SourceFile::fromDescriptor(int fd) {
    if (fd < 0) return failure(Fault::SourceUnreadable);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP;
        ::close(fd);
        return failure(Fault::SourceUnreadable, error);
    }
    // A regular file reads alike either way, but a file system in user space
    // sees the flag on every read. O_NONBLOCK is the one status flag that the
    // open set, so one call clears it without asking for the others first.
    ::fcntl(fd, F_SETFL, 0);
    SourceFile source;
    source.descriptor_ = fd;
    source.size_ = static_cast<std::uint64_t>(st.st_size);
    return source;
}

SourceFile::~SourceFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// Straight into the caller's buffer (a song is read whole, the header before
// it), with no copy and no extra calls.
std::int64_t SourceFile::read(void* buffer, std::size_t n) noexcept {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t now = ::read(descriptor_, static_cast<char*>(buffer) + got, n - got);
        if (now < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (now == 0) break;
        got += static_cast<std::size_t>(now);
    }
    return static_cast<std::int64_t>(got);
}

OrFailure<std::shared_ptr<const SourceFolder>> SourceFolder::open(const fs::path& path) {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(Fault::SourceUnreadable);
    return std::shared_ptr<const SourceFolder>(new SourceFolder(path, fd));
}

OrFailure<std::shared_ptr<const SourceFolder>> SourceFolder::subfolder(const fs::path& name) const {
    if (!isSingleName(name)) return failure(Fault::SourceUnreadable, EINVAL);
    const int fd = ::openat(descriptor_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failure(Fault::SourceUnreadable);
    return std::shared_ptr<const SourceFolder>(new SourceFolder(path_ / name, fd));
}

SourceFolder::~SourceFolder() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<std::uint64_t> SourceFolder::sizeOf(const fs::path& name) const noexcept {
    struct stat st {};
    if (::fstatat(descriptor_, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool SourceFile::seek(std::uint64_t offset) noexcept {
    return ::lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

}  // namespace sorvane
