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
    return fromDescriptor(::openat(folder.descriptor(), name.c_str(), kSourceFlags), &folder);
}

namespace {

// Three calls and no more: no status is asked for, for advice is all it gives
// (on anything but a regular file it is refused, and that is all).
void adviseReadingSoon(int fd) noexcept {
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    ::close(fd);
}

}  // namespace

void SourceFile::readSoon(const fs::path& path) noexcept { adviseReadingSoon(::open(path.c_str(), kSourceFlags)); }

void SourceFile::readSoon(const SourceFolder& folder, const fs::path& name) noexcept {
    if (!isSingleName(name)) return;
    adviseReadingSoon(::openat(folder.descriptor(), name.c_str(), kSourceFlags));
}

OrFailure<SourceFile> SourceFile::fromDescriptor(int fd, const SourceFolder* folder) {
    if (fd < 0) return failure(Fault::SourceUnreadable);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP;
        ::close(fd);
        return failure(Fault::SourceUnreadable, error);
    }
    // A regular file reads alike either way, but a file system in user space
    // sees the flag on every read. O_NONBLOCK is the one status flag that the
    // open set, so one call clears it without asking for the others first;
    // none at all for a file on the kernel's own file system of the folder it
    // was found in (not a file mounted over), a tenth of a small song's calls.
    if (!folder || !folder->plainReads_ || static_cast<std::uint64_t>(st.st_dev) != folder->device_)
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

namespace {

// Whether reads of a regular file on the file system of `fd` never look at
// the file's status flags: the kernel's own local file systems. Not a file
// system in user space, nor one over the network: those pass the flags on.
bool readsPlainly(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    constexpr unsigned long kPlain[] = {EXT4_SUPER_MAGIC, TMPFS_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC};
    return std::any_of(std::begin(kPlain), std::end(kPlain),
                       [&](unsigned long magic) { return fs.f_type == static_cast<decltype(statfs::f_type)>(magic); });
}

}  // namespace

OrFailure<std::shared_ptr<const SourceFolder>> SourceFolder::opened(fs::path path, int fd) {
    std::shared_ptr<SourceFolder> folder(new SourceFolder(std::move(path), fd));
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        folder->device_ = static_cast<std::uint64_t>(st.st_dev);
        folder->plainReads_ = readsPlainly(fd);
    }
    return std::shared_ptr<const SourceFolder>(std::move(folder));
}

OrFailure<std::shared_ptr<const SourceFolder>> SourceFolder::open(const fs::path& path) {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(Fault::SourceUnreadable);
    return opened(path, fd);
}

OrFailure<std::shared_ptr<const SourceFolder>> SourceFolder::subfolder(const fs::path& name) const {
    if (!isSingleName(name)) return failure(Fault::SourceUnreadable, EINVAL);
    const int fd = ::openat(descriptor_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failure(Fault::SourceUnreadable);
    return opened(path_ / name, fd);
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
