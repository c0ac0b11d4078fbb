// Property-list values: strings, integers, reals, booleans, data, dates,
// arrays and dictionaries.  Command payloads, download records, replies and
// the AirPlay bodies are all made of these.  Dictionaries keep the order in
// which their keys were first set (the order a writer emits them in) and
// compare equal regardless of order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class PlistValue;

struct PlistInteger {
  int64_t value = 0;
  bool isUnsigned = false;  // a value above INT64_MAX read as unsigned
  uint64_t unsignedValue() const { return static_cast<uint64_t>(value); }
};

struct PlistReal {
  double value = 0;
  bool singlePrecision = false;  // written as a 32-bit float where the format can
};

struct PlistData {
  std::vector<uint8_t> bytes;
};

struct PlistDate {
  double secondsSince2001 = 0;  // the reference date of the format
};

class PlistDict {
 public:
  using Entry = std::pair<std::string, PlistValue>;
  using const_iterator = std::vector<Entry>::const_iterator;

  PlistDict();
  PlistDict(std::initializer_list<Entry> entries);
  PlistDict(const PlistDict& other);
  PlistDict(PlistDict&& other) noexcept;
  PlistDict& operator=(const PlistDict& other);
  PlistDict& operator=(PlistDict&& other) noexcept;
  ~PlistDict();

  const PlistValue* find(std::string_view key) const;
  PlistValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets key to value: in place when present, else appended.
  void set(std::string key, PlistValue value);
  bool erase(std::string_view key);

  // Defined below PlistValue: the entries' type is complete only there.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  // Room for n entries without reallocating.
  void reserve(size_t n);

  bool operator==(const PlistDict& other) const;

 private:
  // The position of key's entry, or none.
  std::optional<size_t> position(std::string_view key) const;
  void indexEntry(size_t position);
  // Makes the index anew, with room for that many entries (none when a
  // scan serves).
  void rebuildIndex(size_t room);

  std::vector<Entry> entries_;
  // Open addressing over entries_ (slot: position + 1, 0 empty), kept once
  // a dictionary outgrows a short linear scan, so that lookups and inserts
  // cost the same however many keys there are.  The hash is keyed at
  // random per process (plist_hash.h), so that keys cannot be chosen to
  // collide.
  std::vector<uint32_t> index_;
};

using PlistArray = std::vector<PlistValue>;

class PlistValue {
 public:
  enum class Type { String, Integer, Real, Boolean, Data, Date, Array, Dict };
  using Storage = std::variant<std::string, PlistInteger, PlistReal, bool, PlistData, PlistDate, PlistArray, PlistDict>;

  PlistValue() : v_(std::string()) {}
  PlistValue(std::string s) : v_(std::move(s)) {}
  PlistValue(const char* s) : v_(std::string(s)) {}
  PlistValue(bool b) : v_(b) {}
  PlistValue(int v) : v_(PlistInteger{v, false}) {}
  PlistValue(int64_t v) : v_(PlistInteger{v, false}) {}
  PlistValue(uint64_t v) : v_(PlistInteger{static_cast<int64_t>(v), v > static_cast<uint64_t>(INT64_MAX)}) {}
  PlistValue(double v) : v_(PlistReal{v, false}) {}
  PlistValue(PlistInteger v) : v_(v) {}
  PlistValue(PlistReal v) : v_(v) {}
  PlistValue(PlistData v) : v_(std::move(v)) {}
  PlistValue(PlistDate v) : v_(v) {}
  PlistValue(PlistArray v) : v_(std::move(v)) {}
  PlistValue(PlistDict v) : v_(std::move(v)) {}

  static PlistValue float32(float v) { return PlistValue(PlistReal{v, true}); }
  static PlistValue data(std::vector<uint8_t> bytes) { return PlistValue(PlistData{std::move(bytes)}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  const Storage& storage() const { return v_; }

  // Typed views: null when the value is of another type.
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const PlistInteger* asInteger() const { return std::get_if<PlistInteger>(&v_); }
  const PlistReal* asReal() const { return std::get_if<PlistReal>(&v_); }
  const bool* asBoolean() const { return std::get_if<bool>(&v_); }
  const PlistData* asData() const { return std::get_if<PlistData>(&v_); }
  const PlistDate* asDate() const { return std::get_if<PlistDate>(&v_); }
  const PlistArray* asArray() const { return std::get_if<PlistArray>(&v_); }
  const PlistDict* asDict() const { return std::get_if<PlistDict>(&v_); }
  PlistDict* asDict() { return std::get_if<PlistDict>(&v_); }
  PlistArray* asArray() { return std::get_if<PlistArray>(&v_); }

  bool isNumber() const { return asInteger() || asReal(); }

  // Value equality; an integer and a real compare by their numeric value.
  bool operator==(const PlistValue& other) const;

 private:
  Storage v_;
};

inline size_t PlistDict::size() const { return entries_.size(); }
inline bool PlistDict::empty() const { return entries_.empty(); }
inline PlistDict::const_iterator PlistDict::begin() const { return entries_.begin(); }
inline PlistDict::const_iterator PlistDict::end() const { return entries_.end(); }

// Readers with the service's conventions: a value that is absent or of
// another type reads as none.
const std::string* stringForKey(const PlistDict* dict, std::string_view key);
const PlistValue* valueForKey(const PlistDict* dict, std::string_view key);

// The integer value of a number, or of a string that begins with a decimal
// number (leading white space and a sign allowed, as strtoll reads it).
// Reals are truncated toward zero; everything saturates to the int64 range.
// None for any other value, and for a string without digits.
std::optional<int64_t> integerValue(const PlistValue* value);
// The real value of a number or of a numeric string (strtod); none otherwise.
std::optional<double> doubleValue(const PlistValue* value);
// a * b saturated to the int64 range.
int64_t saturatingMultiply(int64_t a, int64_t b);

// The description a log line shows for "%@": dictionaries as
// "{\n    key = value;\n}", arrays as "(\n    a,\n    b\n)".
std::string describe(const PlistValue& value);
std::string describe(const PlistDict& dict);
std::string describe(const PlistArray& array);
// The description as a log entry shows it: string values that are URLs
// with a user or password show "***" for them, and a description longer
// than maxBytes is cut there and ends in "…(N bytes more)".  It costs time
// in proportion to the value, and memory to maxBytes, however long the
// whole description would be.
std::string describeForLog(const PlistValue& value, size_t maxBytes);
std::string describeForLog(const PlistDict& dict, size_t maxBytes);
std::string describeForLog(const PlistArray& array, size_t maxBytes);

// The log's texts of a value ("%@", platform/core/log.h): its description
// as describeForLog gives it, cut at kMaxLoggedValue; a null pointer shows
// "(null)".  Declared with the value, so that a translation unit that can
// log a value (or a pointer to one) always sees them.
std::string logArg(const PlistValue& v);
std::string logArg(const PlistDict& v);
std::string logArg(const PlistArray& v);
std::string logArg(const PlistDict* v);
std::string logArg(const PlistValue* v);

}  // namespace platform
