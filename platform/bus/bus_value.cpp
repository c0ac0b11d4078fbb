/*
 * Converts property-list values to D-Bus message contents and back with sd-bus, as two recursive
 * walks. Writing alternates between appendValue and appendDict, reading between readAt and
 * readDictEntries. The functions at the end start each walk at depth 0, the readers with a fresh
 * byte budget. The message's own cursor is the shared position, so containers must be closed or
 * left in the reverse order of opening. The first failure stops the walk with containers still
 * open, so the caller must drop a message it was building.
 */
#include "platform/bus/bus_value.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace platform::bus {

namespace {

// Keeps the first reason: text already in error is not replaced, so the innermost cause survives
// while the callers return, and error has to be empty when a walk starts. The result is always
// negative: a non-negative r, such as the 0 sd-bus gives at the end of a container, becomes
// -EINVAL.
int fail(std::string* error, int r, std::string what) {
  if (error && error->empty()) {
    *error = std::move(what);
    // -EINVAL adds no system text, because the message already says what was wrong; other codes,
    // such as -ENOMEM, do.
    if (r < 0 && r != -EINVAL) *error += std::string(" (") + std::strerror(-r) + ")";
  }
  return r < 0 ? r : -EINVAL;
}

int appendValue(sd_bus_message* m, const PlistValue& value, int depth, std::string* error);

// Each dictionary inside another costs two levels, one for the value and one for the dictionary in
// it. From appendDictionary the outer one is at depth 0, its values at 1, a dictionary among them
// at 2. The limit of 64 thus allows 33 dictionaries inside each other, the innermost empty.
int appendDict(sd_bus_message* m, const PlistDict& dict, int depth, std::string* error) {
  if (depth > kMaxValueDepth) return fail(error, -EINVAL, "value nested too deeply");
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return fail(error, r, "cannot open a dictionary");
  for (const auto& [key, value] : dict) {
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r < 0) return fail(error, r, "cannot open a dictionary entry");
    // A property list may hold NUL characters (the binary form can);
    // D-Bus strings cannot, and a shortened key would be another key.
    if (key.find('\0') != std::string::npos)
      return fail(error, -EINVAL, "a dictionary key holds a NUL character, which D-Bus cannot carry");
    r = sd_bus_message_append_basic(m, 's', key.c_str());
    if (r < 0) return fail(error, r, "dictionary key is not valid UTF-8: " + key);
    r = appendValue(m, value, depth + 1, error);
    // appendValue has already put its reason in error, so only the code is passed on.
    if (r < 0) return r;
    r = sd_bus_message_close_container(m);
    if (r < 0) return fail(error, r, "cannot close a dictionary entry");
  }
  r = sd_bus_message_close_container(m);
  if (r < 0) return fail(error, r, "cannot close a dictionary");
  return 0;
}

// Appends value as a variant.
int appendValue(sd_bus_message* m, const PlistValue& value, int depth, std::string* error) {
  if (depth > kMaxValueDepth) return fail(error, -EINVAL, "value nested too deeply");
  int r = 0;
  switch (value.type()) {
    case PlistValue::Type::String:
      // c_str() below would stop at the first NUL and silently send a shorter string.
      if (value.asString()->find('\0') != std::string::npos)
        return fail(error, -EINVAL, "a string holds a NUL character, which D-Bus cannot carry");
      r = sd_bus_message_append(m, "v", "s", value.asString()->c_str());
      if (r < 0) return fail(error, r, "string is not valid UTF-8");
      return 0;
    case PlistValue::Type::Integer: {
      // The flag picks the D-Bus type, not the size of the number.
      const PlistInteger& i = *value.asInteger();
      if (i.isUnsigned)
        r = sd_bus_message_append(m, "v", "t", i.unsignedValue());
      else
        r = sd_bus_message_append(m, "v", "x", i.value);
      break;
    }
    case PlistValue::Type::Real:
      // A single-precision real goes as a double holding the float's value.
      r = sd_bus_message_append(m, "v", "d", value.asReal()->value);
      break;
    case PlistValue::Type::Boolean:
      // sd-bus takes a D-Bus boolean as an int through its variable arguments, hence the int here
      // and in readAt.
      r = sd_bus_message_append(m, "v", "b", static_cast<int>(*value.asBoolean()));
      break;
    case PlistValue::Type::Date:
      // D-Bus has no date type, so a date sent this way is read back by readAt as a plain real.
      r = sd_bus_message_append(m, "v", "d", value.asDate()->secondsSince2001);
      break;
    case PlistValue::Type::Data: {
      const auto& bytes = value.asData()->bytes;
      // The bytes go as one block, not as one variant each. Every step runs only if the one before
      // succeeded, and the check after the switch reports whichever failed.
      r = sd_bus_message_open_container(m, 'v', "ay");
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
      if (r >= 0) r = sd_bus_message_close_container(m);
      break;
    }
    case PlistValue::Type::Array:
      r = sd_bus_message_open_container(m, 'v', "av");
      if (r < 0) break;
      r = sd_bus_message_open_container(m, 'a', "v");
      if (r < 0) break;
      for (const PlistValue& element : *value.asArray()) {
        r = appendValue(m, element, depth + 1, error);
        if (r < 0) return r;
      }
      // The array is closed first, then the variant around it.
      r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      break;
    case PlistValue::Type::Dict:
      r = sd_bus_message_open_container(m, 'v', "a{sv}");
      if (r < 0) break;
      r = appendDict(m, *value.asDict(), depth + 1, error);
      if (r < 0) return r;
      r = sd_bus_message_close_container(m);
      break;
  }
  if (r < 0) return fail(error, r, "cannot append a value");
  return 0;
}

