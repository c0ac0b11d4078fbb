// Property lists made byte by byte, for tests and benchmarks of the reader:
// a binary-list builder that writes whatever structure it is told (shared
// objects, cycles, odd sizes), independent of the platform's writer, and
// the hostile and the large inputs the reader must cope with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrox::test {

class BinaryPlistBuilder {
 public:
  // refSize and offsetSize: the byte widths written in the trailer.
  explicit BinaryPlistBuilder(int refSize = 4, int offsetSize = 4) : refSize_(refSize), offsetSize_(offsetSize) {}

  // Each returns the new object's number.
  uint64_t raw(std::string bytes);  // an object's bytes as they stand
  uint64_t boolean(bool value);
  uint64_t integer(int64_t value);           // 8 bytes, signed
  uint64_t unsignedInteger(uint64_t value);  // 16 bytes, as writers put values above INT64_MAX
  uint64_t real(double value);
  uint64_t date(double secondsSince2001);
  uint64_t ascii(const std::string& text);
  uint64_t utf16(const std::u16string& text);
  uint64_t array(std::vector<uint64_t> refs);
  uint64_t dict(std::vector<uint64_t> keys, std::vector<uint64_t> values);
  // Sets a container's references after the fact (to make cycles).
  void setRefs(uint64_t object, std::vector<uint64_t> refs);

  std::string finish(uint64_t top) const;

  // A marker byte with its count ("0xAn", or 0xAF and an integer object).
  static std::string marker(uint8_t type, uint64_t count);

 private:
  struct Object {
    std::string bytes;  // scalars
    uint8_t containerType = 0;
    std::vector<uint64_t> refs;
  };
  int refSize_;
  int offsetSize_;
  std::vector<Object> objects_;
};

// "<?xml ...?><plist version="1.0">" + body + "</plist>".
std::string xmlPlist(const std::string& body);

// A binary list whose top array holds `count` references to one string of
// `length` bytes: tiny, but every reference is a copy once read.
std::string sharedStringBinaryPlist(uint64_t count, size_t length);
// A binary list nested segments * length + 1 levels deep, though no path
// through it that does not pass an object already seen is longer than
// length + 1: the top array refers to chains of `length` arrays, each
// chain's bottom referring to the previous chain's top.  A reader that
// trusts the depth it measured for a shared object sees only the length.
std::string segmentedChainBinaryPlist(uint64_t segments, uint64_t length);
// A dictionary of `count` distinct keys ("k0", "k1", ...) with integer
// values, in either encoding.
std::string manyKeysXmlPlist(uint64_t count);
std::string manyKeysBinaryPlist(uint64_t count);
// `count` distinct keys that all hash alike under a hash with a fixed seed
// (std::hash of libstdc++): each is made of 8-byte blocks from a pair with
// equal hashes, an even number of the second, so the 64-bit hashes are
// equal.  They are valid UTF-8 without control characters.  With
// colliding = false, as many ordinary keys of the same length.
std::vector<std::string> hashFloodKeys(uint64_t count, bool colliding);
// A dictionary of these keys, each with <true/>.
std::string keysXmlPlist(const std::vector<std::string>& keys);
// An array of `count` distinct integers, binary.
std::string longArrayBinaryPlist(uint64_t count);
// `depth` nested dictionaries, each also holding `width` string entries.
std::string deepDictXmlPlist(int depth, int width);
// A download list of `count` records as a real writer makes it: keys and
// repeated values shared, the rest one object each.
std::string downloadListBinaryPlist(uint64_t count);

}  // namespace ferrox::test
