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
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SourceFile source;
    source.file_ = ::fdopen(fd, "rb");
    if (!source.file_) {
        const Failure failed = failure(Fault::SourceUnreadable);
        ::close(fd);
        return failed;
    }
    // Unbuffered: every read goes straight into the caller's buffer (a song is
    // read whole, the header before it), with no copy and no extra calls.
    std::setvbuf(source.file_, nullptr, _IONBF, 0);
    source.size_ = static_cast<std::uint64_t>(st.st_size);
    return source;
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

bool SourceFile::seek(std::uint64_t offset) noexcept { return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0; }

}  // namespace sorvane
