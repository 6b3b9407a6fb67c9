#include "engine/io/file_io_posix_shared.h"

namespace sorvane {
namespace fs = std::filesystem;

// ---- Outputs not yet published, as a signal handler sees them ----------------
//
// Each output under way holds a slot: the folder's descriptor, the name of its
// file (none for an unnamed file; the companion with ReserveThenFill) and of
// its reservation (ReserveThenFill, where the song is written).
// removePendingOutputs() may run in a signal handler, so the slots are fixed
// records in chunks that are never freed, and every change of hands is one
// atomic exchange of the slot's state. A writer holds its slot as Writing
// for each block it writes, so that nothing is ever removed under a write.

struct PendingOutput::Slot {
    enum State : int {
        Free,
        Claimed,     // being filled by its owner; its file may not exist yet
        Cancelled,   // a sweep came while Claimed: the owner removes what it made
        Armed,       // the file exists under `name` (or unnamed), no write under way: a sweep removes it
        Writing,     // its owner is writing a block into it; a sweep passes it by
        Held,        // its owner is publishing or removing it; a sweep passes it by
        Removing,    // a sweep is removing it
        Removed,     // a sweep removed it; the owner's conversion fails
    };
    std::atomic<int> state{Free};
    int folder = -1;
    char name[NAME_MAX + 1] = {};
    char reservation[NAME_MAX + 1] = {};
    bool inPlace = false;  // `name` is the song's own: a partial song while it stands
    // What of it exists yet while Claimed: what an ending process removes, as
    // the owner never will.
    // ReservationMaking: its exclusive create is under way, so an ending
    // process cannot tell yet whether the name is ours; it waits a moment.
    enum Made : int { NameMade = 1, ReservationMade = 2, ReservationMaking = 4 };
    std::atomic<int> made{0};
};

namespace {

using Slot = PendingOutput::Slot;

struct SlotChunk {
    Slot slots[64];
    std::atomic<SlotChunk*> next{nullptr};
};

SlotChunk firstChunk;
// Set by the first cancel or sweep: from then on no output is made or published.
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

void copyName(char (&to)[NAME_MAX + 1], const char* name) noexcept {
    std::strncpy(to, name, NAME_MAX);
    to[NAME_MAX] = '\0';
}

void fillSlot(Slot& slot, int folder, const char* name, const char* reservation = "", bool inPlace = false) noexcept {
    slot.folder = folder;
    slot.inPlace = inPlace;
    slot.made.store(0);
    copyName(slot.name, name);
    copyName(slot.reservation, reservation);
}

// Takes the slot back from a sweep's hands or its own; true when the file is still there.
bool holdSlot(Slot& slot) noexcept {
    for (;;) {
        int expected = Slot::Armed;
        if (slot.state.compare_exchange_strong(expected, Slot::Held)) return true;
        if (expected == Slot::Held) return true;
        if (expected != Slot::Removing) return false;
        std::this_thread::yield();
    }
}

// A block may be written into the slot's file: no cancel has come, and no
// sweep is removing it. endBlock() follows each true.
bool beginBlock(Slot& slot) noexcept {
    if (sweeping.load()) return false;
    int expected = Slot::Armed;
    if (!slot.state.compare_exchange_strong(expected, Slot::Writing)) return false;
    // A cancel that came meanwhile finds the slot Writing: it is seen here.
    if (sweeping.load()) {
        slot.state.store(Slot::Armed);
        return false;
    }
    return true;
}
void endBlock(Slot& slot) noexcept { slot.state.store(Slot::Armed); }

// Removes a slot's reservation, then its file: never the other way round, so
// that a reservation is never left without the temporary file that tells the
// next run it is a dead run's.
void removeSlotFiles(const Slot& slot) noexcept {
    if (slot.reservation[0] != '\0') ::unlinkat(slot.folder, slot.reservation, 0);
    if (slot.name[0] != '\0') ::unlinkat(slot.folder, slot.name, 0);
}

constexpr char kTemporaryPrefix[] = ".sorvane-";
constexpr char kTemporarySuffix[] = ".part";

std::string temporaryName() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return kTemporaryPrefix + std::to_string(engine() % 1000000007ULL) + "-" + std::to_string(counter.fetch_add(1)) +
           kTemporarySuffix;
}

// FNV-1a of the name's bytes: the same in every run and every build.
std::uint64_t nameHash(std::string_view name) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return hash;
}

