// Reading and writing property lists in their XML and binary encodings.
#pragma once

#include "platform/plist/plist_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Parses bytes in any property-list encoding.  None when they hold no
// property list; error (when given) then receives the reason.
std::optional<PlistValue> parsePlist(const void* bytes, size_t length, std::string* error = nullptr);
inline std::optional<PlistValue> parsePlist(std::string_view bytes, std::string* error = nullptr) {
  return parsePlist(bytes.data(), bytes.size(), error);
}

// Serialises value; none (and error) when it cannot be written.
std::optional<std::vector<uint8_t>> writePlistXML(const PlistValue& value, std::string* error = nullptr);
std::optional<std::vector<uint8_t>> writePlistBinary(const PlistValue& value, std::string* error = nullptr);

}  // namespace platform
