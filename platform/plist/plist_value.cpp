/*
 * Stores a dictionary as a vector of entries in first-set order and, once it outgrows a scan, a
 * hash table of positions into that vector. Lookups, inserts and erasures all find their entry
 * through position(), so the table must match the vector after every change: an append adds a slot
 * or rebuilds, an erasure rebuilds. Equality rests on these lookups, and the conversions at the
 * end turn loosely typed values into numbers, clamping instead of overflowing.
 */
#include "platform/plist/plist_value.h"

#include "platform/plist/plist_hash.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace platform {

namespace {

// Dictionaries up to this size are searched by a scan; larger ones keep an
// index.
constexpr size_t kScanLimit = 8;

size_t hashKey(std::string_view key) { return static_cast<size_t>(plistKeyHash(key)); }

}  // namespace

// Defaulted here because the entries' type is complete only after PlistValue is defined.
PlistDict::PlistDict() = default;
PlistDict::PlistDict(const PlistDict& other) = default;
PlistDict::PlistDict(PlistDict&& other) noexcept = default;
PlistDict& PlistDict::operator=(const PlistDict& other) = default;
PlistDict& PlistDict::operator=(PlistDict&& other) noexcept = default;
PlistDict::~PlistDict() = default;

// A key listed twice keeps its first position and takes the later value.
PlistDict::PlistDict(std::initializer_list<Entry> entries) {
  reserve(entries.size());
  for (const auto& e : entries) set(e.first, e.second);
}

void PlistDict::reserve(size_t n) {
  entries_.reserve(n);
  // The index too, so that filling the dictionary never rebuilds it.
  if (n > kScanLimit && n * 2 > index_.size()) rebuildIndex(n);
}

std::optional<size_t> PlistDict::position(std::string_view key) const {
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].first == key) return i;
    return std::nullopt;
  }
  const size_t mask = index_.size() - 1;
  // The slot count is a power of two, so the mask wraps the probe; a table at most half full
  // always has an empty slot to end it.
  for (size_t slot = hashKey(key) & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = index_[slot];
    // An empty slot proves absence, since erasing rebuilds the table and leaves no gaps in a probe
    // chain.
    if (entry == 0) return std::nullopt;
    if (entries_[entry - 1].first == key) return entry - 1;
  }
}

// Needs a table with a free slot and a key not yet in it; it doesn't look for duplicates.
void PlistDict::indexEntry(size_t position) {
  const size_t mask = index_.size() - 1;
  size_t slot = hashKey(entries_[position].first) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(position + 1);
}

// Room for 9 entries gives 32 slots, which serve up to 16; the 17th entry (34 > 32) moves to 64.
void PlistDict::rebuildIndex(size_t room) {
  if (room <= kScanLimit) {
    index_ = {};
    return;
  }
  // At most half full, so that a probe ends soon.
  size_t slots = 16;
  while (slots < room * 2) slots *= 2;
  index_ = std::vector<uint32_t>(slots, 0);
  for (size_t i = 0; i < entries_.size(); ++i) indexEntry(i);
}

const PlistValue* PlistDict::find(std::string_view key) const {
  const auto at = position(key);
  return at ? &entries_[*at].second : nullptr;
}

PlistValue* PlistDict::find(std::string_view key) {
  const auto at = position(key);
  return at ? &entries_[*at].second : nullptr;
}

void PlistDict::set(std::string key, PlistValue value) {
  if (auto* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  // Positions are stored plus one in 32 bits, so the count must stay below that range.
  if (entries_.size() >= UINT32_MAX - 1) throw std::length_error("a dictionary holds too many keys");
  entries_.emplace_back(std::move(key), std::move(value));
  // A rebuild already covers the entry just appended; indexing it again would give it two slots.
  if (index_.empty() ? entries_.size() > kScanLimit : entries_.size() * 2 > index_.size())
    rebuildIndex(entries_.size());
  else if (!index_.empty())
    indexEntry(entries_.size() - 1);
}

bool PlistDict::erase(std::string_view key) {
  const auto at = position(key);
  if (!at) return false;
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(*at));
  // Later entries have moved down by one, so their stored positions are stale.
  rebuildIndex(entries_.size());
  return true;
}

// Keys are unique, so equal sizes and every key found on the other side suffice.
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
    // UINT64_MAX and -1 share the same stored bits; only the flag tells them apart.
    if (a && b) return a->value == b->value && (a->isUnsigned == b->isUnsigned || (a->value >= 0 && b->value >= 0));
    // Mixed pairs compare as doubles, so integers beyond 2^53 are rounded first.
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
  // The literal rounds to 2^63, the first double out of range; casting it would be undefined.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

}  // namespace

std::optional<int64_t> integerValue(const PlistValue* value) {
  if (!value) return std::nullopt;
  if (const auto* i = value->asInteger()) {
    // The flag marks a value above INT64_MAX whose stored bits read as negative, hence the clamp.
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
    // No digits were consumed, as in "abc"; "12abc" passes and gives 12.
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
  // A zero factor never overflows, so the signs alone decide the end: INT64_MIN * -1 gives
  // INT64_MAX.
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
  return r;
}

}  // namespace platform
