#pragma once

namespace sorvane {

// How many processors this process may run on: fewer than the machine has
// when it is pinned to some (taskset, a container's share of the machine).
// At least 1.
unsigned availableProcessors() noexcept;

}  // namespace sorvane
