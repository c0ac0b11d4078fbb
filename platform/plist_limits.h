// Limits on the property lists the platform reads.  Property lists come
// from outside (receivers' replies, the list the companion app writes), so
// what one may cost is fixed by its size: nesting is limited, and the value
// read, with every shared reference copied, may take at most
// kPlistMemoryFactor times the input's size plus kPlistMemorySlack bytes.
// A list beyond either limit is refused as if it were no property list.
#pragma once

#include "platform/plist_value.h"

#include <cstddef>
#include <cstdint>

namespace platform {

// Containers (arrays and dictionaries) nested within one another.
inline constexpr size_t kMaxPlistDepth = 1024;

inline constexpr uint64_t kPlistMemoryFactor = 16;
inline constexpr uint64_t kPlistMemorySlack = 1 << 20;

inline uint64_t plistMemoryBudget(size_t inputLength) {
  return static_cast<uint64_t>(inputLength) * kPlistMemoryFactor + kPlistMemorySlack;
}

// What the readers charge against the budget, in bytes.
// A value in an array, or the top value.
inline constexpr uint64_t kPlistValueCost = sizeof(PlistValue);
// A dictionary entry: the key and value, and its share of the index.
inline constexpr uint64_t kPlistEntryCost = sizeof(PlistDict::Entry) + 4 * sizeof(uint32_t);
// The heap a string of that many bytes takes beyond its object.
inline constexpr uint64_t plistStringCost(uint64_t length) { return length > 15 ? length + 1 : 0; }

// The texts of a refusal.
inline constexpr const char* kPlistNotReadable = "The data couldn't be read because it isn't in the correct format.";
inline constexpr const char* kPlistTooDeep = "the property list nests too deeply";
inline constexpr const char* kPlistBinaryRefused =
    "the binary property list is malformed, nests too deeply or holds too many objects";
inline constexpr const char* kPlistTooLarge = "the property list takes too much memory once read";

}  // namespace platform
