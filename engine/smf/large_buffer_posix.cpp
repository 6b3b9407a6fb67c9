#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "engine/smf/large_buffer.h"

namespace sorvane {
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;  // on x86-64 and most ARM kernels
}

void LargeBufferRelease::operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }

LargeBuffer allocateLargeBuffer(std::size_t bytes) {
    void* memory = nullptr;
    if (bytes >= kHugePage) {
        // Whole huge pages, aligned to one: the kernel can back nothing else
        // with them. Without transparent huge pages the advice changes nothing.
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        memory = std::aligned_alloc(kHugePage, rounded);
        if (memory) ::madvise(memory, rounded, MADV_HUGEPAGE);
    } else {
        memory = std::malloc(bytes > 0 ? bytes : 1);
    }
    if (!memory) throw std::bad_alloc();
    return LargeBuffer(static_cast<std::uint8_t*>(memory));
}

}  // namespace sorvane
