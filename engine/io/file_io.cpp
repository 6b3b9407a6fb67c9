// The parts of the file layer that are the same on every system; the rest is
// in the file_io_posix_*.cpp parts and file_io_windows.cpp.
#include "engine/io/file_io.h"

namespace sorvane {
namespace fs = std::filesystem;

bool somethingExistsAt(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(systemPath(path), ec);
    // An error other than "not found" (no permission to look, say) leaves the
    // question open; the write that follows then fails on its own.
    return !ec && status.type() != fs::file_type::not_found;
}

OrFailure<std::unique_ptr<PendingOutput>> PendingOutput::create(const fs::path& destination) {
    auto folder = OutputFolder::open(destination.parent_path());
    if (!folder) return folder.failure();
    return create(std::move(*folder), destination.filename());
}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : file_(other.file_), descriptor_(other.descriptor_), size_(other.size_) {
    other.file_ = nullptr;
    other.descriptor_ = -1;
}

bool SourceFile::readExactly(void* buffer, std::size_t n) noexcept {
    return read(buffer, n) == static_cast<std::int64_t>(n);
}

}  // namespace sorvane
