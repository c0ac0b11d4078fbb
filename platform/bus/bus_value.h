// Property-list values as D-Bus values, both ways.
//
//   string  <-> s        integer <-> x (t above INT64_MAX)   real <-> d
//   boolean <-> b        data    <-> ay                      date  -> d (seconds since 2001)
//   array   <-> av       dictionary <-> a{sv}
//
// Reading is lenient where nothing is lost: every integer type (y n q i u x
// t), object paths and signatures (as strings), nested variants, arrays of
// any mappable element type and dictionaries with string keys.  Anything
// else (structures, file descriptors, non-string keys) is refused with a
// readable reason.
#pragma once

#include "platform/plist/plist_value.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct sd_bus_message;

namespace platform::bus {

// Deeper nesting than this is refused both ways.
inline constexpr int kMaxValueDepth = 64;

// Appends value wrapped in a variant ("v").  0 on success, a negative errno
// with error set otherwise.
int appendVariant(sd_bus_message* message, const PlistValue& value, std::string* error);
// Appends dict as "a{sv}".
int appendDictionary(sd_bus_message* message, const PlistDict& dict, std::string* error);

// Reads the complete value at the message's read position.  A value that
// takes more than maxBytes on the wire (its values' bytes and length
// prefixes, about) is refused with -EMSGSIZE and kPayloadTooLarge, after
// reading no more than that; reading costs time in proportion to what is
// read.
int readValue(sd_bus_message* message, PlistValue* out, std::string* error, size_t maxBytes = SIZE_MAX);
// Reads a dictionary (any "a{s...}" whose values map) at the read position.
int readDictionary(sd_bus_message* message, PlistDict* out, std::string* error, size_t maxBytes = SIZE_MAX);

inline constexpr const char* kPayloadTooLarge = "the payload is too large";

}  // namespace platform::bus