// The companions of the reserve-and-fill way have 8.3 names of capitals and
// digits, "SV" + 6 hex digits of the reserved name's hash + ".T" + 2 more:
// fusefat loses directory entries when a file with a long name is removed or
// renamed, and after some 30 a folder takes no new file (measured), and a
// companion is removed at every song; fusefat gives a name with "~" a long
// name. The hash finds a dead run's reservation; the last digits tell apart
// names of one hash. Runs before these names used "~S" and kept the song in
// the file; their leftovers are still recognised.
constexpr std::size_t kShortNameSize = 12;  // "SV123ABC.T00"
constexpr std::uint64_t kShortHashMask = 0xFFFFFF;
constexpr std::string_view kCompanionPrefix = "SV", kOlderCompanionPrefix = "~S";

std::string reservedTemporaryName(std::string_view name, unsigned attempt) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "SV000000.T00";
    std::uint64_t hash = nameHash(name) & kShortHashMask;
    for (std::size_t i = 8; i-- > 2; hash >>= 4) text[i] = kDigits[hash & 15];
    text[10] = kDigits[(attempt >> 4) & 15];
    text[11] = kDigits[attempt & 15];
    return text;
}

// The hash a companion's name carries, if it is one.
std::optional<std::uint64_t> reservedHashOf(std::string_view name) {
    if (name.size() != kShortNameSize || !(name.starts_with(kCompanionPrefix) || name.starts_with(kOlderCompanionPrefix)) ||
        name.substr(8, 2) != ".T")
        return std::nullopt;
    std::uint64_t hash = 0;
    for (std::size_t i = 2; i < kShortNameSize; ++i) {
        if (i == 8 || i == 9) continue;
        const char c = name[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        if (i < 8) hash = hash << 4 | static_cast<std::uint64_t>(digit);
    }
    return hash;
}

bool isTemporaryName(std::string_view name) {
    return (name.size() > sizeof kTemporaryPrefix + sizeof kTemporarySuffix - 2 && name.starts_with(kTemporaryPrefix) &&
            name.ends_with(kTemporarySuffix)) ||
           reservedHashOf(name).has_value();
}

// Whether the file at `name` is a reservation (of any run), filled in part or
// not at all: it starts with the marker, which a finished song's first bytes
// replace; or it is empty, as a run that died between making a reservation
// and marking it leaves.
bool isReservation(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    char text[kReservationSize];
    const bool is = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    (st.st_size == 0 ||
                     (st.st_size >= static_cast<off_t>(kReservationSize) &&
                      ::read(fd, text, sizeof text) == static_cast<ssize_t>(kReservationSize) &&
                      std::memcmp(text, kReservationText, kReservationSize) == 0));
    ::close(fd);
    return is;
}

// The folder locked against the removal of dead runs' files while this
// object lives (shared), or for that removal (exclusive). The lock is taken on
// a descriptor of its own: flock belongs to the open file, so two outputs of
// one process sharing the folder's descriptor would release each other's.
class FolderLock {
public:
    FolderLock(int dir, int how) : fd_(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0)
            while (::flock(fd_, how) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// A temporary file made under `name`, locked for as long as its descriptor is
// open: how the next run tells a live run's temporary file from a dead one's.
// -1 with errno set when it cannot be made.
int createTemporary(int dir, const char* name) {
    const FolderLock lock(dir, LOCK_SH);
    const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);  // new, so nobody else holds it
    return fd;
}

}  // namespace

// fusefat serves requests on several threads and corrupts a folder when two
// of them meet there (measured: songs at 15 threads leave fragments of long
// names, and then its folder takes no new file; at one thread, or with
// fusefat made to serve one request at a time, none), so a process writes the
// outputs of such a folder one at a time, and looks up names there only
// between them. Recursive: a merge that starts again makes its new output
// before the old one is gone.
std::unique_lock<std::recursive_mutex> outputsOneAtATime(std::uint64_t device, std::uint64_t inode) {
    static std::mutex mapMutex;
    static std::map<std::pair<std::uint64_t, std::uint64_t>, std::recursive_mutex> folders;
    std::recursive_mutex* mutex;
    {
        const std::lock_guard lock(mapMutex);
        mutex = &folders[{device, inode}];
    }
    return std::unique_lock(*mutex);
}

namespace {

// The same, with the folder locked by the caller already.
int createLockedTemporary(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
    return fd;
}

// Removes what runs that died left in the folder: temporary files that no
// live run holds locked, and the empty reservations they were written for.
void removeLeftovers(int dir) noexcept {
    try {
        const FolderLock lock(dir, LOCK_EX);  // no temporary file is between its making and its lock meanwhile
        const int scan = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (scan < 0) return;
        DIR* entries = ::fdopendir(scan);
        if (!entries) {
            ::close(scan);
            return;
        }
        std::vector<std::string> temporaries, others;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            (isTemporaryName(name) ? temporaries : others).emplace_back(name);
        }
        ::closedir(entries);
        std::vector<std::uint64_t> deadHashes;
        std::vector<std::pair<std::string, int>> dead;  // held locked until removed
        for (const std::string& name : temporaries) {
            const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat st {};
            if (fd < 0) continue;
            // A companion is empty: a file of that name with something in
            // it is somebody else's.
            const bool notOurs = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                                 (name.starts_with(kCompanionPrefix) && st.st_size != 0);
            if (notOurs || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);  // a live run's, or not a file of ours at all
                continue;
            }
            if (const auto hash = reservedHashOf(name)) deadHashes.push_back(*hash);
            dead.emplace_back(name, fd);
        }
        // The reservations first: one is never left without its companion.
        if (!deadHashes.empty()) {
            for (const std::string& name : others) {
                const std::uint64_t hash = nameHash(name) & kShortHashMask;
                if (std::find(deadHashes.begin(), deadHashes.end(), hash) == deadHashes.end()) continue;
                // Only beside a dead companion made for this very name is an
                // empty file taken for one; a finished song there stays (its
                // run died before it removed the companion).
                if (isReservation(dir, name.c_str())) ::unlinkat(dir, name.c_str(), 0);
            }
        }
        for (const auto& [name, fd] : dead) {
            ::unlinkat(dir, name.c_str(), 0);
            ::close(fd);
        }
    } catch (...) {
        // Out of memory: the leftovers stay for the next run.
    }
}