bool isStringType(char type) { return type == 's' || type == 'o' || type == 'g'; }

// What the values read so far take on the wire, about: each value's bytes
// and length prefixes, not the padding.
struct ReadBudget {
  size_t remaining;
  // Compares before subtracting, because remaining is unsigned and would wrap to a huge allowance.
  // A refused charge leaves it unchanged.
  bool spend(size_t bytes) {
    if (bytes > remaining) return false;
    remaining -= bytes;
    return true;
  }
};

// Overwrites error where fail would keep it, and returns -EMSGSIZE, by which serveCall in the
// message center tells an oversized payload from a malformed one. Dictionaries on the way out
// still put their keys in front of the text.
int tooLarge(std::string* error) {
  if (error) *error = kPayloadTooLarge;
  return -EMSGSIZE;
}

int readAt(sd_bus_message* m, PlistValue* out, int depth, ReadBudget& budget, std::string* error);

int readDictEntries(sd_bus_message* m, const char* contents, PlistDict* out, int depth, ReadBudget& budget,
                    std::string* error) {
  int r = sd_bus_message_enter_container(m, 'a', contents);
  if (r < 0) return fail(error, r, "cannot read a dictionary");
  while (true) {
    char type = 0;
    const char* entry = nullptr;
    // Peeking gives 0 at the end of the array, which ends the loop. Otherwise entry receives the
    // types of key and value, "sv" for example, which entering the entry needs.
    r = sd_bus_message_peek_type(m, &type, &entry);
    if (r < 0) return fail(error, r, "cannot read a dictionary entry");
    if (r == 0) break;
    r = sd_bus_message_enter_container(m, 'e', entry);
    if (r < 0) return fail(error, r, "cannot read a dictionary entry");
    char keyType = 0;
    r = sd_bus_message_peek_type(m, &keyType, nullptr);
    if (r <= 0) return fail(error, r, "cannot read a dictionary key");
    if (!isStringType(keyType))
      return fail(error, -EINVAL, std::string("dictionary keys must be strings, not '") + keyType + "'");
    const char* key = nullptr;
    r = sd_bus_message_read_basic(m, keyType, &key);
    if (r < 0) return fail(error, r, "cannot read a dictionary key");
    std::string keyText = key ? key : "";
    // Four length bytes, the text and its closing NUL: the key "name" costs 9. If its value is a
    // variant holding the string "ok", the variant costs 3 and the string 8 + 2, so the whole
    // entry takes 22.
    if (!budget.spend(keyText.size() + 5)) return tooLarge(error);
    PlistValue value;
    r = readAt(m, &value, depth + 1, budget, error);
    if (r < 0) {
      // Each dictionary adds its key on the way out, so the text reads as a path from the outside
      // in, such as "a": "b": value nested too deeply.
      if (error) *error = "\"" + keyText + "\": " + *error;
      return r;
    }
    out->set(std::move(keyText), std::move(value));
    r = sd_bus_message_exit_container(m);
    if (r < 0) return fail(error, r, "cannot read a dictionary entry");
  }
  r = sd_bus_message_exit_container(m);
  if (r < 0) return fail(error, r, "cannot read a dictionary");
  return 0;
}

