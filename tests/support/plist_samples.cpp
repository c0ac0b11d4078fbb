#include "tests/support/plist_samples.h"

#include <cstring>

namespace ferrox::test {

namespace {

// Writes the low size bytes of value, highest first, and drops the rest: 0x1234 becomes 12 34 in
// two bytes, but only 34 in one.
void putBigEndian(std::string& out, uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
}

}  // namespace

std::string BinaryPlistBuilder::marker(uint8_t type, uint64_t count) {
  std::string out;
  // Counts up to 14 fit in the low four bits: type 0xA with count 3 is the byte A3. The value 15
  // there says that an integer object holds the count, so a 20-character ASCII string starts with
  // 5F 13 and eight bytes of count.
  if (count < 15) {
    out += static_cast<char>(type << 4 | count);
    return out;
  }
  out += static_cast<char>(type << 4 | 0xF);
  out += '\x13';
  putBigEndian(out, count, 8);
  return out;
}

uint64_t BinaryPlistBuilder::raw(std::string bytes) {
  objects_.push_back(Object{std::move(bytes), 0, {}});
  return objects_.size() - 1;
}

uint64_t BinaryPlistBuilder::boolean(bool value) { return raw(value ? "\x09" : "\x08"); }

uint64_t BinaryPlistBuilder::integer(int64_t value) {
  std::string out = "\x13";
  putBigEndian(out, static_cast<uint64_t>(value), 8);
  return raw(out);
}

uint64_t BinaryPlistBuilder::unsignedInteger(uint64_t value) {
  std::string out = "\x14";
  // The zero upper half keeps a value above INT64_MAX from reading as negative.
  putBigEndian(out, 0, 8);
  putBigEndian(out, value, 8);
  return raw(out);
}

uint64_t BinaryPlistBuilder::real(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  std::string out = "\x23";
  putBigEndian(out, bits, 8);
  return raw(out);
}

uint64_t BinaryPlistBuilder::date(double secondsSince2001) {
  uint64_t bits;
  std::memcpy(&bits, &secondsSince2001, 8);
  std::string out = "\x33";
  putBigEndian(out, bits, 8);
  return raw(out);
}

uint64_t BinaryPlistBuilder::ascii(const std::string& text) { return raw(marker(0x5, text.size()) + text); }

uint64_t BinaryPlistBuilder::utf16(const std::u16string& text) {
  // The count is in 16-bit units, not bytes, so a surrogate pair counts as two.
  std::string out = marker(0x6, text.size());
  for (char16_t c : text) putBigEndian(out, c, 2);
  return raw(out);
}

uint64_t BinaryPlistBuilder::array(std::vector<uint64_t> refs) {
  objects_.push_back(Object{{}, 0xA, std::move(refs)});
  return objects_.size() - 1;
}

uint64_t BinaryPlistBuilder::dict(std::vector<uint64_t> keys, std::vector<uint64_t> values) {
  // Keys and values share one list, keys first, and finish halves its length for the count, so
  // both vectors must be equally long.
  keys.insert(keys.end(), values.begin(), values.end());
  objects_.push_back(Object{{}, 0xD, std::move(keys)});
  return objects_.size() - 1;
}

void BinaryPlistBuilder::setRefs(uint64_t object, std::vector<uint64_t> refs) {
  // The object must be an index already returned. On a scalar the references have no effect,
  // because finish writes only its bytes.
  objects_[object].refs = std::move(refs);
}

std::string BinaryPlistBuilder::finish(uint64_t top) const {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  offsets.reserve(objects_.size());
  for (const Object& o : objects_) {
    // Offsets count from the start of the list, header included, so the first object is at 8.
    offsets.push_back(out.size());
    if (!o.containerType) {
      out += o.bytes;
      continue;
    }
    out += marker(o.containerType, o.containerType == 0xD ? o.refs.size() / 2 : o.refs.size());
    for (uint64_t ref : o.refs) putBigEndian(out, ref, refSize_);
  }
  const uint64_t table = out.size();
  for (uint64_t offset : offsets) putBigEndian(out, offset, offsetSize_);
  // The trailer is 32 bytes: six zeros, the two widths, then three eight-byte numbers.
  out += std::string(6, '\0');
  out += static_cast<char>(offsetSize_);
  out += static_cast<char>(refSize_);
  putBigEndian(out, objects_.size(), 8);
  putBigEndian(out, top, 8);
  putBigEndian(out, table, 8);
  return out;
}

std::string xmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

std::string sharedStringBinaryPlist(uint64_t count, size_t length) {
  // There are just two objects, numbered 0 and 1, so one-byte references are enough however large
  // count is.
  BinaryPlistBuilder b(1, 4);
  const uint64_t s = b.ascii(std::string(length, 'x'));
  const uint64_t top = b.array(std::vector<uint64_t>(count, s));
  return b.finish(top);
}

std::string segmentedChainBinaryPlist(uint64_t segments, uint64_t length) {
  BinaryPlistBuilder b;
  std::vector<uint64_t> tops;
  for (uint64_t s = 0; s < segments; ++s) {
    std::vector<uint64_t> chain;
    for (uint64_t i = 0; i < length; ++i) chain.push_back(b.array({}));
    // With 2 segments of length 3, the chains are 0-1-2 and 3-4-5, and 5 refers back to 0. The
    // top, 6, lists 0 before 3, so the deepest path, 6-3-4-5-0-1-2, has 7 levels. A length of at
    // least 1 is needed, as front() and back() are taken from each chain.
    for (uint64_t i = 0; i + 1 < length; ++i) b.setRefs(chain[i], {chain[i + 1]});
    if (s > 0) b.setRefs(chain.back(), {tops.back()});
    tops.push_back(chain.front());
  }
  return b.finish(b.array(tops));
}

std::string manyKeysXmlPlist(uint64_t count) {
  std::string body = "<dict>";
  for (uint64_t i = 0; i < count; ++i)
    body += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
  return xmlPlist(body + "</dict>");
}

std::vector<std::string> hashFloodKeys(uint64_t count, bool colliding) {
  // Two blocks whose hashes as 8-byte words differ only in the top bit,
  // which the hash's mixing of each word cancels out in pairs.
  static const std::string a = "   :^fj/", b = "  c \xc3\x80\xc2\xa0";
  int blocks = 1;
  while (count > 1 && (uint64_t{1} << (blocks - 1)) < count) ++blocks;
  ++blocks;  // the parity block
  std::vector<std::string> keys;
  keys.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (!colliding) {
      std::string n = std::to_string(i);
      keys.push_back("k" + std::string(8 * blocks - 1 - n.size(), '0') + n);
      continue;
    }
    std::string key;
    int parity = 0;
    for (int j = 0; j < blocks - 1; ++j) {
      const bool second = (i >> j) & 1;
      parity ^= second;
      key += second ? b : a;
    }
    key += parity ? b : a;
    keys.push_back(std::move(key));
  }
  return keys;
}