// The folders whose leftovers this process has removed: once per folder.
std::set<std::pair<std::uint64_t, std::uint64_t>>& sweptFolders() {
    static std::set<std::pair<std::uint64_t, std::uint64_t>> folders;
    return folders;
}

}  // namespace

// Once per folder and process, before its first output made with a name (and
// before an empty file there is taken for a finished song). Other outputs
// wait for a removal under way: a reservation it is about to remove is not
// "something there".
namespace {
std::mutex leftoversMutex;
}  // namespace

bool OutputFolder::leftoversRemoved() const noexcept {
    try {
        const std::lock_guard lock(leftoversMutex);
        return sweptFolders().count({identity_.device, identity_.inode}) != 0;
    } catch (...) {
        return false;
    }
}

void OutputFolder::removeLeftoversOnce() const noexcept {
    try {
        const std::lock_guard lock(leftoversMutex);
        if (!sweptFolders().insert({identity_.device, identity_.inode}).second) return;
        removeLeftovers(descriptor_);
    } catch (...) {
    }
}

namespace {

// The system does not offer this way here (as opposed to a failure of this file).
bool refusesUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}
bool refusesRenameFlag(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }
bool refusesHardLinks(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS || error == EINVAL ||
           error == EXDEV;
}
bool refusesRename(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == EXDEV;
}

