#include <sys/resource.h>

#include "batch/storage_reads.h"

namespace sorvane {

// The kernel counts the blocks each thread has read from a device, a read
// ahead it asked for included.
bool readFromStorageSinceAsked() noexcept {
    thread_local long before = 0;
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return false;
    const bool read = usage.ru_inblock != before;
    before = usage.ru_inblock;
    return read;
}

}  // namespace sorvane
