// The two readers behind parsePlist, one per encoding.  Each keeps the
// limits of plist_limits.h while it reads, and refuses (none, with error
// set) what breaks them or is not a property list of its encoding.
#pragma once

#include "platform/plist/plist_limits.h"
#include "platform/plist/plist_value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// budget: what the value may cost (plistValueCost); another than
// kPlistValueBudget only in tests of the limit.
std::optional<PlistValue> readXmlPlist(const char* data, size_t length, std::string* error,
                                       uint64_t budget = kPlistValueBudget);
// data starts with "bplist00".
std::optional<PlistValue> readBinaryPlist(const uint8_t* data, size_t length, std::string* error,
                                          uint64_t budget = kPlistValueBudget);

}  // namespace platform
