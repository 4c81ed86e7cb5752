// Memory controls of the C library and the kernel (mallopt, madvise), in one place: the heap
// set-up for the one-shot commands and huge-page hints for large buffers. Where a system
// offers no such controls these do nothing.
#pragma once

#include <cstddef>

namespace lumivane {

// Keeps freed pixel buffers in the process heap for reuse, backed by huge pages where the
// system grants them on request. Call once at start, before the first large allocation, in
// a process that ends after its command (not in the long-running service, which would then
// hold on to its largest heap). Does nothing where the C library offers no such controls.
void keep_pixel_buffers_in_heap() noexcept;

// Asks the system to back the whole 2 MB pages inside a large fresh buffer with huge pages
// where it grants them on request: filling such a buffer is mostly page faults. Only a hint;
// without it nothing changes but speed, and it does nothing on other systems.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

}  // namespace lumivane
