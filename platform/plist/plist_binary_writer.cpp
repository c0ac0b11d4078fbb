// The binary writer (format "bplist00").  Equal scalars are written once and
// shared, as writers of the format do, and the reference and offset widths
// are the smallest that fit.  Strings go as ASCII when they are, else as
// UTF-16; a string that is not valid UTF-8 cannot be written.
#include "platform/core/utf8.h"
#include "platform/plist/plist_codec.h"
#include "platform/plist/plist_hash.h"
#include "platform/plist/plist_limits.h"

#include <cstring>
#include <unordered_map>

namespace platform {

namespace {

// Writes the low size bytes of value, most significant first. Higher bytes are dropped, so size
// must be wide enough: 0x1234 in 2 bytes gives 12 34.
void putBigEndian(std::string& out, uint64_t value, size_t size) {
  for (size_t i = size; i-- > 0;) out += static_cast<char>(value >> (8 * i));
}

// Gives the smallest of 1, 2, 4 and 8 bytes that holds value: 255 takes 1 byte, 256 takes 2.
size_t widthOf(uint64_t value) {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFFu) return 4;
  return 8;
}

std::string integerObject(uint64_t value) {
  const size_t width = widthOf(value);
  // The marker's low bits hold the power of two of the byte count, so 300 becomes 11 01 2C.
  std::string out(1, static_cast<char>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
  putBigEndian(out, value, width);
  return out;
}

std::string marker(uint8_t type, uint64_t count) {
  // Four bits hold a count up to 14; the value 15 there says that an integer object with the count
  // follows. An ASCII string of 3 characters opens with 53, one of 20 with 5F 10 14.
  if (count < 15) return std::string(1, static_cast<char>(type << 4 | count));
  return std::string(1, static_cast<char>(type << 4 | 0xF)) + integerObject(count);
}

// Code points of valid UTF-8.
std::u16string utf16FromUtf8(const std::string& s) {
  // The input must already be known to be valid UTF-8: the lead byte alone decides how many bytes
  // are read, with no check against the end of s. encodeScalar checks before it calls.
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Beyond the 16-bit range a code point becomes a surrogate pair: U+1F600 leaves 0xF600,
      // which gives D83D and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Call add once with the top value and, if it returns true, finish. An object's number is its
// position in objects_, and that is what references hold. Scalar objects point into scalars_, so a
// copied writer would still point into the map of the first.
class BinaryWriter {
 public:
  // Numbers the objects of value (top first) and encodes its scalars.
  bool add(const PlistValue& value, size_t depth, uint64_t* number) {
    // *number is set only on success. A container takes its number before its children are
    // visited, which gives the top value number 0, as the trailer in finish says. The depth test
    // bounds the recursion: containers at depths 0 to kMaxPlistDepth - 1 pass.
    switch (value.type()) {
      case PlistValue::Type::Array: {
        if (depth >= kMaxPlistDepth) return fail("the property list nests too deeply");
        const uint64_t n = newObject(0xA);
        // References are gathered here and stored by index afterwards, because adding children
        // grows objects_ and may move its elements; a reference to objects_[n] held across the
        // loop could dangle.
        std::vector<uint64_t> refs;
        refs.reserve(value.asArray()->size());
        for (const PlistValue& item : *value.asArray()) {
          uint64_t child;
          if (!add(item, depth + 1, &child)) return false;
          refs.push_back(child);
        }
        objects_[n].refs = std::move(refs);
        *number = n;
        return true;
      }
      case PlistValue::Type::Dict: {
        if (depth >= kMaxPlistDepth) return fail("the property list nests too deeply");
        const PlistDict& dict = *value.asDict();
        const uint64_t n = newObject(0xD);
        // All key references come first, then all value references in the same order: with 3
        // entries, entry 1 uses slots 1 and 4. The vector has its full size from the start, so the
        // pointers handed to add stay valid.
        std::vector<uint64_t> refs(dict.size() * 2);
        size_t i = 0;
        for (const auto& [key, item] : dict) {
          if (!add(PlistValue(key), depth + 1, &refs[i]) || !add(item, depth + 1, &refs[dict.size() + i])) return false;
          ++i;
        }
        objects_[n].refs = std::move(refs);
        *number = n;
        return true;
      }
      default: {
        std::string bytes;
        if (!encodeScalar(value, bytes)) return false;
        // The encoded bytes include the type marker, so integer 1 and real 1 stay separate while
        // equal scalars, dictionary keys included, share a number. The address of the key stays
        // valid when the map rehashes, since its nodes do not move.
        auto [it, inserted] = scalars_.try_emplace(std::move(bytes), objects_.size());
        if (inserted) objects_.push_back(Object{0, &it->first, {}});
        *number = it->second;
        return true;
      }
    }
  }

  std::vector<uint8_t> finish() const {
    // The largest reference is the count less one, so 256 objects still need only 1 byte each. At
    // least one object must exist, which a successful add ensures.
    const size_t refSize = widthOf(objects_.size() - 1);
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& o : objects_) {
      offsets.push_back(out.size());
      if (o.scalar) {
        out += *o.scalar;
        continue;
      }
      // A dictionary's count is of entries, and each entry has two references.
      out += marker(o.type, o.type == 0xD ? o.refs.size() / 2 : o.refs.size());
      for (uint64_t ref : o.refs) putBigEndian(out, ref, refSize);
    }
    const uint64_t table = out.size();
    // Offsets ascend, so the last one decides the width for all.
    const size_t offsetSize = widthOf(offsets.empty() ? 0 : offsets.back());
    for (uint64_t offset : offsets) putBigEndian(out, offset, offsetSize);
    // The trailer is 32 bytes: 6 zeros, the two widths, then three 8-byte numbers. Readers find it
    // from the end of the data, so nothing may follow it.
    out += std::string(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    putBigEndian(out, objects_.size(), 8);
    putBigEndian(out, 0, 8);  // the top object
    putBigEndian(out, table, 8);
    return std::vector<uint8_t>(out.begin(), out.end());
  }

  std::string error;

 private:
  struct Object {
    uint8_t type;                // a container's marker type
    const std::string* scalar;   // a scalar's bytes (owned by scalars_)
    std::vector<uint64_t> refs;  // a container's references
  };

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  uint64_t newObject(uint8_t type) {
    objects_.push_back(Object{type, nullptr, {}});
    return objects_.size() - 1;
  }

  bool encodeScalar(const PlistValue& value, std::string& out) {
    switch (value.type()) {
      case PlistValue::Type::Boolean:
        out = *value.asBoolean() ? "\x09" : "\x08";
        return true;
      case PlistValue::Type::Integer: {
        const PlistInteger& i = *value.asInteger();
        if (i.isUnsigned) {
          // An unsigned integer takes the 16-byte form with a zero upper half, because the 8-byte
          // form is read as signed.
          out = "\x14";
          putBigEndian(out, 0, 8);
          putBigEndian(out, i.unsignedValue(), 8);
        } else if (i.value < 0) {
          // Negative integers use all 8 bytes, since the shorter forms are read as unsigned: -1 is
          // 13 followed by eight FF bytes.
          out = "\x13";
          putBigEndian(out, static_cast<uint64_t>(i.value), 8);
        } else {
          out = integerObject(static_cast<uint64_t>(i.value));
        }
        return true;
      }
      case PlistValue::Type::Real: {
        const PlistReal& r = *value.asReal();
        if (r.singlePrecision) {
          const auto f = static_cast<float>(r.value);
          uint32_t bits;
          std::memcpy(&bits, &f, 4);
          out = "\x22";
          putBigEndian(out, bits, 4);
        } else {
          uint64_t bits;
          std::memcpy(&bits, &r.value, 8);
          out = "\x23";
          putBigEndian(out, bits, 8);
        }
        return true;
      }
      case PlistValue::Type::Date: {
        uint64_t bits;
        std::memcpy(&bits, &value.asDate()->secondsSince2001, 8);
        out = "\x33";
        putBigEndian(out, bits, 8);
        return true;
      }
      case PlistValue::Type::Data: {
        const auto& bytes = value.asData()->bytes;
        out = marker(0x4, bytes.size());
        out.append(bytes.begin(), bytes.end());
        return true;
      }
      case PlistValue::Type::String: {
        const std::string& s = *value.asString();
        bool ascii = true;
        for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
        if (ascii) {
          out = marker(0x5, s.size()) + s;
          return true;
        }
        // The lossy decoder's result differs from its input when something had to be replaced,
        // which shows that the input was invalid. This must come before utf16FromUtf8.
        if (decodeUTF8Lossy(s) != s) return fail("a string is not valid UTF-8");
        const std::u16string units = utf16FromUtf8(s);
        // The count is of UTF-16 units, not bytes or code points: a lone U+1F600 counts as 2.
        out = marker(0x6, units.size());
        for (char16_t u : units) putBigEndian(out, u, 2);
        return true;
      }
      default:
        return fail("a value of no known type");
    }
  }

  std::vector<Object> objects_;
  // Keyed: the strings come from outside.
  std::unordered_map<std::string, uint64_t, PlistKeyHasher> scalars_;
};

}  // namespace

std::optional<std::vector<uint8_t>> writePlistBinary(const PlistValue& value, std::string* error) {
  // What a reader would refuse is not written: every list written reads back.
  if (plistValueCost(value) > kPlistValueBudget) {
    if (error) *error = std::string("The property list could not be written: ") + kPlistTooLargeToRead + ".";
    return std::nullopt;
  }
  BinaryWriter writer;
  uint64_t top;
  if (!writer.add(value, 0, &top)) {
    if (error) *error = "The property list could not be written: " + writer.error + ".";
    return std::nullopt;
  }
  return writer.finish();
}

}  // namespace platform
