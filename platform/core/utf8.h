// Decoding bytes that should be UTF-8 but may not be.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The bytes as UTF-8 text: valid sequences are kept, and each maximal
// invalid subsequence becomes U+FFFD (the replacement character), so the
// result is always valid UTF-8.
std::string decodeUTF8Lossy(const void* bytes, size_t length);
inline std::string decodeUTF8Lossy(std::string_view bytes) { return decodeUTF8Lossy(bytes.data(), bytes.size()); }

}  // namespace platform
