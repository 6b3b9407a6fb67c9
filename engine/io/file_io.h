#pragma once

// Files as the converter reads and writes them. One header; the system's side
// lives in the file_io_posix_*.cpp parts and file_io_windows.cpp.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "engine/conversion_result.h"

namespace sorvane {

// The path as the system's own calls take it whatever its length: unchanged on
// POSIX; on Windows, a path that reaches MAX_PATH made absolute in the "\\?\"
// form, the one form those calls accept past that length.
std::filesystem::path systemPath(const std::filesystem::path& path);

// Anything at all at the path, a dangling link or a folder included (links are not followed).
bool somethingExistsAt(const std::filesystem::path& path);

class SourceFolder;

// A regular file opened for reading. Folders, pipes and devices are refused, so
// that a conversion never blocks on a FIFO or reads an endless device.
class SourceFile {
public:
    // The file, or SourceUnreadable with the system's reason (EISDIR for a
    // folder, EOPNOTSUPP for a pipe or device).
    static OrFailure<SourceFile> open(const std::filesystem::path& path);
    // The file `name` in a folder held open: found relative to it, so that its
    // full path may be longer than the system takes.
    static OrFailure<SourceFile> open(const SourceFolder& folder, const std::filesystem::path& name);
    // Asks the system to start reading the file now, for a conversion of it
    // soon after, and waits for nothing: a song that is not in memory yet is
    // read while the one before it is converted. Takes what open() takes; a
    // file that cannot be opened is left for the conversion to find out.
    static void readSoon(const std::filesystem::path& path) noexcept;
    static void readSoon(const SourceFolder& folder, const std::filesystem::path& name) noexcept;
    SourceFile(SourceFile&& other) noexcept;
    SourceFile& operator=(SourceFile&&) = delete;
    ~SourceFile();

    std::uint64_t size() const noexcept { return size_; }
    bool seek(std::uint64_t offset) noexcept;
    // Up to n bytes at the current position: the count (0 at the end), or -1 on a read error.
    std::int64_t read(void* buffer, std::size_t n) noexcept;
    // Exactly n bytes, or false. After a failed read or seek, errno says why.
    bool readExactly(void* buffer, std::size_t n) noexcept;

private:
    SourceFile() = default;
    // `folder`: the folder it was opened in, if any.
    static OrFailure<SourceFile> fromDescriptor(int fd, const SourceFolder* folder = nullptr);
    std::FILE* file_ = nullptr;  // Windows
    int descriptor_ = -1;        // POSIX: read straight, with no stream in between
    std::uint64_t size_ = 0;
};

// A folder of sources held open, so that the folders below it and the files in
// it are found relative to it: a walk goes as deep as the tree goes, past the
// longest path the system takes (PATH_MAX), as `find` does.
class SourceFolder {
public:
    // A folder found by its path as given (links followed: the user named it);
    // else SourceUnreadable with the system's reason.
    static OrFailure<std::shared_ptr<const SourceFolder>> open(const std::filesystem::path& path);
    // The folder `name` (a single name) directly in this one, never through a link.
    OrFailure<std::shared_ptr<const SourceFolder>> subfolder(const std::filesystem::path& name) const;

    SourceFolder(const SourceFolder&) = delete;
    SourceFolder& operator=(const SourceFolder&) = delete;
    ~SourceFolder();

    // The path as the user will recognise it (it may be longer than the system takes).
    const std::filesystem::path& path() const noexcept { return path_; }
    // The open folder on POSIX; -1 on Windows, where the path is used.
    int descriptor() const noexcept { return descriptor_; }
    // The size of the regular file `name` here (links followed), or nothing.
    std::optional<std::uint64_t> sizeOf(const std::filesystem::path& name) const noexcept;

private:
    friend class SourceFile;
    SourceFolder(std::filesystem::path path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}
    // POSIX: the folder opened as `descriptor`, with what is known of its file system.
    static OrFailure<std::shared_ptr<const SourceFolder>> opened(std::filesystem::path path, int descriptor);
    std::filesystem::path path_;
    int descriptor_;
    // POSIX: the folder's device, and whether its file system is one of the
    // kernel's own, whose reads of a regular file never look at its status flags.
    std::uint64_t device_ = 0;
    bool plainReads_ = false;
};

// How an output gets its name without ever replacing another file, best first.
// The way is found once per output folder, before its first output is
// written, from what the file system refuses.
enum class PublishingWay {
    Unknown,
    UnnamedFile,      // written without a name, then linked in (O_TMPFILE): nothing to leave behind
    RenameNoReplace,  // a named temporary file renamed with a flag that refuses an existing name
    LinkThenUnlink,   // a named temporary file hard-linked to its name, then unlinked
    // The name reserved by an exclusive create of a file that starts with a
    // marker, beside a small locked companion that says a live run owns it;
    // the output is written into the reservation behind the marker, and its
    // first bytes go over the marker last. Where there is no unnamed file, no
    // flag and no link (FAT, exFAT): a kill leaves at most a marked file
    // beside its companion, which the next run removes. Nothing is renamed
    // or removed on the way to a finished song: fusefat corrupts a folder
    // when a file with a long name leaves it (measured).
    ReserveThenFill,
    InPlace,          // the name itself created exclusively and written into, removed on failure
};

// A folder held open for writing outputs into. Outputs are created relative to
// the open folder, so a link swapped in for it (or for a folder above it)
// after it was opened is never followed.
class OutputFolder {
public:
    // An existing folder, found by its path as given (links followed: the user
    // named it); else WriteFailed with the system's reason.
    static OrFailure<std::shared_ptr<const OutputFolder>> open(const std::filesystem::path& path);
    // The folder `name` (a single name) directly in this one, made when missing.
    // Anything else at that name is refused: a link, even to a folder, with
    // ELOOP, anything else with ENOTDIR.
    OrFailure<std::shared_ptr<const OutputFolder>> subfolder(const std::filesystem::path& name) const;

    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder();