// Output streams that note the system's reason when a write fails, and that
// write in blocks, each only while no cancel has come. Filling a reservation,
// a stream keeps its first bytes in `head`, where the marker stands in the
// file, and writes the rest at their places behind it.
struct StreamTarget {
    int descriptor;
    Slot* slot;
    std::error_code* error;
    char* head = nullptr;            // kReservationSize bytes, or none
    std::int64_t* length = nullptr;  // with `head`: how far the stream has written
    std::int64_t position = 0;       // with `head`: where the stream stands
};

// The most one write() takes: how soon a cancel is seen by a writer.
constexpr size_t kLargestWrite = 1 << 20;

// Why a write of `size` bytes failed. fusefat answers EPERM when the device
// is full: where the file system has less room left than the write wanted,
// that is a full device, and the batch may try the file again alone.
int reasonOfFailedWrite(int fd, int error, size_t size) noexcept {
    if (error != EPERM && error != EIO) return error;
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0) return error;
    const auto room = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return room < std::min(size, kLargestWrite) ? ENOSPC : error;
}


ssize_t writeToDescriptor(void* cookie, const char* bytes, size_t n) {
    auto* target = static_cast<StreamTarget*>(cookie);
    size_t done = 0;
    const auto advance = [target](std::size_t by) {
        target->position += static_cast<std::int64_t>(by);
        *target->length = std::max(*target->length, target->position);
    };
    if (target->head && target->position < static_cast<std::int64_t>(kReservationSize)) {
        done = std::min(n, kReservationSize - static_cast<std::size_t>(target->position));
        std::memcpy(target->head + target->position, bytes, done);
        advance(done);
    }
    while (done < n) {
        if (!beginBlock(*target->slot)) {
            *target->error = errorOf(ECANCELED);
            errno = ECANCELED;
            break;
        }
        const std::size_t size = std::min(n - done, kLargestWrite);
        const ssize_t wrote = target->head ? ::pwrite(target->descriptor, bytes + done, size, target->position)
                                           : ::write(target->descriptor, bytes + done, size);
        const int error = errno;
        endBlock(*target->slot);
        if (wrote > 0 && target->head) advance(static_cast<std::size_t>(wrote));
        if (wrote < 0) {
            if (error == EINTR) continue;
            const int reason = reasonOfFailedWrite(target->descriptor, error, n - done);
            *target->error = errorOf(reason);
            errno = reason;  // what the caller of fwrite sees
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    // Fewer than n on a failure, 0 if nothing went out: a cookie's write must
    // never return a negative count (glibc then counts the bytes as written).
    return static_cast<ssize_t>(done);
}

int seekDescriptor(void* cookie, off64_t* position, int whence) {
    auto* target = static_cast<StreamTarget*>(cookie);
    if (target->head) {
        const std::int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? target->position : *target->length;
        if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || from + *position < 0) {
            *target->error = errorOf(EINVAL);
            errno = EINVAL;
            return -1;
        }
        *position = target->position = from + *position;
        return 0;
    }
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

std::FILE* streamOver(int descriptor, Slot& slot, std::error_code& error, char* head = nullptr,
                      std::int64_t* length = nullptr) {
    auto* target = new (std::nothrow) StreamTarget{descriptor, &slot, &error, head, length};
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

// Whether the system refused to name an unnamed file straight from its
// descriptor, for this process: kernels before 6.10 do that only for a
// privileged process, and say ENOENT to others.
std::atomic<bool> namesOnlyThroughProc{false};

// Names an unnamed file: straight from its descriptor, which costs a quarter
// less than the lookup through /proc; through /proc where the system refuses
// that, and straight again where /proc is missing. False with errno.
bool linkUnnamed(int fd, int dir, const char* name) {
    const bool throughProcOnly = namesOnlyThroughProc.load(std::memory_order_relaxed);
    if (!throughProcOnly) {
        if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT && errno != EPERM) return false;  // EEXIST, or why the name cannot be made
    }
    const int straightError = errno;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) {
        // Only once /proc worked where the descriptor did not: a folder that
        // was removed says ENOENT to both.
        if (!throughProcOnly) namesOnlyThroughProc.store(true, std::memory_order_relaxed);
        return true;
    }
    if (errno == EEXIST) return false;
    if (!throughProcOnly) {
        errno = straightError;
        return false;
    }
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

    // 8.3 names from here on, as a companion has: this probe may be on FAT,
    // where removing a file with a long name breaks the folder (see
    // reservedTemporaryName).
    std::string from, to;
    int named = -1;
    for (unsigned attempt = 0; attempt < 16 && named < 0; ++attempt) {
        from = reservedTemporaryName(temporaryName(), attempt);
        to = reservedTemporaryName(temporaryName(), attempt);
        named = createTemporary(dir, from.c_str());
        if (named < 0 && errno != EEXIST) break;
    }
    if (named < 0) return {PublishingWay::Unknown, lastError()};
    FoundWay found;
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) {
        found.way = PublishingWay::RenameNoReplace;
    } else if (!refusesRenameFlag(errno)) {
        found.reason = lastError();
    } else if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
        found.way = PublishingWay::LinkThenUnlink;
    } else if (!refusesHardLinks(errno)) {
        found.reason = lastError();
    } else {
        // A plain rename onto a file of our own. Filling a reservation needs
        // none, but where even this is refused (some MTP and SMB mounts) the
        // song is written under its name, as it always was there.
        const int reservation = ::openat(dir, to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (reservation < 0) {
            found.reason = lastError();
        } else {
            ::close(reservation);
            // Closed before its rename: fusefat writes a file's entry back
            // where it stood when it closes.
            ::close(std::exchange(named, -1));
            if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0)
                found.way = PublishingWay::ReserveThenFill;
            else if (refusesRename(errno))
                found.way = PublishingWay::InPlace;
            else
                found.reason = lastError();
        }
    }
    if (named >= 0) ::close(named);  // closed before it is removed, as above
    ::unlinkat(dir, from.c_str(), 0);
    ::unlinkat(dir, to.c_str(), 0);
    return found;
}

}  // namespace

