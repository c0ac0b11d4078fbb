/*
 * Implements a dictionary with unique keys, comparison of property list values, lenient reading of
 * numbers out of them, and an indented text rendering. Lookups return a pointer into the
 * dictionary or null, and the free helpers pass null along, so a chain of lookups needs one check
 * at its end. Conversions to integers clamp what does not fit instead of wrapping. Rendering
 * appends to a single string while describeInto and the container functions call each other, one
 * indent deeper per level.
 */
#include "platform/plist_value.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace platform {

// Goes through set, so of two entries with the same key the later value wins, in the earlier one's
// place.
PlistDict::PlistDict(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

const PlistValue* PlistDict::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

PlistValue* PlistDict::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void PlistDict::set(std::string key, PlistValue value) {
  // Assigning in place keeps the entry's position and the uniqueness of keys, which erase and
  // operator== rely on.
  if (auto* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool PlistDict::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // The iterator is no longer valid after this, so the loop has to end here; keys are unique,
      // so one removal is enough.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Order does not count. With equal sizes and unique keys, finding each entry of one side in the
// other proves there are no extras.
bool PlistDict::operator==(const PlistDict& other) const {
  if (size() != other.size()) return false;
  for (const auto& e : entries_) {
    const PlistValue* o = other.find(e.first);
    if (!o || !(*o == e.second)) return false;
  }
  return true;
}

bool PlistValue::operator==(const PlistValue& other) const {
  if (isNumber() && other.isNumber()) {
    const auto* a = asInteger();
    const auto* b = other.asInteger();
    // Equal stored values are not enough: a signed -1 and the unsigned 18446744073709551615 have
    // the same bits. When the flags differ, both must therefore be non-negative.
    if (a && b) return a->value == b->value && (a->isUnsigned == b->isUnsigned || (a->value >= 0 && b->value >= 0));
    // With a real on either side both are compared as doubles, so integer 3 equals real 3.0, and
    // integer 9007199254740993 equals real 9007199254740992 because it rounds to it.
    return *doubleValue(this) == *doubleValue(&other);
  }
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::String:
      return *asString() == *other.asString();
    case Type::Boolean:
      return *asBoolean() == *other.asBoolean();
    case Type::Data:
      return asData()->bytes == other.asData()->bytes;
    case Type::Date:
      return asDate()->secondsSince2001 == other.asDate()->secondsSince2001;
    case Type::Array:
      return *asArray() == *other.asArray();
    case Type::Dict:
      return *asDict() == *other.asDict();
    default:
      return false;
  }
}

const PlistValue* valueForKey(const PlistDict* dict, std::string_view key) { return dict ? dict->find(key) : nullptr; }

const std::string* stringForKey(const PlistDict* dict, std::string_view key) {
  const PlistValue* v = valueForKey(dict, key);
  return v ? v->asString() : nullptr;
}

namespace {

int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  // As a double this literal is 2^63, one past INT64_MAX, so the test must be >=: casting 2^63
  // itself is undefined. Between the bounds the cast truncates, 2.9 to 2 and -2.9 to -2.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

}  // namespace

std::optional<int64_t> integerValue(const PlistValue* value) {
  if (!value) return std::nullopt;
  if (const auto* i = value->asInteger()) {
    if (i->isUnsigned) return INT64_MAX;
    return i->value;
  }
  if (const auto* r = value->asReal()) return saturate(r->value);
  if (const auto* b = value->asBoolean()) return *b ? 1 : 0;
  if (const auto* s = value->asString()) {
    const char* begin = s->c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(begin, &end, 10);
    // Nothing was consumed, as with "abc". Trailing text is ignored, so "12abc" gives 12 and "4.9"
    // gives 4.
    if (end == begin) return std::nullopt;
    // strtoll already saturates at LLONG_MIN/LLONG_MAX on overflow.
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

std::optional<double> doubleValue(const PlistValue* value) {
  if (!value) return std::nullopt;
  if (const auto* i = value->asInteger())
    return i->isUnsigned ? static_cast<double>(i->unsignedValue()) : static_cast<double>(i->value);
  if (const auto* r = value->asReal()) return r->value;
  if (const auto* b = value->asBoolean()) return *b ? 1.0 : 0.0;
  if (const auto* s = value->asString()) {
    const char* begin = s->c_str();
    char* end = nullptr;
    double d = std::strtod(begin, &end);
    if (end == begin) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

int64_t saturatingMultiply(int64_t a, int64_t b) {
  int64_t r;
  // A zero operand cannot overflow, so the signs alone tell the direction: INT64_MIN times -1
  // gives INT64_MAX.
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
  return r;
}

namespace {

bool needsQuotes(const std::string& s) {
  if (s.empty()) return true;
  // The loop variable must be unsigned: isalnum is undefined for most negative values, and the
  // test for 0x80 and up, which lets UTF-8 bytes pass unquoted, would never hold for a signed
  // char.
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '$' || c >= 0x80)) return true;
  }
  return false;
}

std::string quoted(const std::string& s) {
  if (!needsQuotes(s)) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string formatReal(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Prefer the shortest text that reads back as the same double.
  for (int precision = 1; precision <= 17; ++precision) {
    // Precision counts digits, not characters: 0.25 stops at two, and 100 stops at one and comes
    // out as 1e+02.
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, d);
    if (std::strtod(shorter, nullptr) == d) return shorter;
  }
  // NaN ends up here, since it compares unequal even to itself.
  return buf;
}

void describeInto(std::string& out, const PlistValue& v, int indent);

void pad(std::string& out, int indent) { out.append(static_cast<size_t>(indent) * 4, ' '); }

void describeDict(std::string& out, const PlistDict& d, int indent) {
  out += "{\n";
  for (const auto& [key, value] : d) {
    pad(out, indent + 1);
    out += quoted(key);
    out += " = ";
    describeInto(out, value, indent + 1);
    out += ";\n";
  }
  pad(out, indent);
  out += "}";
}

void describeArray(std::string& out, const PlistArray& a, int indent) {
  out += "(\n";
  for (size_t i = 0; i < a.size(); ++i) {
    pad(out, indent + 1);
    describeInto(out, a[i], indent + 1);
    if (i + 1 < a.size()) out += ",";
    out += "\n";
  }
  pad(out, indent);
  out += ")";
}

void describeInto(std::string& out, const PlistValue& v, int indent) {
  switch (v.type()) {
    case PlistValue::Type::String:
      out += quoted(*v.asString());
      break;
    case PlistValue::Type::Integer: {
      const auto* i = v.asInteger();
      out += i->isUnsigned ? std::to_string(i->unsignedValue()) : std::to_string(i->value);
      break;
    }
    case PlistValue::Type::Real:
      out += formatReal(v.asReal()->value);
      break;
    case PlistValue::Type::Boolean:
      // The text does not keep types: true, the integer 1 and the string "1" all print as 1.
      out += *v.asBoolean() ? "1" : "0";
      break;
    case PlistValue::Type::Data: {
      const auto& bytes = v.asData()->bytes;
      out += "{length = " + std::to_string(bytes.size()) + ", bytes = 0x";
      static const char* hex = "0123456789abcdef";
      // Caps long data: 30 bytes print as 48 hex digits and "...", while the length still says 30.
      const size_t shown = std::min<size_t>(bytes.size(), 24);
      for (size_t i = 0; i < shown; ++i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
      }
      if (shown < bytes.size()) out += "...";
      out += "}";
      break;
    }
    case PlistValue::Type::Date: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.3f", v.asDate()->secondsSince2001);
      out += std::string("date(") + buf + ")";
      break;
    }
    case PlistValue::Type::Array:
      describeArray(out, *v.asArray(), indent);
      break;
    case PlistValue::Type::Dict:
      describeDict(out, *v.asDict(), indent);
      break;
  }
}

}  // namespace

std::string describe(const PlistValue& value) {
  std::string out;
  describeInto(out, value, 0);
  return out;
}

std::string describe(const PlistDict& dict) {
  std::string out;
  describeDict(out, dict, 0);
  return out;
}

std::string describe(const PlistArray& array) {
  std::string out;
  describeArray(out, array, 0);
  return out;
}

}  // namespace platform
