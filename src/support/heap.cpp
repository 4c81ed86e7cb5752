// glibc's heap tuning and Linux's huge-page advice; other systems build this as no-ops.
#include "support/heap.hpp"

#include <cstdint>
#include <cstdlib>  // also tells which C library this is

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define LUMIVANE_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LUMIVANE_SANITIZED_HEAP 1
#endif

#if defined(__linux__) && defined(__GLIBC__) && !defined(LUMIVANE_SANITIZED_HEAP)
#define LUMIVANE_GLIBC_HEAP 1
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lumivane {

void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    if (bytes < HUGE_PAGE) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(HUGE_PAGE - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

void keep_pixel_buffers_in_heap() noexcept {
#ifdef LUMIVANE_GLIBC_HEAP
    // A grading run allocates and drops pixel sets and images of a few to a few dozen
    // megabytes many times. glibc gives such blocks fresh mappings and hands freed heap space
    // back at once, so every new buffer is faulted in page by page again; page faults were a
    // sixth of a grade's time. Served from the heap and kept there, the memory is faulted in
    // once.
    constexpr std::size_t MB = std::size_t{1} << 20;
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(32 * MB));  // the largest glibc accepts
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(1024 * MB));

    // The heap's first part is grown at once and asked for huge pages, so that first touch
    // costs one fault per 2 MB instead of per 4 KB. Freed again, it stays as the heap's top,
    // where the following allocations are carved from.
    constexpr std::size_t RESERVE = 256 * MB;
    mallopt(M_MMAP_MAX, 0);  // this one block from the heap, not a mapping of its own
    void* block = std::malloc(RESERVE);
    mallopt(M_MMAP_MAX, 65536);
    if (!block) return;
    advise_huge_pages(block, RESERVE);
    std::free(block);
#endif
}

}  // namespace lumivane