OrFailure<PublishingWay> OutputFolder::findWay() const {
    if (const PublishingWay known = way(); known != PublishingWay::Unknown) return known;
    // One probe at a time: the workers of a batch would all probe a folder at
    // once, each making and removing its files there.
    static std::mutex probing;
    const std::lock_guard lock(probing);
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
    if (way == PublishingWay::RenameNoReplace || way == PublishingWay::LinkThenUnlink ||
        way == PublishingWay::ReserveThenFill) {
        output->folder_->removeLeftoversOnce();
        const bool reserving = way == PublishingWay::ReserveThenFill;
        if (reserving) {
            output->alone_ = outputsOneAtATime(output->folder_->identity_.device, output->folder_->identity_.inode);
            if (sweeping.load()) return failure(Fault::WriteFailed, ECANCELED);  // came while it waited
        }
        // fusefat corrupts a folder when two of its entries change at once
        // (measured: fragments of long names left outside their entries), so
        // on that way every change of a folder's entries is made alone.
        std::optional<FolderLock> alone;
        if (reserving) alone.emplace(dir, LOCK_EX);
        for (int attempt = 0; attempt < 16 && output->temporary_.empty(); ++attempt) {
            const std::string temporary =
                reserving ? reservedTemporaryName(name.native(), static_cast<unsigned>(attempt)) : temporaryName();
            fillSlot(*slot, dir, temporary.c_str());
            const int fd = reserving ? createLockedTemporary(dir, temporary.c_str()) : createTemporary(dir, temporary.c_str());
            if (fd >= 0) {
                slot->made.fetch_or(Slot::NameMade);
                (reserving ? output->companion_ : output->descriptor_) = fd;
                output->temporary_ = temporary;
            } else if (errno != EEXIST) {
                return failure(Fault::WriteFailed);
            }
        }
        if (output->temporary_.empty()) return failure(Fault::WriteFailed, EEXIST);
        if (reserving) {
            // After the companion: a reservation never stands without it.
            copyName(slot->reservation, name.c_str());
            slot->made.fetch_or(Slot::ReservationMaking);
            const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) {
                const int error = errno;
                slot->made.fetch_and(~Slot::ReservationMaking);
                slot->reservation[0] = '\0';
                errno = error;
                return writeFailure();  // EEXIST: the name is taken
            }
            slot->made.fetch_or(Slot::ReservationMade);
            slot->made.fetch_and(~Slot::ReservationMaking);
            output->reserved_ = true;
            output->descriptor_ = fd;  // the song goes in behind the marker
            if (::write(fd, kReservationText, kReservationSize) != static_cast<ssize_t>(kReservationSize))
                return failure(Fault::WriteFailed, errno ? errno : EIO);
        }
    }
    if (way == PublishingWay::InPlace) {
        fillSlot(*slot, dir, name.c_str(), "", true);
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return writeFailure();  // EEXIST: the name is taken
        slot->made.fetch_or(Slot::NameMade);
        output->descriptor_ = fd;
    }
    output->way_ = way;

    int expected = Slot::Claimed;
    if (!slot->state.compare_exchange_strong(expected, Slot::Armed)) {
        // A sweep came while the file was being made: it goes with `output`.
        return failure(Fault::WriteFailed, ECANCELED);
    }
    output->file_ = way == PublishingWay::ReserveThenFill
                        ? streamOver(output->descriptor_, *slot, output->writeError_, output->head_.data(), &output->length_)
                        : streamOver(output->descriptor_, *slot, output->writeError_);
    if (!output->file_) return failure(Fault::WriteFailed, ENOMEM);
    return output;
}

