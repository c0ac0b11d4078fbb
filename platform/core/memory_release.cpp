#include "platform/core/memory_release.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERROX_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FERROX_SANITIZED_HEAP 1
#endif
#endif

namespace platform {

void releaseFreeMemory() {
#ifndef FERROX_SANITIZED_HEAP
  ::malloc_trim(0);
#endif
}

}  // namespace platform
