#include "batch/processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace sorvane {

unsigned availableProcessors() noexcept {
    // std::thread::hardware_concurrency counts the machine's processors, not
    // the ones this process is allowed to use.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace sorvane