// Removes this output's files by their names, when it has ones that this
// object made: its reservation first, then its temporary file or companion.
bool PendingOutput::removeWhatWasMade() noexcept {
    const int dir = folder_->descriptor_;
    std::optional<FolderLock> alone;  // as in create()
    if (way_ == PublishingWay::ReserveThenFill || reserved_) alone.emplace(dir, LOCK_EX);
    // Closed before it is removed, as at a commit; the folder held, no other run takes it for a dead one's.
    if (companion_ >= 0) ::close(std::exchange(companion_, -1));
    bool removed = true;
    if (reserved_) removed = ::unlinkat(dir, name_.c_str(), 0) == 0;
    reserved_ = false;
    if (!temporary_.empty()) return ::unlinkat(dir, temporary_.c_str(), 0) == 0 && removed;
    if (way_ == PublishingWay::InPlace) return ::unlinkat(dir, name_.c_str(), 0) == 0;
    return removed;  // an unnamed file vanishes with its descriptor
}

PendingOutput::~PendingOutput() {
    if (file_) std::fclose(file_);
    // Closed before it is removed: no write of ours is under way in it then.
    if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
    if (slot_) {
        const int state = slot_->state.load();
        if (state == Slot::Cancelled || state == Slot::Claimed) {
            // Not armed: create() gave up, and any file it made it removes here.
            if (!published_) removeWhatWasMade();
        } else if (!published_ && (state == Slot::Held || holdSlot(*slot_))) {
            removeWhatWasMade();
        }
        slot_->folder = -1;
        slot_->state.store(Slot::Free);
    }
    // Unlocked last: until its reservation is gone, no other run takes it for a dead one's.
    if (companion_ >= 0) ::close(companion_);
}

