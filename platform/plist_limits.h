// Limits on the property lists the platform reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A property list nesting more than kMaxPlistDepth levels, or a binary one
// expanding to more than kMaxPlistNodes objects (every reference counted, as
// the reader copies a shared object for each), is refused: the reader would
// overflow the stack or the memory on it.
inline constexpr size_t kMaxPlistDepth = 1024;
inline constexpr uint64_t kMaxPlistNodes = 1 << 20;

// True when bytes keep those limits (or are no property list at all, which
// the reader then refuses by itself); else false with error set.
bool plistWithinLimits(const void* bytes, size_t length, std::string* error);

}  // namespace platform
