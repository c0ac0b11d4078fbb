// Handing freed heap memory back to the system after a burst (many
// transfers ended, a flood of calls drained), so the process's size
// follows its load down again.
#pragma once

namespace platform {

// Returns the allocator's free memory to the system where it can.  Under
// AddressSanitizer or ThreadSanitizer the sanitizer owns the heap: glibc's
// trim then has nothing of ours to give back and walks arenas the process
// never set up (it crashed once from a transfer lane), so it does nothing.
void releaseFreeMemory();

}  // namespace platform
