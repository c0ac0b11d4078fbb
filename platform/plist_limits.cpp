// Limits a property list must keep before libplist reads it.  Its binary
// reader follows
// object references recursively and builds a fresh copy of an object for
// every reference to it: a reply of a few hundred bytes nested deeply
// enough overflows the stack, and one whose arrays refer to the same
// arrays over and over takes minutes and gigabytes to expand.  Text that
// nests deeply overflows the stack when it is freed.  A reply is therefore
// measured first, without recursion, and one beyond the limits counts as
// bytes that do not parse.  Property lists come from outside: receivers'
// replies, and the list the companion app writes.
#include "platform/plist_limits.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {

namespace {

constexpr size_t kTrailerSize = 32;

uint64_t readBigEndian(const uint8_t* p, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | p[i];
  return value;
}

// The references one object holds (none for a scalar), or false when the
// object does not fit the data.
bool objectReferences(const uint8_t* data, uint64_t offset, uint64_t end, size_t refSize, std::vector<uint64_t>& refs) {
  refs.clear();
  if (offset >= end) return false;
  const uint8_t marker = data[offset];
  const uint8_t type = marker >> 4;
  const bool isDict = type == 0xD;
  if (!isDict && type != 0xA && type != 0xB && type != 0xC) return true;
  uint64_t pos = offset + 1;
  uint64_t count = marker & 0x0F;
  if (count == 0x0F) {
    if (pos >= end || data[pos] >> 4 != 0x1) return false;
    const size_t size = size_t{1} << (data[pos] & 0x0F);
    if (size > 8 || end - pos - 1 < size) return false;
    count = readBigEndian(data + pos + 1, size);
    pos += 1 + size;
  }
  if (isDict) {
    if (count > (end - pos) / 2) return false;
    count *= 2;
  }
  if (count > (end - pos) / refSize) return false;
  refs.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) refs.push_back(readBigEndian(data + pos + i * refSize, refSize));
  return true;
}

// Whether a binary property list stays within kMaxPlistDepth levels
// and kMaxPlistNodes objects once every reference is expanded.
// Malformed tables and reference cycles fail as well.
bool binaryPlistWithinLimits(const uint8_t* data, size_t length) {
  if (length < 8 + kTrailerSize) return false;
  const uint8_t* trailer = data + length - kTrailerSize;
  const size_t offsetSize = trailer[6];
  const size_t refSize = trailer[7];
  const uint64_t objectCount = readBigEndian(trailer + 8, 8);
  const uint64_t root = readBigEndian(trailer + 16, 8);
  const uint64_t tableOffset = readBigEndian(trailer + 24, 8);
  const uint64_t objectsEnd = length - kTrailerSize;
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8) return false;
  if (objectCount == 0 || objectCount > kMaxPlistNodes || root >= objectCount) return false;
  if (tableOffset < 8 || tableOffset > objectsEnd || objectCount > (objectsEnd - tableOffset) / offsetSize)
    return false;

  // Per object: the objects it expands to (0: not measured yet) and its
  // levels; kOnPath marks an object whose measuring is under way.
  constexpr uint32_t kOnPath = UINT32_MAX;
  std::vector<uint32_t> nodes(static_cast<size_t>(objectCount), 0);
  std::vector<uint16_t> levels(static_cast<size_t>(objectCount), 0);
  struct Frame {
    uint64_t object;
    std::vector<uint64_t> refs;
    size_t next = 0;
    uint64_t nodes = 1;
    uint16_t levels = 1;
  };
  std::vector<Frame> path;
  std::vector<uint64_t> refs;

  auto enter = [&](uint64_t object) {
    const uint64_t offset = readBigEndian(data + tableOffset + object * offsetSize, offsetSize);
    if (offset < 8 || !objectReferences(data, offset, tableOffset, refSize, refs)) return false;
    nodes[object] = kOnPath;
    path.push_back(Frame{object, refs});
    return path.size() <= kMaxPlistDepth;
  };
  if (!enter(root)) return false;
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next < frame.refs.size()) {
      const uint64_t child = frame.refs[frame.next++];
      if (child >= objectCount || nodes[child] == kOnPath) return false;
      if (nodes[child] == 0) {
        if (!enter(child)) return false;
        continue;
      }
      frame.nodes += nodes[child];
      frame.levels = std::max<uint16_t>(frame.levels, static_cast<uint16_t>(levels[child] + 1));
      if (frame.nodes > kMaxPlistNodes) return false;
      continue;
    }
    const Frame done = std::move(frame);
    path.pop_back();
    nodes[done.object] = static_cast<uint32_t>(done.nodes);
    levels[done.object] = done.levels;
    if (!path.empty()) {
      Frame& parent = path.back();
      parent.nodes += done.nodes;
      parent.levels = std::max<uint16_t>(parent.levels, static_cast<uint16_t>(done.levels + 1));
      if (parent.nodes > kMaxPlistNodes) return false;
    }
  }
  return true;
}

// Whether the containers of a property list in text stay within
// kMaxPlistDepth levels.  The reader builds deep text iteratively
// but frees what it built recursively.  Comments, processing instructions
// and CDATA sections are skipped as the reader skips them; a tag that
// cannot be told apart counts as opening a level, so the estimate errs
// towards refusing.
bool textPlistWithinLimits(const char* text, size_t length) {
  const std::string_view s(text, length);
  size_t depth = 0;
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = s.substr(i);
    auto skipTo = [&](std::string_view end) {
      const size_t found = s.find(end, i);
      i = found == std::string_view::npos ? s.size() : found + end.size();
    };
    if (rest.substr(0, 4) == "<!--") {
      skipTo("-->");
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      skipTo("]]>");
    } else if (rest.substr(0, 2) == "<?") {
      skipTo("?>");
    } else if (rest.substr(0, 7) == "</array" || rest.substr(0, 6) == "</dict") {
      if (depth > 0) --depth;
      ++i;
    } else if (rest.substr(0, 6) == "<array" || rest.substr(0, 5) == "<dict") {
      const size_t close = s.find('>', i);
      const bool empty = close != std::string_view::npos && s[close - 1] == '/';
      if (!empty && ++depth > kMaxPlistDepth) return false;
      ++i;
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace

bool plistWithinLimits(const void* bytes, size_t length, std::string* error) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  if (length >= 8 && std::memcmp(data, "bplist00", 8) == 0) {
    if (!binaryPlistWithinLimits(data, length)) {
      if (error) *error = "the binary property list is malformed, nests too deeply or holds too many objects";
      return false;
    }
  } else if (!textPlistWithinLimits(static_cast<const char*>(bytes), length)) {
    if (error) *error = "the property list nests too deeply";
    return false;
  }
  return true;
}

}  // namespace platform
