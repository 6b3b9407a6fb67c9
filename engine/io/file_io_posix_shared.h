// Files on POSIX systems (Linux first: O_TMPFILE, renameat2 and syncfs are
// used where the system has them): what the three parts of the file layer share.
#pragma once

#include "engine/io/file_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace sorvane {
namespace fs = std::filesystem;

namespace {

constexpr auto kFuseMagic = static_cast<decltype(statfs::f_type)>(FUSE_SUPER_MAGIC);

inline Failure failure(Fault fault, int error = errno) noexcept { return {fault, errorOf(error)}; }
// A failure to write, or the name taken, which needs no reason beside it.
inline Failure writeFailure(int error = errno) noexcept {
    return error == EEXIST ? Failure{Fault::DestinationExists} : failure(Fault::WriteFailed, error);
}

// What a reservation holds: so that only our own reservation is ever taken
// for one, never a file of the user's, empty or not.
constexpr char kReservationText[] = "sorvane: name reserved\n";
constexpr std::size_t kReservationSize = sizeof kReservationText - 1;

// A single name: no folder part, not "." or "..".
// Looked at as text: splitting the path into its parts costs more than the
// system call that the name is for.
inline bool isSingleName(const fs::path& name) {
    const std::string& text = name.native();
    return !text.empty() && text.find('/') == std::string::npos && text != "." && text != "..";
}

}  // namespace

// The outputs of the folder (device, inode) that this process writes with
// ReserveThenFill, one at a time; see the definition.
std::unique_lock<std::recursive_mutex> outputsOneAtATime(std::uint64_t device, std::uint64_t inode);

}  // namespace sorvane