std::optional<Failure> PendingOutput::commit() {
    const bool written = std::fflush(file_) == 0 && !std::ferror(file_);
    std::fclose(file_);
    file_ = nullptr;
    if (!written) return Failure{Fault::WriteFailed, writeError_ ? writeError_ : errorOf(EIO)};
    if (!holdSlot(*slot_) || sweeping.load()) return failure(Fault::WriteFailed, ECANCELED);

    if (way_ == PublishingWay::ReserveThenFill) {
        // The folder held meanwhile, as its entries change.
        const FolderLock alone(folder_->descriptor_, LOCK_EX);
        if (auto failed = publish()) return failed;
        published_ = true;
        notePublished();
        return std::nullopt;
    }
    // The song goes to the device now, while the next ones are converted,
    // instead of all at the final flush: on a disk that flush was most of a
    // run's time. Only a start: a failure still shows at that flush.
    ::sync_file_range(descriptor_, 0, 0, SYNC_FILE_RANGE_WRITE);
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
    case PublishingWay::ReserveThenFill: {
        // The song's head goes in through the name opened again: fusefat
        // drops a write back into the first cluster of a file through the
        // descriptor that wrote on past it (measured). Still our reservation
        // at the name, not a file that took its place meanwhile.
        const int again = ::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (again < 0) return failure(Fault::WriteFailed);
        struct stat ours {}, there {};
        const bool same = ::fstat(descriptor_, &ours) == 0 && ::fstat(again, &there) == 0 &&
                          ours.st_dev == there.st_dev && ours.st_ino == there.st_ino;
        // A file system may report a failed write only at a close (FUSE).
        const bool closed = ::close(std::exchange(descriptor_, -1)) == 0;
        const int closeError = errno;
        if (!same || !closed) {
            ::close(again);
            if (!closed) return failure(Fault::WriteFailed, closeError);
            reserved_ = false;  // someone else's now: left alone
            return Failure{Fault::DestinationExists};
        }
        static_assert(kReservationSize <= std::tuple_size_v<decltype(head_)>);
        const auto head = static_cast<std::size_t>(std::min<std::int64_t>(length_, kReservationSize));
        const bool headWritten = ::pwrite(again, head_.data(), head, 0) == static_cast<ssize_t>(head) &&
                                 (length_ >= static_cast<std::int64_t>(kReservationSize) || ::ftruncate(again, length_) == 0);
        const int headError = errno ? errno : EIO;
        if (::close(again) != 0 || !headWritten) return failure(Fault::WriteFailed, headWritten ? errno : headError);
        reserved_ = false;
        // Closed now and removed later (see retireCompanion); should this run
        // end first, the next one removes it and leaves the song (no marker
        // stands at its start).
        ::close(std::exchange(companion_, -1));
        retireCompanion(folder_, temporary_.native());
        temporary_.clear();
        return std::nullopt;
    }
    case PublishingWay::InPlace: return std::nullopt;  // it was written under its name
    case PublishingWay::Unknown: return failure(Fault::WriteFailed, EINVAL);
    }
    if (!named) return writeFailure();
    temporary_.clear();
    return std::nullopt;
}

namespace {

// The companions of finished songs, closed and not yet removed. fusefat
// answers a close later, on a thread of its own, and a companion removed
// before that answer breaks its folder (measured: at one thread, one run in
// five of 150 small songs; removed while still open, every run). So each is
// removed a few songs' commits later, and the last ones at the final flush;
// so few that the folders they hold open stay few.
constexpr std::size_t kRetiredKept = 4;
struct Retired {
    std::shared_ptr<const OutputFolder> folder;  // keeps `descriptor` open
    int descriptor;
    std::string name;
};
std::mutex retiredMutex;
std::vector<Retired>& retiredCompanions() {
    static std::vector<Retired> companions;
    return companions;
}

// Removes the oldest retired companions, all but `kept`.
void removeRetiredCompanions(std::size_t kept) noexcept {
    const std::lock_guard lock(retiredMutex);
    auto& companions = retiredCompanions();
    if (companions.size() <= kept) return;
    const auto end = companions.end() - static_cast<std::ptrdiff_t>(kept);
    for (auto it = companions.begin(); it != end; ++it) ::unlinkat(it->descriptor, it->name.c_str(), 0);
    companions.erase(companions.begin(), end);
}

}  // namespace

