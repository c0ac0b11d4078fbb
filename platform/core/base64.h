// Base64 (RFC 4648, with padding), as property lists hold data in text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string base64Encode(const uint8_t* bytes, size_t length);
// Decodes text, skipping white space; none for any other character that is
// not of the alphabet, or padding out of place.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace platform
