#include "engine/io/file_io_posix_shared.h"

namespace sorvane {
namespace fs = std::filesystem;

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
    const PublishingWay known = way();
    std::unique_lock<std::recursive_mutex> alone;
    if (known == PublishingWay::ReserveThenFill) alone = outputsOneAtATime(identity_.device, identity_.inode);
    // What stands there may be a dead run's reservation, filled in part
    // (empty when the run died between making it and marking it): only where
    // reservations are made.
    const bool reserving = known == PublishingWay::Unknown || known == PublishingWay::ReserveThenFill;
    // Asked before the look: a removal that ends after it may have taken what it saw.
    const bool removedBefore = reserving && leftoversRemoved();
    struct stat st {};
    if (::fstatat(descriptor_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!reserving) return true;
    if (!S_ISREG(st.st_mode) || (st.st_size < static_cast<off_t>(kReservationSize) && st.st_size != 0)) return true;
    // A song, most likely, on a run again over finished ones: looked at again
    // only when the leftovers had not been removed before the look, or when
    // it is no larger than a reservation that was never filled.
    if (removedBefore && st.st_size > static_cast<off_t>(kReservationSize)) return true;
    removeLeftoversOnce();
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

}  // namespace sorvane
