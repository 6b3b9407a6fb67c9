#include "batch/storage_reads.h"

namespace sorvane {

// Nothing counts a thread's reads here, and nothing would be asked of them.
bool readFromStorageSinceAsked() noexcept { return false; }

}  // namespace sorvane
