#include <cstdlib>
#include <new>

#include "engine/smf/large_buffer.h"

namespace sorvane {

// Large pages on Windows need a privilege that users do not have: plain memory.
void LargeBufferRelease::operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }

LargeBuffer allocateLargeBuffer(std::size_t bytes) {
    void* memory = std::malloc(bytes > 0 ? bytes : 1);
    if (!memory) throw std::bad_alloc();
    return LargeBuffer(static_cast<std::uint8_t*>(memory));
}

}  // namespace sorvane
