// Limits on the property lists the platform reads.  Property lists come
// from outside (receivers' replies, the list the companion app writes), so
// what one may cost is limited: nesting, and the memory of the value read,
// counted in its nodes and the bytes of its strings and data with every
// shared reference of a binary list copied.  The limit is the value's, the
// same in either encoding and however a writer shared its objects, so that
// every list the writers write reads back (they refuse a value beyond it):
// an XML list rewritten in binary, and deduplicated, stays readable.
// A list beyond either limit is refused as if it were no property list.
//
// What reading takes beyond the value is bounded by the input: an XML
// reader counts the children of each container before it builds it, so
// that each is made at its size, and peaks at no more than
// kPlistMemoryFactor times the input's size plus kPlistMemorySlack bytes
// (a value's node is at most 8 times the bytes that spell it in XML).
#pragma once

#include "platform/plist/plist_value.h"

#include <cstddef>
#include <cstdint>

namespace platform {

// Containers (arrays and dictionaries) nested within one another.
inline constexpr size_t kMaxPlistDepth = 1024;

// The memory a value may take once read, in bytes as the costs below
// count them.
inline constexpr uint64_t kPlistValueBudget = uint64_t{256} << 20;

// The peak of reading XML, against the input's size.
inline constexpr uint64_t kPlistMemoryFactor = 16;
inline constexpr uint64_t kPlistMemorySlack = 1 << 20;

// What the readers charge against the budget, in bytes.
// A value in an array, or the top value.
inline constexpr uint64_t kPlistValueCost = sizeof(PlistValue);
// A dictionary entry: the key and value, and its share of the index.
inline constexpr uint64_t kPlistEntryCost = sizeof(PlistDict::Entry) + 4 * sizeof(uint32_t);
// The heap a string of that many bytes takes beyond its object.
inline constexpr uint64_t plistStringCost(uint64_t length) { return length > 15 ? length + 1 : 0; }

// What value costs once read, as the readers charge it (the top value, a
// slot per element and entry, the heap of strings, keys and data),
// saturating at UINT64_MAX.
uint64_t plistValueCost(const PlistValue& value);

// The texts of a refusal.
inline constexpr const char* kPlistNotReadable = "The data couldn't be read because it isn't in the correct format.";
inline constexpr const char* kPlistTooDeep = "the property list nests too deeply";
inline constexpr const char* kPlistBinaryRefused =
    "the binary property list is malformed, nests too deeply or holds too many objects";
inline constexpr const char* kPlistTooLarge = "the property list takes too much memory once read";
inline constexpr const char* kPlistTooLargeToRead = "it would take too much memory once read back";

}  // namespace platform
