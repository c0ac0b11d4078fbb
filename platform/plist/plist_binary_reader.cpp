// The binary reader.  A binary list is a table of objects whose containers
// refer to other objects by number, so one object may be shared by many
// references (and a malformed one may refer to itself).  Reading takes two
// passes, neither of them recursive:
//   1. measure: walk the graph once, depth first with a stack of its own,
//      noting for every object its nesting and what it costs once every
//      reference to it is a copy; a cycle, a nesting beyond the limit, a
//      cost beyond the budget or a string that is no text of its encoding
//      refuses the list before anything is built;
//   2. build: walk it again and make the value, each shared object afresh
//      for each reference, which the first pass has shown to be affordable.
#include "platform/plist/plist_limits.h"
#include "platform/plist/plist_readers.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {

namespace {

constexpr size_t kTrailerSize = 32;

uint64_t bigEndian(const uint8_t* p, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | p[i];
  return value;
}

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

uint32_t utf16Unit(const uint8_t* p, uint64_t i) { return static_cast<uint32_t>(p[2 * i]) << 8 | p[2 * i + 1]; }

// Whether UTF-16 (big-endian) text is well formed: every surrogate is half
// of a pair.  Text that is not would have no UTF-8 form to hand out.
bool isWellFormedUtf16(const uint8_t* p, uint64_t units) {
  for (uint64_t i = 0; i < units; ++i) {
    const uint32_t c = utf16Unit(p, i);
    if (c < 0xD800 || c >= 0xE000) continue;
    if (c >= 0xDC00 || i + 1 == units) return false;
    const uint32_t low = utf16Unit(p, i + 1);
    if (low < 0xDC00 || low >= 0xE000) return false;
    ++i;
  }
  return true;
}

// Whether an ASCII string holds only ASCII: a byte from 0x80 on is no
// character of it.
bool isAscii(const uint8_t* p, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i)
    if (p[i] >= 0x80) return false;
  return true;
}

// The bytes of well-formed UTF-16 (big-endian) in UTF-8.
uint64_t utf8Length(const uint8_t* p, uint64_t units) {
  uint64_t length = 0;
  for (uint64_t i = 0; i < units; ++i) {
    const uint32_t c = utf16Unit(p, i);
    if (c >= 0xD800 && c < 0xDC00) {
      length += 4;
      ++i;
    } else {
      length += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
  }
  return length;
}

// Well-formed UTF-16 (big-endian) to UTF-8; U+0000 is a NUL character of
// the string.
std::string utf8FromUtf16(const uint8_t* p, uint64_t units) {
  std::string out;
  out.reserve(utf8Length(p, units));
  for (uint64_t i = 0; i < units; ++i) {
    uint32_t c = utf16Unit(p, i);
    if (c >= 0xD800 && c < 0xDC00) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16Unit(p, i + 1) - 0xDC00);
      ++i;
    }
    appendUtf8(out, c);
  }
  return out;
}

// One object's marker, decoded.
struct Object {
  uint8_t type = 0;    // the marker's high nibble
  uint8_t low = 0;     // its low nibble
  uint64_t count = 0;  // elements, entries, bytes or characters
  uint64_t at = 0;     // where its payload starts
};

class BinaryReader {
 public:
  BinaryReader(const uint8_t* data, size_t length, uint64_t budget) : data_(data), length_(length), budget_(budget) {}

  std::optional<PlistValue> read(std::string* error) {
    if (!readTrailer() || !measure()) {
      if (error) *error = refusal_;
      return std::nullopt;
    }
    return build();
  }

 private:
  bool readTrailer() {
    if (length_ < 8 + kTrailerSize) return false;
    const uint8_t* trailer = data_ + length_ - kTrailerSize;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    count_ = bigEndian(trailer + 8, 8);
    top_ = bigEndian(trailer + 16, 8);
    table_ = bigEndian(trailer + 24, 8);
    const uint64_t tableEnd = length_ - kTrailerSize;
    if (offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8) return false;
    if (count_ == 0 || top_ >= count_ || table_ < 8 || table_ > tableEnd) return false;
    return count_ <= (tableEnd - table_) / offsetSize_;
  }