// Looks at the type without consuming it, checks depth and budget, and only then reads. out is
// meaningful only when the result is 0.
int readAt(sd_bus_message* m, PlistValue* out, int depth, ReadBudget& budget, std::string* error) {
  if (depth > kMaxValueDepth) return fail(error, -EINVAL, "value nested too deeply");
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return fail(error, r, "cannot read a value");
  // Zero means the container or the message ended where a value should be.
  if (r == 0) return fail(error, -EINVAL, "a value is missing");
  // A fixed-size value's bytes, a container's signature or length.
  if (!budget.spend(type == 'v' && contents ? std::strlen(contents) + 2 : 8)) return tooLarge(error);

  switch (type) {
    // The integer types up to 32 bits, signed or not, all fit int64_t; only t below needs the
    // unsigned form.
    case 'y': {
      uint8_t v;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = PlistValue(static_cast<int64_t>(v));
      break;
    }
    case 'n': {
      int16_t v;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = PlistValue(static_cast<int64_t>(v));
      break;
    }
    case 'q': {
      uint16_t v;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = PlistValue(static_cast<int64_t>(v));
      break;
    }
    case 'i': {
      int32_t v;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = PlistValue(static_cast<int64_t>(v));
      break;
    }
    case 'u': {
      uint32_t v;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = PlistValue(static_cast<int64_t>(v));
      break;
    }
    case 'x': {
      int64_t v;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = PlistValue(v);
      break;
    }
    case 't': {
      uint64_t v;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = PlistValue(v);
      break;
    }
    case 'd': {
      double v;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = PlistValue(v);
      break;
    }
    case 'b': {
      int v;
      r = sd_bus_message_read_basic(m, type, &v);
      *out = PlistValue(v != 0);
      break;
    }
    case 's':
    case 'o':
    case 'g': {
      const char* v = nullptr;
      r = sd_bus_message_read_basic(m, type, &v);
      // The text is charged on top of the 8 above, and before it is copied out of the message.
      if (r >= 0 && v && !budget.spend(std::strlen(v))) return tooLarge(error);
      *out = PlistValue(std::string(v ? v : ""));
      break;
    }
    case 'v': {
      r = sd_bus_message_enter_container(m, 'v', contents);
      if (r < 0) break;
      // The variant itself leaves no trace, as its content goes straight into out. It still costs
      // a level, which bounds the recursion for variants nested in variants.
      r = readAt(m, out, depth + 1, budget, error);
      if (r < 0) return r;
      r = sd_bus_message_exit_container(m);
      break;
    }
    case 'a': {
      // A byte array becomes data, not a list of integers. sd-bus points into the message here, so
      // the size can be charged before the bytes are copied.
      if (std::string_view(contents) == "y") {
        const void* bytes = nullptr;
        size_t size = 0;
        r = sd_bus_message_read_array(m, 'y', &bytes, &size);
        if (r < 0) break;
        if (!budget.spend(size)) return tooLarge(error);
        const auto* begin = static_cast<const uint8_t*>(bytes);
        *out = PlistValue::data(std::vector<uint8_t>(begin, begin + size));
        break;
      }
      if (contents[0] == '{') {
        PlistDict dict;
        // depth is passed unchanged, since this call already counts as the dictionary's level; its
        // values go one deeper.
        r = readDictEntries(m, contents, &dict, depth, budget, error);
        if (r < 0) return r;
        *out = PlistValue(std::move(dict));
        break;
      }
      r = sd_bus_message_enter_container(m, 'a', contents);
      if (r < 0) break;
      PlistArray array;
      while (true) {
        // Positive at the end of this array, 0 while elements remain, negative on failure. Both
        // breaks leave r for the check after the loop.
        r = sd_bus_message_at_end(m, false);
        if (r < 0) break;
        if (r > 0) break;
        PlistValue element;
        r = readAt(m, &element, depth + 1, budget, error);
        if (r < 0) return r;
        array.push_back(std::move(element));
      }
      if (r < 0) break;
      r = sd_bus_message_exit_container(m);
      *out = PlistValue(std::move(array));
      break;
    }
    case 'r':
      return fail(error, -EINVAL, std::string("structures (") + contents + ") are not supported");
    case 'h':
      return fail(error, -EINVAL, "file descriptors are not supported");
    default:
      return fail(error, -EINVAL, std::string("values of D-Bus type '") + type + "' are not supported");
  }
  if (r < 0) return fail(error, r, std::string("cannot read a value of type '") + type + "'");
  return 0;
}

}  // namespace

int appendVariant(sd_bus_message* message, const PlistValue& value, std::string* error) {
  return appendValue(message, value, 0, error);
}

int appendDictionary(sd_bus_message* message, const PlistDict& dict, std::string* error) {
  return appendDict(message, dict, 0, error);
}

int readValue(sd_bus_message* message, PlistValue* out, std::string* error, size_t maxBytes) {
  ReadBudget budget{maxBytes};
  return readAt(message, out, 0, budget, error);
}

// Only peeks before deciding, so a payload of another type leaves the read position where it was.
// The outer dictionary is not charged itself, only its entries, so an empty one passes even with
// maxBytes 0.
int readDictionary(sd_bus_message* message, PlistDict* out, std::string* error, size_t maxBytes) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(message, &type, &contents);
  if (r < 0) return fail(error, r, "cannot read the payload");
  if (r == 0 || type != 'a' || !contents || contents[0] != '{')
    return fail(error, -EINVAL, "the payload is not a dictionary");
  ReadBudget budget{maxBytes};
  return readDictEntries(message, contents, out, 0, budget, error);
}

}  // namespace platform::bus
