// The hash of dictionary keys and of the scalars a binary writer shares.
// Keys come from outside, so the hash is keyed (SipHash-1-3) with a key
// drawn at random once per process: nobody who cannot see the process's
// memory can choose keys that collide, as they can for a hash with a fixed
// seed (std::hash), where keys made to collide on every bit turn a
// dictionary's index into a linear search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

uint64_t plistKeyHash(std::string_view bytes);

struct PlistKeyHasher {
  size_t operator()(std::string_view bytes) const { return static_cast<size_t>(plistKeyHash(bytes)); }
  size_t operator()(const std::string& bytes) const { return static_cast<size_t>(plistKeyHash(bytes)); }
};

}  // namespace platform