  // Decodes object n's marker; false when it does not fit before the table.
  bool object(uint64_t n, Object& o) const {
    const uint64_t offset = bigEndian(data_ + table_ + n * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= table_) return false;
    const uint8_t marker = data_[offset];
    o.type = marker >> 4;
    o.low = marker & 0x0F;
    o.count = o.low;
    o.at = offset + 1;
    const bool counted =
        o.type == 0x4 || o.type == 0x5 || o.type == 0x6 || o.type == 0xA || o.type == 0xC || o.type == 0xD;
    if (counted && o.low == 0x0F) {
      if (o.at >= table_ || data_[o.at] >> 4 != 0x1 || (data_[o.at] & 0x0F) > 3) return false;
      const size_t size = size_t{1} << (data_[o.at] & 0x0F);
      if (table_ - o.at - 1 < size) return false;
      o.count = bigEndian(data_ + o.at + 1, size);
      o.at += 1 + size;
    }
    const uint64_t room = table_ - o.at;
    switch (o.type) {
      case 0x0:
        return o.low == 0x8 || o.low == 0x9;
      case 0x1:
        if (o.low > 4 || room < (uint64_t{1} << o.low)) return false;
        // 16 bytes hold what 64 bits do: an unsigned value or a negative one.
        if (o.low == 4) {
          const uint64_t high = bigEndian(data_ + o.at, 8);
          return high == 0 || (high == UINT64_MAX && data_[o.at + 8] >= 0x80);
        }
        return true;
      case 0x2:
        return (o.low == 2 || o.low == 3) && room >= (uint64_t{1} << o.low);
      case 0x3:
        return o.low == 3 && room >= 8;
      case 0x4:
      case 0x5:
        return o.count <= room;
      case 0x6:
        return o.count <= room / 2;
      case 0x8:
        return o.low < 8 && room >= o.low + 1u;
      case 0xA:
      case 0xC:
        return o.count <= room / refSize_;
      case 0xD:
        return o.count <= room / refSize_ / 2;
      default:
        return false;
    }
  }

  static bool isContainer(const Object& o) { return o.type == 0xA || o.type == 0xC || o.type == 0xD; }
  static bool isString(const Object& o) { return o.type == 0x5 || o.type == 0x6; }

  // A string that is no text of its encoding (a byte from 0x80 on in an
  // ASCII string, a lone surrogate in UTF-16) makes the list malformed:
  // there is nothing to hand out that a writer could write back.
  bool isWellFormedText(const Object& o) const {
    if (o.type == 0x5) return isAscii(data_ + o.at, o.count);
    if (o.type == 0x6) return isWellFormedUtf16(data_ + o.at, o.count);
    return true;
  }

  uint64_t ref(const Object& container, uint64_t i) const {
    return bigEndian(data_ + container.at + i * refSize_, refSize_);
  }

  // The heap a scalar takes once read (its slot is its container's), as
  // the same value read from XML costs.
  uint64_t scalarCost(const Object& o) const {
    if (o.type == 0x4) return o.count;
    if (o.type == 0x5) return plistStringCost(o.count);
    if (o.type == 0x6) return plistStringCost(utf8Length(data_ + o.at, o.count));
    return 0;
  }

  bool refuse() {
    refusal_ = kPlistBinaryRefused;
    return false;
  }