std::string keysXmlPlist(const std::vector<std::string>& keys) {
  std::string body = "<dict>";
  for (const auto& key : keys) body += "<key>" + key + "</key><true/>";
  return xmlPlist(body + "</dict>");
}

std::string manyKeysBinaryPlist(uint64_t count) {
  BinaryPlistBuilder b;
  std::vector<uint64_t> keys, values;
  for (uint64_t i = 0; i < count; ++i) {
    keys.push_back(b.ascii("k" + std::to_string(i)));
    values.push_back(b.integer(static_cast<int64_t>(i)));
  }
  const uint64_t top = b.dict(std::move(keys), std::move(values));
  return b.finish(top);
}

std::string longArrayBinaryPlist(uint64_t count) {
  BinaryPlistBuilder b;
  std::vector<uint64_t> refs;
  for (uint64_t i = 0; i < count; ++i) refs.push_back(b.integer(static_cast<int64_t>(i)));
  const uint64_t top = b.array(std::move(refs));
  return b.finish(top);
}

std::string deepDictXmlPlist(int depth, int width) {
  std::string open, close;
  std::string entries;
  for (int w = 0; w < width; ++w) entries += "<key>s" + std::to_string(w) + "</key><string>value</string>";
  for (int i = 0; i < depth; ++i) {
    open += "<dict>" + entries + "<key>next</key>";
    close += "</dict>";
  }
  // The empty dictionary is the value of the innermost "next" key, so there are depth + 1 levels
  // in all.
  return xmlPlist(open + "<dict/>" + close);
}

std::string downloadListBinaryPlist(uint64_t count) {
  BinaryPlistBuilder b;
  const uint64_t title = b.ascii("title"), url = b.ascii("url"), output = b.ascii("outputFilename"),
                 duration = b.ascii("duration"), inProgress = b.ascii("inProgress");
  const uint64_t no = b.boolean(false);
  std::vector<uint64_t> records;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string name = "A song with a fairly long title, number " + n;
    // Each record adds five objects: three strings, the duration and the dictionary itself. With
    // the five keys, the shared false and the top array, 2 records make 17 objects.
    records.push_back(b.dict({title, url, output, duration, inProgress},
                             {b.ascii(name),
                              b.ascii("http://127.0.0.1:8080/media/library/albums/collection/tracks/a-song-with-a-"
                                      "fairly-long-title-number-" +
                                      n + ".aac"),
                              b.ascii(name + ".aac"), b.integer(180 + static_cast<int64_t>(i % 300)), no}));
  }
  const uint64_t top = b.array(std::move(records));
  return b.finish(top);
}

}  // namespace ferrox::test
