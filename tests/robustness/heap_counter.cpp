// Replaces the global operator new and delete of the robustness tests so that
// the tests can see how much heap a conversion takes at its peak.
#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

#include "tests/robustness/support.h"

namespace {

// Bytes now held and their highest total since the last reset. Both use malloc_usable_size, not
// the requested size, so allocating and freeing one block cancel out.
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* counted(void* p) {
    if (!p) throw std::bad_alloc();
    // fetch_add returns the total before the addition, so the size is added again: 100 held plus a
    // 24-byte block gives 124.
    const std::size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once this total is stored or another
    // thread's is at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p;
}

void uncounted(void* p) noexcept {
    if (!p) return;
    // The size must be read while the block is still allocated.
    live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

namespace sorvane::robust {
std::size_t HeapUse::live() { return ::live.load(); }
std::size_t HeapUse::peak() { return ::peak.load(); }
void HeapUse::resetPeak() { ::peak.store(::live.load()); }
}  // namespace sorvane::robust

// malloc(0) may return null, which counted would report as bad_alloc.
void* operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(std::malloc(n ? n : 1));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void* operator new(std::size_t n, std::align_val_t a) {
    const auto align = static_cast<std::size_t>(a);
    // aligned_alloc takes a multiple of the alignment: 100 bytes at 64 become 128.
    return counted(std::aligned_alloc(align, (n + align - 1) / align * align));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
// Memory from aligned_alloc is released by plain free, so the alignment is not needed here.
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