  // Pass 1.
  bool measure() {
    enum : uint8_t { kNew, kOnPath, kDone };
    std::vector<uint8_t> state(count_, kNew);
    std::vector<uint64_t> cost(count_, 0);
    std::vector<uint16_t> levels(count_, 0);
    struct Frame {
      uint64_t n;
      Object o;
      uint64_t refs;  // references to visit (keys and values for a dictionary)
      uint64_t next = 0;
      uint64_t cost = 0;
      uint16_t levels = 1;
    };
    std::vector<Frame> path;
    Object o;
    if (!object(top_, o)) return refuse();
    auto enter = [&](uint64_t n, const Object& container) {
      state[n] = kOnPath;
      const uint64_t refs = container.type == 0xD ? container.count * 2 : container.count;
      const uint64_t slots = container.count * (container.type == 0xD ? kPlistEntryCost : kPlistValueCost);
      path.push_back(Frame{n, container, refs, 0, slots, 1});
    };
    if (!isContainer(o)) return (isWellFormedText(o) && scalarCost(o) + kPlistValueCost <= budget_) || refuse();
    enter(top_, o);
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.next < f.refs) {
        const bool isKey = f.o.type == 0xD && f.next < f.o.count;
        const uint64_t child = ref(f.o, f.next++);
        if (child >= count_ || state[child] == kOnPath) return refuse();
        uint64_t childCost = 0;
        uint16_t childLevels = 0;
        if (isKey) {
          Object key;
          if (!object(child, key) || !isString(key) || !isWellFormedText(key)) return refuse();
          state[child] = kDone;
          childCost = cost[child] = scalarCost(key);
        } else if (state[child] == kDone) {
          childCost = cost[child];
          childLevels = levels[child];
        } else {
          Object c;
          if (!object(child, c)) return refuse();
          if (isContainer(c)) {
            if (path.size() >= kMaxPlistDepth) return refuse();
            enter(child, c);
            continue;
          }
          if (!isWellFormedText(c)) return refuse();
          state[child] = kDone;
          childCost = cost[child] = scalarCost(c);
        }
        f.cost += childCost;
        if (childLevels) f.levels = std::max<uint16_t>(f.levels, childLevels + 1);
        // The path above f adds its own levels.
        if (f.cost > budget_ || f.levels + path.size() - 1 > kMaxPlistDepth) return refuse();
        continue;
      }
      const Frame done = f;
      path.pop_back();
      state[done.n] = kDone;
      cost[done.n] = done.cost;
      levels[done.n] = done.levels;
      if (path.empty()) return done.cost + kPlistValueCost <= budget_ || refuse();
      Frame& parent = path.back();
      parent.cost += done.cost;
      parent.levels = std::max<uint16_t>(parent.levels, done.levels + 1);
      if (parent.cost > budget_ || parent.levels + path.size() - 1 > kMaxPlistDepth) return refuse();
    }
    return true;
  }

  // A scalar's value (measured, so it fits).
  PlistValue scalar(const Object& o) const {
    const uint8_t* p = data_ + o.at;
    switch (o.type) {
      case 0x0:
        return PlistValue(o.low == 0x9);
      case 0x1: {
        const size_t size = size_t{1} << o.low;
        if (size == 16) {
          const uint64_t high = bigEndian(p, 8), low = bigEndian(p + 8, 8);
          // Only what 64 bits hold: unsigned, or a negative number.
          if (high == 0) return PlistValue(low);
          return PlistValue(PlistInteger{static_cast<int64_t>(low), false});
        }
        const uint64_t v = bigEndian(p, size);
        return PlistValue(PlistInteger{static_cast<int64_t>(v), false});  // 8 bytes are signed
      }
      case 0x2: {
        if (o.low == 2) {
          const auto bits = static_cast<uint32_t>(bigEndian(p, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          return PlistValue::float32(f);
        }
        const uint64_t bits = bigEndian(p, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return PlistValue(d);
      }
      case 0x3: {
        const uint64_t bits = bigEndian(p, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return PlistValue(PlistDate{d});
      }
      case 0x4:
        return PlistValue::data(std::vector<uint8_t>(p, p + o.count));
      case 0x5:
        return PlistValue(std::string(reinterpret_cast<const char*>(p), o.count));
      case 0x6:
        return PlistValue(utf8FromUtf16(p, o.count));
      case 0x8:
        return PlistValue(PlistInteger{static_cast<int64_t>(bigEndian(p, o.low + 1u)), false});
      default:
        return PlistValue();
    }
  }

  std::string keyText(uint64_t n) const {
    Object o;
    object(n, o);
    const uint8_t* p = data_ + o.at;
    if (o.type == 0x6) return utf8FromUtf16(p, o.count);
    return std::string(reinterpret_cast<const char*>(p), o.count);
  }

  // Pass 2: every check has passed, so nothing here can fail.
  PlistValue build() const {
    struct Frame {
      Object o;
      uint64_t next = 0;  // the next element, or the next entry of a dictionary
      PlistArray array;
      PlistDict dict;
      std::string key;
    };
    Object o;
    object(top_, o);
    if (!isContainer(o)) return scalar(o);
    std::vector<Frame> path;
    auto enter = [&](const Object& container) {
      Frame f;
      f.o = container;
      if (container.type == 0xD)
        f.dict.reserve(container.count);
      else
        f.array.reserve(container.count);
      path.push_back(std::move(f));
    };
    enter(o);
    PlistValue finished;
    while (true) {
      Frame& f = path.back();
      if (f.next < f.o.count) {
        const uint64_t i = f.next++;
        uint64_t child;
        if (f.o.type == 0xD) {
          f.key = keyText(ref(f.o, i));
          child = ref(f.o, f.o.count + i);
        } else {
          child = ref(f.o, i);
        }
        Object c;
        object(child, c);
        if (isContainer(c)) {
          enter(c);
          continue;
        }
        if (f.o.type == 0xD)
          f.dict.set(std::move(f.key), scalar(c));
        else
          f.array.push_back(scalar(c));
        continue;
      }
      finished = f.o.type == 0xD ? PlistValue(std::move(f.dict)) : PlistValue(std::move(f.array));
      path.pop_back();
      if (path.empty()) return finished;
      Frame& parent = path.back();
      if (parent.o.type == 0xD)
        parent.dict.set(std::move(parent.key), std::move(finished));
      else
        parent.array.push_back(std::move(finished));
    }
  }

  const uint8_t* data_;
  const size_t length_;
  const uint64_t budget_;
  size_t offsetSize_ = 0, refSize_ = 0;
  uint64_t count_ = 0, top_ = 0, table_ = 0;
  const char* refusal_ = kPlistBinaryRefused;
};

}  // namespace

std::optional<PlistValue> readBinaryPlist(const uint8_t* data, size_t length, std::string* error, uint64_t budget) {
  BinaryReader reader(data, length, budget);
  return reader.read(error);
}

}  // namespace platform
