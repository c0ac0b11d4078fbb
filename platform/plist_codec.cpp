// Reading dispatches on the encoding: "bplist00" opens a binary list,
// anything else is read as XML.  The writers are in plist_xml_writer.cpp and
// plist_binary_writer.cpp.
#include "platform/plist_codec.h"

#include "platform/plist_limits.h"
#include "platform/plist_readers.h"

#include <cstring>

namespace platform {

std::optional<PlistValue> parsePlist(const void* bytes, size_t length, std::string* error) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  if (!data || length == 0) {
    if (error) *error = kPlistNotReadable;
    return std::nullopt;
  }
  if (length >= 8 && std::memcmp(data, "bplist00", 8) == 0) return readBinaryPlist(data, length, error);
  return readXmlPlist(static_cast<const char*>(bytes), length, error);
}

}  // namespace platform
