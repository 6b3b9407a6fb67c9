/*
 * Takes the standard library's processor count, with 0 (unknown) raised to 1.
 */
#include "batch/processors.h"

#include <algorithm>
#include <thread>

namespace sorvane {

unsigned availableProcessors() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace sorvane
