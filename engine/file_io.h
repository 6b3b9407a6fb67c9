#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/conversion_result.h"

namespace sorvane {

// Anything at all at the path, a dangling link or a folder included (links are not followed).
bool somethingExistsAt(const std::filesystem::path& path);

// A regular file opened for reading. Folders, pipes and devices are refused, so
// that a conversion never blocks on a FIFO or reads an endless device.
class SourceFile {
public:
    // The file, or SourceUnreadable with the system's reason.
    static OrFailure<SourceFile> open(const std::filesystem::path& path);
    SourceFile(SourceFile&& other) noexcept;
    SourceFile& operator=(SourceFile&&) = delete;
    ~SourceFile();

    std::uint64_t size() const noexcept { return size_; }
    bool seek(std::uint64_t offset) noexcept;
    // Up to n bytes at the current position: the count (0 at the end), or -1 on a read error.
    std::int64_t read(void* buffer, std::size_t n) noexcept;
    // Exactly n bytes, or false.
    bool readExactly(void* buffer, std::size_t n) noexcept;

private:
    SourceFile() = default;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

// The output of one conversion: written to a fresh temporary file beside the
// destination and moved into place only when complete, never over anything
// that has appeared at the destination in the meantime. Until commit()
// succeeds, the temporary file is removed when this object goes away.
class PendingOutput {
public:
    // A fresh temporary file for the output, or WriteFailed with the system's reason.
    static OrFailure<std::unique_ptr<PendingOutput>> create(const std::filesystem::path& destination);
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    std::FILE* stream() const noexcept { return file_; }

    // Closes the file, checking that everything reached it, and moves it into
    // place: none when done, else DestinationExists or WriteFailed.
    std::optional<Failure> commit();

private:
    PendingOutput(std::FILE* file, std::filesystem::path temporary, std::filesystem::path destination)
        : file_(file), temporary_(std::move(temporary)), destination_(std::move(destination)) {}
    std::FILE* file_;
    std::filesystem::path temporary_;
    std::filesystem::path destination_;
};

// Removes the temporary file of every conversion of this process still under
// way, so that a program ending in the middle of a run leaves nothing partial
// behind; those conversions then fail. Finished outputs are not touched.
void removePendingOutputs() noexcept;

}  // namespace sorvane
