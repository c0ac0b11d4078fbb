// A structure-aware target for the binary reader: the input is a program
// that builds a binary list object by object (scalars, strings of either
// encoding, arrays and dictionaries referring to any object by number, so
// shared, forward and cyclic references, and chains of arrays that reach
// the nesting limit), with the reference and offset widths and a budget
// chosen at or about the list's own cost.  An oracle written apart from the
// reader (a recursive walk) says whether the list must be read: every
// reference within the table, every key a string, every string text of its
// encoding, no cycle, nesting within the limit and the cost within the
// budget.  The reader must agree; what it reads must cost no more than the
// oracle counted, and survive a binary write and read.
#include "fuzz/plist_equality.h"
#include "platform/plist/plist_codec.h"
#include "platform/plist/plist_limits.h"
#include "platform/plist/plist_readers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Reads the program's bytes; zeros once they run out.
struct Program {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint64_t number(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | byte();
    return v;
  }
};

struct Object {
  enum Kind { Scalar, Ascii, Utf16, Container } kind = Scalar;
  std::string bytes;           // a scalar's or string's encoding, marker included
  std::string text;            // a string's bytes (ASCII) or big-endian units (UTF-16)
  uint8_t containerType = 0;   // 0xA or 0xD
  std::vector<uint64_t> refs;  // a dictionary: keys, then values
  uint64_t heap = 0;           // what a scalar costs beyond its slot
};

void putBigEndian(std::string& out, uint64_t value, size_t size) {
  for (size_t i = size; i-- > 0;) out += static_cast<char>(value >> (8 * i));
}

std::string marker(uint8_t type, uint64_t count) {
  std::string out;
  if (count < 15) {
    out += static_cast<char>(type << 4 | count);
    return out;
  }
  out += static_cast<char>(type << 4 | 0xF);
  out += '\x13';
  putBigEndian(out, count, 8);
  return out;
}

uint64_t utf8Length(const std::string& units) {
  uint64_t n = 0;
  for (size_t i = 0; i + 1 < units.size(); i += 2) {
    const unsigned u = static_cast<uint8_t>(units[i]) << 8 | static_cast<uint8_t>(units[i + 1]);
    n += u < 0x80 ? 1 : u < 0x800 ? 2 : (u >= 0xD800 && u < 0xDC00) ? 4 : (u >= 0xDC00 && u < 0xE000) ? 0 : 3;
  }
  return n;
}

bool wellFormed(const Object& o) {
  if (o.kind == Object::Ascii)
    return std::all_of(o.text.begin(), o.text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
  if (o.kind != Object::Utf16) return true;
  const size_t units = o.text.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<unsigned>(static_cast<uint8_t>(o.text[2 * i]) << 8 | static_cast<uint8_t>(o.text[2 * i + 1]));
  };
  for (size_t i = 0; i < units; ++i) {
    const unsigned u = unit(i);
    if (u < 0xD800 || u >= 0xE000) continue;
    if (u >= 0xDC00 || i + 1 == units) return false;
    const unsigned low = unit(i + 1);
    if (low < 0xDC00 || low >= 0xE000) return false;
    ++i;
  }
  return true;
}

// A reference to no object: written as the largest number its width holds,
// which no table reaches (a table that did would take a wider reference).
constexpr uint64_t kPastTheTable = UINT64_MAX;

