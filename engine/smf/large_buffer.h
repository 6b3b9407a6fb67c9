#pragma once

// Memory for the large byte buffers of a conversion: a source read whole, the
// output of a merge held in memory. One header; the system's side lives in
// large_buffer_posix.cpp and large_buffer_windows.cpp.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sorvane {

struct LargeBufferRelease {
    void operator()(std::uint8_t* bytes) const noexcept;
};
using LargeBuffer = std::unique_ptr<std::uint8_t[], LargeBufferRelease>;

// Memory for `bytes` bytes, not cleared (what is never written costs nothing);
// throws std::bad_alloc when there is none. Where the system offers it, a
// buffer of some megabytes is asked for in huge pages: filled page by page it
// would take a page fault every 4 KB, a sixth of the time of merging a
// 15 MB song on a virtual machine.
LargeBuffer allocateLargeBuffer(std::size_t bytes);

}  // namespace sorvane
