// Files on POSIX systems (Linux first: O_TMPFILE, renameat2 and syncfs are
// used where the system has them).
#include "engine/file_io.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace sorvane {
namespace fs = std::filesystem;

namespace {

constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

Failure failure(Fault fault, int error = errno) noexcept { return {fault, errorOf(error)}; }
// A failure to write, or the name taken, which needs no reason beside it.
Failure writeFailure(int error = errno) noexcept {
    return error == EEXIST ? Failure{Fault::DestinationExists} : failure(Fault::WriteFailed, error);
}

// A single name: no folder part, not "." or "..".
bool isSingleName(const fs::path& name) {
    return !name.empty() && !name.has_parent_path() && !name.has_root_path() && name != "." && name != "..";
}

}  // namespace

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


// ---- The ways found per folder -----------------------------------------------

namespace {

// The way found for each folder this process has written into, so that a
// folder opened again (the next file of the window's run) needs no new search.
std::mutex waysMutex;
std::map<std::pair<std::uint64_t, std::uint64_t>, PublishingWay>& knownWays() {
    static std::map<std::pair<std::uint64_t, std::uint64_t>, PublishingWay> ways;
    return ways;
}

using DeviceAndInode = std::pair<std::uint64_t, std::uint64_t>;

// What tells an open folder apart from every other; the descriptor is closed
// when the system cannot say.
OrFailure<DeviceAndInode> deviceAndInodeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const Failure failed = failure(Fault::WriteFailed);
        ::close(fd);
        return failed;
    }
    return DeviceAndInode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

OrFailure<std::shared_ptr<const OutputFolder>> OutputFolder::open(const fs::path& path) {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(Fault::WriteFailed);
    const OrFailure<DeviceAndInode> id = deviceAndInodeOf(fd);
    if (!id) return id.failure();
    const Identity identity{id->first, id->second};
    PublishingWay way = PublishingWay::Unknown;
    {
        const std::lock_guard lock(waysMutex);
        if (auto it = knownWays().find({identity.device, identity.inode}); it != knownWays().end()) way = it->second;
    }
    return std::shared_ptr<const OutputFolder>(new OutputFolder(path, fd, identity, way));
}