std::vector<Object> build(Program& p) {
  std::vector<Object> objects;
  auto refsFrom = [&](size_t count) {
    std::vector<uint64_t> refs;
    // A reference beyond the table now and then, else any object (this
    // one and those still to come included).
    for (size_t i = 0; i < count; ++i) {
      const uint8_t r = p.byte();
      refs.push_back(r == 0xFF ? kPastTheTable : r);
    }
    return refs;
  };
  while (!p.done() && objects.size() < 4000) {
    const uint8_t op = p.byte();
    Object o;
    switch (op % 10) {
      case 0:
        o.bytes = op & 0x10 ? "\x09" : "\x08";
        break;
      case 1:
        o.bytes = "\x13";
        putBigEndian(o.bytes, p.number(8), 8);
        break;
      case 2:
        o.bytes = "\x23";
        putBigEndian(o.bytes, p.number(8), 8);
        break;
      case 3:
        o.bytes = "\x33";
        putBigEndian(o.bytes, p.number(8), 8);
        break;
      case 4: {
        const size_t n = p.byte();
        o.bytes = marker(0x4, n);
        for (size_t i = 0; i < n; ++i) o.bytes += static_cast<char>(p.byte());
        o.heap = n;
        break;
      }
      case 5: {
        o.kind = Object::Ascii;
        const size_t n = p.byte() % 64;
        for (size_t i = 0; i < n; ++i) o.text += static_cast<char>(op & 0x80 ? p.byte() : 'a' + p.byte() % 26);
        o.bytes = marker(0x5, n) + o.text;
        o.heap = platform::plistStringCost(n);
        break;
      }
      case 6: {
        o.kind = Object::Utf16;
        const size_t n = p.byte() % 32;
        for (size_t i = 0; i < n; ++i) putBigEndian(o.text, p.number(2), 2);
        o.bytes = marker(0x6, n) + o.text;
        o.heap = platform::plistStringCost(utf8Length(o.text));
        break;
      }
      case 7:
      case 8: {
        o.kind = Object::Container;
        o.containerType = op % 10 == 7 ? 0xA : 0xD;
        const size_t n = p.byte() % 20;
        o.refs = refsFrom(o.containerType == 0xD ? 2 * n : n);
        break;
      }
      case 9: {
        // A chain of arrays, each holding the one made before it (or the
        // object it starts from): the nesting limit is reached in a few
        // bytes.
        const size_t length = p.number(2) % 1100;
        uint64_t below = p.number(1);
        for (size_t i = 0; i < length && objects.size() < 4000; ++i) {
          Object link;
          link.kind = Object::Container;
          link.containerType = 0xA;
          link.refs = {below};
          below = objects.size();
          objects.push_back(std::move(link));
        }
        continue;
      }
    }
    objects.push_back(std::move(o));
  }
  if (objects.empty()) objects.push_back(Object{Object::Scalar, "\x09", {}, 0, {}, 0});
  return objects;
}

std::string encode(const std::vector<Object>& objects, uint64_t top, size_t refSize, size_t offsetSize) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const Object& o : objects) {
    offsets.push_back(out.size());
    if (o.kind != Object::Container) {
      out += o.bytes;
      continue;
    }
    out += marker(o.containerType, o.containerType == 0xD ? o.refs.size() / 2 : o.refs.size());
    const uint64_t largest = refSize == 8 ? UINT64_MAX : (uint64_t{1} << (8 * refSize)) - 1;
    for (uint64_t r : o.refs) putBigEndian(out, std::min(r, largest), refSize);
  }
  const uint64_t table = out.size();
  for (uint64_t offset : offsets) putBigEndian(out, offset, offsetSize);
  out += std::string(6, '\0');
  out += static_cast<char>(offsetSize);
  out += static_cast<char>(refSize);
  putBigEndian(out, objects.size(), 8);
  putBigEndian(out, top, 8);
  putBigEndian(out, table, 8);
  return out;
}

// The oracle: a recursive walk, each object's cost and nesting noted once.
class Oracle {
 public:
  explicit Oracle(const std::vector<Object>& objects)
      : objects_(objects), state_(objects.size(), 0), cost_(objects.size(), 0), levels_(objects.size(), 0) {}

  // Whether the list is well formed and within the nesting limit; cost
  // then holds what its value costs.
  bool walk(uint64_t top, uint64_t& cost) {
    uint64_t levels = 0;
    if (!visit(top, 1, cost, levels)) return false;
    cost = add(cost, platform::kPlistValueCost);
    return true;
  }