    const std::filesystem::path& path() const noexcept { return path_; }
    // Anything at all at `name` in this folder (links are not followed),
    // other than what a run that died left there: a reservation whose
    // temporary companion no live run holds is removed, with its companion.
    bool holds(const std::filesystem::path& name) const;
    // The way outputs are given their names here; Unknown until it is found.
    PublishingWay way() const noexcept { return way_.load(std::memory_order_relaxed); }
    // Finds that way, when it is not known yet, by trying each with an empty
    // file under a temporary name (never a name of the user's): so it also
    // tells whether files can be made here at all (WriteFailed with the
    // system's reason).
    OrFailure<PublishingWay> findWay() const;

private:
    friend class PendingOutput;
    friend std::error_code flushPublishedOutputs() noexcept;
    struct Identity {
        std::uint64_t device = 0, inode = 0;
        auto operator<=>(const Identity&) const = default;
    };
    OutputFolder(std::filesystem::path path, int descriptor, Identity identity, PublishingWay way)
        : path_(std::move(path)), descriptor_(descriptor), identity_(identity), way_(way) {}
    // Remembers the way found here, for this folder and for every later opening of it.
    void settle(PublishingWay way) const noexcept;
    // Removes, once per folder in this process, the temporary files and
    // reservations that runs which died left here; never a live run's.
    void removeLeftoversOnce() const noexcept;
    // Whether this process has removed them already (a removal under way is not done).
    bool leftoversRemoved() const noexcept;

    std::filesystem::path path_;
    int descriptor_;  // the open folder (POSIX)
    Identity identity_;
    mutable std::atomic<PublishingWay> way_;
};

// The output of one conversion. Until commit() succeeds, nothing stands under
// the destination's name that this object made: what it wrote is removed when
// it goes away, and by removePendingOutputs() at any moment before. An existing
// name is never replaced by any way.
class PendingOutput {
public:
    // The output `name` started in `folder`; DestinationExists when the name is
    // taken (written in place, the name is claimed at once), else WriteFailed
    // with the system's reason.
    static OrFailure<std::unique_ptr<PendingOutput>> create(std::shared_ptr<const OutputFolder> folder,
                                                            const std::filesystem::path& name);
    // The same, the destination's folder opened by its path.
    static OrFailure<std::unique_ptr<PendingOutput>> create(const std::filesystem::path& destination);
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    std::FILE* stream() const noexcept { return file_; }

    // Closes the file, checking that everything reached it, and gives it its
    // name: none when done, else DestinationExists or WriteFailed with the
    // system's reason.
    std::optional<Failure> commit();

    struct Slot;

private:
    PendingOutput() = default;
    bool removeWhatWasMade() noexcept;
    std::optional<Failure> publish();
    void notePublished() noexcept;
    static void retireCompanion(const std::shared_ptr<const OutputFolder>& folder, const std::string& name) noexcept;

    std::shared_ptr<const OutputFolder> folder_;
    std::filesystem::path name_;
    std::filesystem::path temporary_;  // empty for an unnamed file, or when written in place
    PublishingWay way_ = PublishingWay::Unknown;
    bool reserved_ = false;  // the reservation at name_ is ours and not yet a finished song
    // With ReserveThenFill, the folder's outputs of this process one at a time.
    std::unique_lock<std::recursive_mutex> alone_;
    int descriptor_ = -1;
    int companion_ = -1;  // ReserveThenFill: the locked file at temporary_
    // ReserveThenFill: the output's first bytes, held back while the marker
    // stands in their place, and how long the output is.
    std::array<char, 32> head_{};
    std::int64_t length_ = 0;
    std::FILE* file_ = nullptr;
    std::error_code writeError_;
    Slot* slot_ = nullptr;
    bool published_ = false;
};

// Stops every output of this process that is not yet published: no output is
// made or published from now on, and each one under way, at its next block or
// at its commit, fails with ECANCELED, closes its file and then removes it. A
// file is never removed while a write into it is under way (FAT through FUSE
// corrupts the medium when an open file is unlinked and then written). For a
// signal handler, and for a window that closes while a batch runs: one atomic
// store, from any thread. For good: a process that cancels is ending.
void cancelPendingOutputs() noexcept;
// Whether cancelPendingOutputs() (or a sweep) came.
bool pendingOutputsCancelled() noexcept;

// Cancels, and removes at once every output under way that is between two
// blocks; one being written removes itself after its block. Finished outputs
// are not touched. Safe in a signal handler (no lock, no allocation); it waits
// for a sweep under way on another thread, so a caller outside a handler
// blocks the signals whose handlers call it while it runs.
void removePendingOutputs() noexcept;

// For a process about to end at once (a second Ctrl-C): what
// removePendingOutputs() removes, and the reservations of outputs being
// written too, whose temporary files stay for the next run to remove. Safe in
// a signal handler.
void removePendingOutputsBeforeExit() noexcept;

// Puts everything published since the last call on the device (one flush per
// output file system; through FUSE, of each new file), so that a batch that
// says it is done is done even if the medium is pulled out next; and removes
// the last companions of ReserveThenFill. Call it once at the end of a batch.
// The first failure's reason, or none.
std::error_code flushPublishedOutputs() noexcept;

}  // namespace sorvane