OrFailure<std::shared_ptr<const OutputFolder>> OutputFolder::subfolder(const fs::path& name) const {
    if (!isSingleName(name)) return failure(Fault::WriteFailed, EINVAL);
    if (::mkdirat(descriptor_, name.c_str(), 0777) != 0 && errno != EEXIST) return failure(Fault::WriteFailed);
    // O_NOFOLLOW: a link standing at the name, even to a folder, is refused.
    const int fd = ::openat(descriptor_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const Failure failed = failure(Fault::WriteFailed);
        // The system says "not a folder" for a link too; say that it is a link.
        struct stat st {};
        if (failed.reason == std::errc::not_a_directory &&
            ::fstatat(descriptor_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return failure(Fault::WriteFailed, ELOOP);
        return failed;
    }
    const OrFailure<DeviceAndInode> id = deviceAndInodeOf(fd);
    if (!id) return id.failure();
    const Identity identity{id->first, id->second};
    // A subfolder on the same file system publishes as its parent does.
    const PublishingWay way = identity.device == identity_.device ? this->way() : PublishingWay::Unknown;
    return std::shared_ptr<const OutputFolder>(new OutputFolder(path_ / name, fd, identity, way));
}

OutputFolder::~OutputFolder() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool OutputFolder::holds(const fs::path& name) const {
    struct stat st {};
    return ::fstatat(descriptor_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void OutputFolder::settle(PublishingWay way) const noexcept {
    way_.store(way, std::memory_order_relaxed);
    try {
        const std::lock_guard lock(waysMutex);
        knownWays()[{identity_.device, identity_.inode}] = way;
    } catch (...) {
        // Not remembered: the next opening of this folder finds the way again.
    }
}

// ---- Outputs not yet published, as a signal handler sees them ----------------
//
// Each output under way holds a slot: the folder's descriptor and the name to
// remove (none for an unnamed file). removePendingOutputs() may run in a signal
// handler, so the slots are fixed records in chunks that are never freed, and
// every change of hands is one atomic exchange of the slot's state.

struct PendingOutput::Slot {
    enum State : int {
        Free,
        Claimed,     // being filled by its owner; its file may not exist yet
        Cancelled,   // a sweep came while Claimed: the owner removes what it made
        Armed,       // the file exists under `name` (or unnamed): a sweep removes it
        Held,        // its owner is publishing or removing it; a sweep passes it by
        Removing,    // a sweep is removing it
        Removed,     // a sweep removed it; the owner's conversion fails
    };
    std::atomic<int> state{Free};
    int folder = -1;
    char name[NAME_MAX + 1] = {};
};

namespace {

using Slot = PendingOutput::Slot;

struct SlotChunk {
    Slot slots[64];
    std::atomic<SlotChunk*> next{nullptr};
};

SlotChunk firstChunk;
// Set by the first sweep: from then on no output is made or published.
std::atomic<bool> sweeping{false};

Slot* claimSlot() {
    SlotChunk* chunk = &firstChunk;
    for (;;) {
        for (Slot& slot : chunk->slots) {
            int expected = Slot::Free;
            if (slot.state.compare_exchange_strong(expected, Slot::Claimed)) return &slot;
        }
        SlotChunk* next = chunk->next.load();
        if (!next) {
            auto* fresh = new SlotChunk;  // never freed: a handler may be walking the chunks
            fresh->slots[0].state.store(Slot::Claimed);
            SlotChunk* none = nullptr;
            if (chunk->next.compare_exchange_strong(none, fresh)) return &fresh->slots[0];
            delete fresh;  // another thread appended first; nobody else has seen this one
            next = none;
        }
        chunk = next;
    }
}

void fillSlot(Slot& slot, int folder, const char* name) noexcept {
    slot.folder = folder;
    std::strncpy(slot.name, name, NAME_MAX);
    slot.name[NAME_MAX] = '\0';
}

// Takes the slot back from a sweep's hands or its own; true when the file is still there.
bool holdSlot(Slot& slot) noexcept {
    int expected = Slot::Armed;
    if (slot.state.compare_exchange_strong(expected, Slot::Held)) return true;
    while (slot.state.load() == Slot::Removing) std::this_thread::yield();
    return false;
}

std::string temporaryName() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return ".sorvane-" + std::to_string(engine() % 1000000007ULL) + "-" + std::to_string(counter.fetch_add(1)) +
           ".part";
}

// The system does not offer this way here (as opposed to a failure of this file).
bool refusesUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}
bool refusesRenameFlag(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }
bool refusesHardLinks(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS || error == EINVAL ||
           error == EXDEV;
}

// Output streams that note the system's reason when a write fails.
struct StreamTarget {
    int descriptor;
    std::error_code* error;
};

ssize_t writeToDescriptor(void* cookie, const char* bytes, size_t n) {
    auto* target = static_cast<StreamTarget*>(cookie);
    size_t done = 0;
    while (done < n) {
        const ssize_t wrote = ::write(target->descriptor, bytes + done, n - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            *target->error = lastError();
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(wrote);
    }
    return static_cast<ssize_t>(done);
}

int seekDescriptor(void* cookie, off64_t* position, int whence) {
    auto* target = static_cast<StreamTarget*>(cookie);
    const off64_t at = ::lseek64(target->descriptor, *position, whence);
    if (at < 0) {
        *target->error = lastError();
        return -1;
    }
    *position = at;
    return 0;
}

int releaseTarget(void* cookie) {
    delete static_cast<StreamTarget*>(cookie);
    return 0;  // the descriptor is closed by its owner, who checks that close
}

std::FILE* streamOver(int descriptor, std::error_code& error) {
    auto* target = new (std::nothrow) StreamTarget{descriptor, &error};
    if (!target) return nullptr;
    static const cookie_io_functions_t functions{nullptr, writeToDescriptor, seekDescriptor, releaseTarget};
    std::FILE* file = ::fopencookie(target, "wb", functions);
    if (!file) {
        delete target;
        return nullptr;
    }
    // Unbuffered: the converter writes in blocks of its own, each then one write.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// What was published since the last flush. A file system's own syncfs is by
// far the cheapest flush (20,000 small files: 0.6 s against 10 s for an fsync
// of each); but through FUSE it does not reach the daemon that writes the
// device, while fsync does, so there each new file and its folder is flushed.
struct Published {
    std::map<std::uint64_t, bool> throughFuse;            // by device
    std::vector<std::pair<std::uint64_t, int>> fileSystems;  // device, a descriptor on it
    std::vector<std::pair<std::shared_ptr<const OutputFolder>, std::string>> files;  // through FUSE
};
std::mutex publishedMutex;
Published& published() {
    static Published record;
    return record;
}

bool isFuse(int folder) {
    struct statfs st {};
    return ::fstatfs(folder, &st) == 0 && st.f_type == kFuseMagic;
}

}  // namespace

void PendingOutput::notePublished() noexcept {
    try {
        const std::lock_guard lock(publishedMutex);
        Published& record = published();
        const std::uint64_t device = folder_->identity_.device;
        auto kind = record.throughFuse.find(device);
        if (kind == record.throughFuse.end()) {
            kind = record.throughFuse.emplace(device, isFuse(folder_->descriptor_)).first;
            const int copy = kind->second ? -1 : ::fcntl(folder_->descriptor_, F_DUPFD_CLOEXEC, 0);
            if (copy >= 0) record.fileSystems.emplace_back(device, copy);
        }
        if (kind->second) record.files.emplace_back(folder_, name_.string());
    } catch (...) {
    }
}

namespace {

// Names an unnamed file: through /proc, or where /proc is missing straight
// from the descriptor (which needs a privilege).
bool linkUnnamed(int fd, int dir, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0;
}

struct FoundWay {
    PublishingWay way = PublishingWay::Unknown;
    std::error_code reason;  // when the folder takes no file at all
};

// Finds the best way this folder's file system offers by trying each with an
// empty file under a temporary name, before any output is written: what a
// file system refuses it refuses at once, with EINVAL, EPERM or EOPNOTSUPP.
FoundWay findWay(int dir) {
    const int unnamed = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (unnamed >= 0) {
        const std::string probe = temporaryName();
        const bool linked = linkUnnamed(unnamed, dir, probe.c_str());
        ::close(unnamed);
        if (linked) {
            ::unlinkat(dir, probe.c_str(), 0);
            return {PublishingWay::UnnamedFile, {}};
        }
    } else if (!refusesUnnamedFiles(errno)) {
        return {PublishingWay::Unknown, lastError()};
    }

    const std::string from = temporaryName(), to = temporaryName();
    const int named = ::openat(dir, from.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (named < 0) return {PublishingWay::Unknown, lastError()};
    ::close(named);
    FoundWay found;
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) {
        found.way = PublishingWay::RenameNoReplace;
    } else if (!refusesRenameFlag(errno)) {
        found.reason = lastError();
    } else if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
        found.way = PublishingWay::LinkThenUnlink;
    } else if (refusesHardLinks(errno)) {
        found.way = PublishingWay::InPlace;
    } else {
        found.reason = lastError();
    }
    ::unlinkat(dir, from.c_str(), 0);
    ::unlinkat(dir, to.c_str(), 0);
    return found;
}

}  // namespace

OrFailure<PublishingWay> OutputFolder::findWay() const {
    if (const PublishingWay known = way(); known != PublishingWay::Unknown) return known;
    const FoundWay found = sorvane::findWay(descriptor_);
    if (found.way == PublishingWay::Unknown) return Failure{Fault::WriteFailed, found.reason};
    settle(found.way);
    return found.way;
}

OrFailure<std::unique_ptr<PendingOutput>> PendingOutput::create(std::shared_ptr<const OutputFolder> folder,
                                                                 const fs::path& name) {
    if (!isSingleName(name) || name.native().size() > NAME_MAX) return failure(Fault::WriteFailed, EINVAL);
    std::unique_ptr<PendingOutput> output(new PendingOutput);
    output->folder_ = std::move(folder);
    output->name_ = name;
    const int dir = output->folder_->descriptor_;

    Slot* slot = claimSlot();
    output->slot_ = slot;
    if (sweeping.load()) return failure(Fault::WriteFailed, ECANCELED);

    const OrFailure<PublishingWay> found = output->folder_->findWay();
    if (!found) return found.failure();
    const PublishingWay way = *found;
    if (way == PublishingWay::UnnamedFile) {
        fillSlot(*slot, dir, "");
        const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) return failure(Fault::WriteFailed);
        output->descriptor_ = fd;
    }
    if (way == PublishingWay::RenameNoReplace || way == PublishingWay::LinkThenUnlink) {
        for (int attempt = 0; attempt < 16 && output->descriptor_ < 0; ++attempt) {
            const std::string temporary = temporaryName();
            fillSlot(*slot, dir, temporary.c_str());
            const int fd = ::openat(dir, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                output->descriptor_ = fd;
                output->temporary_ = temporary;
            } else if (errno != EEXIST) {
                return failure(Fault::WriteFailed);
            }
        }
        if (output->descriptor_ < 0) return failure(Fault::WriteFailed, EEXIST);
    }
    if (way == PublishingWay::InPlace) {
        fillSlot(*slot, dir, name.c_str());
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return writeFailure();  // EEXIST: the name is taken
        output->descriptor_ = fd;
    }
    output->way_ = way;

    int expected = Slot::Claimed;
    if (!slot->state.compare_exchange_strong(expected, Slot::Armed)) {
        // A sweep came while the file was being made: it goes with `output`.
        return failure(Fault::WriteFailed, ECANCELED);
    }
    output->file_ = streamOver(output->descriptor_, output->writeError_);
    if (!output->file_) return failure(Fault::WriteFailed, ENOMEM);
    return output;
}

// Removes this output's file by its name, when it has one that this object made.
bool PendingOutput::removeWhatWasMade() noexcept {
    const int dir = folder_->descriptor_;
    if (!temporary_.empty()) return ::unlinkat(dir, temporary_.c_str(), 0) == 0;
    if (way_ == PublishingWay::InPlace) return ::unlinkat(dir, name_.c_str(), 0) == 0;
    return true;  // an unnamed file vanishes with its descriptor
}

PendingOutput::~PendingOutput() {
    if (file_) std::fclose(file_);
    if (slot_) {
        const int state = slot_->state.load();
        if (state == Slot::Cancelled || state == Slot::Claimed) {
            // Not armed: create() gave up, and any file it made it removes here.
            if (descriptor_ >= 0 && !published_) removeWhatWasMade();
        } else if (!published_ && (state == Slot::Held || holdSlot(*slot_))) {
            removeWhatWasMade();
        }
        slot_->folder = -1;
        slot_->state.store(Slot::Free);
    }
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<Failure> PendingOutput::commit() {
    const bool written = std::fflush(file_) == 0 && !std::ferror(file_);
    std::fclose(file_);
    file_ = nullptr;
    if (!written) return Failure{Fault::WriteFailed, writeError_ ? writeError_ : errorOf(EIO)};
    if (!holdSlot(*slot_)) return failure(Fault::WriteFailed, ECANCELED);

    if (auto failed = publish()) return failed;
    published_ = true;
    // A file system may report a failed write only here (NFS, FUSE).
    const int fd = std::exchange(descriptor_, -1);
    if (::close(fd) != 0) {
        const Failure failed = failure(Fault::WriteFailed);
        ::unlinkat(folder_->descriptor_, name_.c_str(), 0);
        return failed;
    }
    notePublished();
    return std::nullopt;
}

// Gives the complete file its name by the folder's way.
std::optional<Failure> PendingOutput::publish() {
    const int dir = folder_->descriptor_;
    const char* name = name_.c_str();
    bool named = false;
    switch (way_) {
    case PublishingWay::UnnamedFile: named = linkUnnamed(descriptor_, dir, name); break;
    case PublishingWay::RenameNoReplace:
        named = ::renameat2(dir, temporary_.c_str(), dir, name, RENAME_NOREPLACE) == 0;
        break;
    case PublishingWay::LinkThenUnlink:
        // A hard link refuses an existing name just as the flag does.
        named = ::linkat(dir, temporary_.c_str(), dir, name, 0) == 0;
        if (named) ::unlinkat(dir, temporary_.c_str(), 0);
        break;
    case PublishingWay::InPlace: return std::nullopt;  // it was written under its name
    case PublishingWay::Unknown: return failure(Fault::WriteFailed, EINVAL);
    }
    if (!named) return writeFailure();
    temporary_.clear();
    return std::nullopt;
}

void removePendingOutputs() noexcept {
    sweeping.store(true);
    for (SlotChunk* chunk = &firstChunk; chunk; chunk = chunk->next.load()) {
        for (Slot& slot : chunk->slots) {
            int state = Slot::Claimed;
            if (slot.state.compare_exchange_strong(state, Slot::Cancelled)) continue;
            if (state != Slot::Armed || !slot.state.compare_exchange_strong(state, Slot::Removing)) continue;
            if (slot.name[0] != '\0') ::unlinkat(slot.folder, slot.name, 0);
            slot.state.store(Slot::Removed);
        }
    }
    // Another sweep on another thread (the first Ctrl-C's, when a second one
    // ends the program at once) may still be removing: wait for it.
    for (SlotChunk* chunk = &firstChunk; chunk; chunk = chunk->next.load())
        for (Slot& slot : chunk->slots)
            while (slot.state.load() == Slot::Removing) std::this_thread::yield();
}

std::error_code flushPublishedOutputs() noexcept {
    Published record;
    {
        const std::lock_guard lock(publishedMutex);
        std::swap(record, published());
    }
    std::error_code first;
    const auto note = [&](bool ok) {
        if (!ok && !first) first = lastError();
    };
    for (const auto& [device, fd] : record.fileSystems) {
        note(::syncfs(fd) == 0);
        ::close(fd);
    }
    const OutputFolder* lastFolder = nullptr;
    for (const auto& [folder, name] : record.files) {
        const int fd = ::openat(folder->descriptor_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        note(fd >= 0 && ::fsync(fd) == 0);
        if (fd >= 0) ::close(fd);
        // The files of one folder come one after another: its entries go with the last of them.
        if (lastFolder && lastFolder != folder.get()) note(::fsync(lastFolder->descriptor_) == 0);
        lastFolder = folder.get();
    }
    if (lastFolder) note(::fsync(lastFolder->descriptor_) == 0);
    return first;
}

}  // namespace sorvane