void PendingOutput::retireCompanion(const std::shared_ptr<const OutputFolder>& folder, const std::string& name) noexcept {
    try {
        const std::lock_guard lock(retiredMutex);
        retiredCompanions().push_back({folder, folder->descriptor_, name});
    } catch (...) {
        ::unlinkat(folder->descriptor_, name.c_str(), 0);  // at once, then
    }
    removeRetiredCompanions(kRetiredKept);
}

void cancelPendingOutputs() noexcept { sweeping.store(true); }

bool pendingOutputsCancelled() noexcept { return sweeping.load(); }

namespace {

// Before the process ends: lets an exclusive create of a reservation under way
// finish, so that the empty name it leaves is known to be ours and removed,
// never taken for a finished song by the next run. Bounded: the sweep may be
// running on that very thread, in a signal handler.
void waitWhileReserving(const Slot& slot) noexcept {
    timespec start{}, now{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (slot.made.load() & Slot::ReservationMaking) {
        ::sched_yield();
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > 200000000L) return;
    }
}

// Removes the files of every output between two blocks; with `beforeExit`,
// the reservations of those being written or published too.
void sweepPendingOutputs(bool beforeExit) noexcept {
    sweeping.store(true);
    for (SlotChunk* chunk = &firstChunk; chunk; chunk = chunk->next.load()) {
        for (Slot& slot : chunk->slots) {
            int state = Slot::Claimed;
            // Its owner, still making its files, removes them, unless the
            // process ends first (also when an earlier sweep cancelled it).
            if (slot.state.compare_exchange_strong(state, Slot::Cancelled) || state == Slot::Cancelled) {
                if (beforeExit) waitWhileReserving(slot);
                const int made = slot.made.load();
                if (beforeExit && (made & Slot::ReservationMade)) ::unlinkat(slot.folder, slot.reservation, 0);
                if (beforeExit && slot.inPlace && (made & Slot::NameMade)) ::unlinkat(slot.folder, slot.name, 0);
                continue;
            }
            if (state == Slot::Armed && slot.state.compare_exchange_strong(state, Slot::Removing)) {
                removeSlotFiles(slot);
                slot.state.store(Slot::Removed);
            } else if (beforeExit && (state == Slot::Writing || state == Slot::Held)) {
                // Its writer never runs again: its temporary file or
                // companion stays, for the next run to remove. A song cannot
                // stay half-written under its name: a reservation goes with
                // what was filled in, and so does a song written in place.
                if (slot.reservation[0] != '\0') ::unlinkat(slot.folder, slot.reservation, 0);
                if (slot.inPlace && state == Slot::Writing) ::unlinkat(slot.folder, slot.name, 0);
            }
        }
    }
    // Another sweep on another thread (the first Ctrl-C's, when a second one
    // ends the program at once) may still be removing: wait for it.
    for (SlotChunk* chunk = &firstChunk; chunk; chunk = chunk->next.load())
        for (Slot& slot : chunk->slots)
            while (slot.state.load() == Slot::Removing) std::this_thread::yield();
}

}  // namespace

void removePendingOutputs() noexcept { sweepPendingOutputs(false); }

void removePendingOutputsBeforeExit() noexcept { sweepPendingOutputs(true); }

std::error_code flushPublishedOutputs() noexcept {
    removeRetiredCompanions(0);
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