 private:
  static uint64_t add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
  static uint64_t times(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

  // depth: the levels of containers from the top to this one.
  bool visit(uint64_t n, size_t depth, uint64_t& cost, uint64_t& levels) {
    if (n >= objects_.size()) return false;
    const Object& o = objects_[n];
    if (o.kind != Object::Container) {
      levels = 0;
      cost = o.heap;
      return wellFormed(o);
    }
    if (state_[n] == 1) return false;  // a cycle
    if (state_[n] == 2) {
      cost = cost_[n];
      levels = levels_[n];
      return depth - 1 + levels <= platform::kMaxPlistDepth;
    }
    if (depth > platform::kMaxPlistDepth) return false;
    state_[n] = 1;
    const bool dict = o.containerType == 0xD;
    const size_t count = dict ? o.refs.size() / 2 : o.refs.size();
    uint64_t total = times(count, dict ? platform::kPlistEntryCost : platform::kPlistValueCost);
    uint64_t deepest = 0;
    for (size_t i = 0; i < o.refs.size(); ++i) {
      const uint64_t child = o.refs[i];
      if (dict && i < count) {
        if (child >= objects_.size() || state_[child] == 1) return false;
        const Object& key = objects_[child];
        if ((key.kind != Object::Ascii && key.kind != Object::Utf16) || !wellFormed(key)) return false;
        total = add(total, key.heap);
        continue;
      }
      uint64_t childCost = 0, childLevels = 0;
      if (!visit(child, depth + 1, childCost, childLevels)) return false;
      total = add(total, childCost);
      deepest = std::max(deepest, childLevels);
    }
    state_[n] = 2;
    cost = cost_[n] = total;
    levels = levels_[n] = deepest + 1;
    return true;
  }

  const std::vector<Object>& objects_;
  std::vector<uint8_t> state_;  // 0 new, 1 on the path, 2 done
  std::vector<uint64_t> cost_;
  std::vector<uint64_t> levels_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Program p{data, size};
  static constexpr size_t kWidths[] = {1, 2, 4, 8};
  const uint8_t widths = p.byte();
  const uint8_t budgetChoice = p.byte();
  const uint64_t topChoice = p.number(2);
  const std::vector<Object> objects = build(p);
  const size_t needed = objects.size() > 0xFFFF ? 4 : objects.size() > 0xFF ? 2 : 1;
  const size_t refSize = std::max(needed, kWidths[widths & 3]);
  const uint64_t top = topChoice % objects.size();
  std::string bytes = encode(objects, top, refSize, 8);
  // The offsets' width, now that the table's end is known.
  const size_t offsetSize = std::max<size_t>(bytes.size() > 0xFFFFFFFFu ? 8 : bytes.size() > 0xFFFF ? 4 : 2,
                                             kWidths[(widths >> 2) & 3]);
  bytes = encode(objects, top, refSize, offsetSize);

  uint64_t cost = 0;
  const bool wellFormed = Oracle(objects).walk(top, cost);
  // A budget at the cost, a byte either side, or far above (never more
  // than a few MiB, so that what is read stays quick to build).
  constexpr uint64_t kMostBuilt = uint64_t{4} << 20;
  uint64_t budget = kMostBuilt;
  if (wellFormed && cost <= kMostBuilt) {
    switch (budgetChoice % 4) {
      case 0:
        budget = cost;
        break;
      case 1:
        budget = cost - 1;
        break;
      case 2:
        budget = cost + 1;
        break;
      default:
        break;
    }
  }
  const bool expected = wellFormed && cost <= budget;

  std::string error;
  auto value = platform::readBinaryPlist(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &error, budget);
  check(value.has_value() == expected);
  if (!value) {
    check(error == platform::kPlistBinaryRefused);
    return 0;
  }
  check(platform::plistValueCost(*value) <= cost);
  auto written = platform::writePlistBinary(*value, &error);
  check(written.has_value());
  auto back = platform::parsePlist(written->data(), written->size(), &error);
  check(back && fuzz::samePlistValue(*back, *value));
  return 0;
}
