// Heap set-up for the one-shot commands.
#pragma once

namespace lumivane {

// Keeps freed pixel buffers in the process heap for reuse, backed by huge pages where the
// system grants them on request. Call once at start, before the first large allocation, in
// a process that ends after its command (not in the long-running service, which would then
// hold on to its largest heap). Does nothing where the C library offers no such controls.
void keep_pixel_buffers_in_heap() noexcept;

}  // namespace lumivane
