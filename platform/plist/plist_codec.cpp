// Reading dispatches on the encoding: "bplist00" opens a binary list,
// anything else is read as XML.  The writers are in plist_xml_writer.cpp and
// plist_binary_writer.cpp.
#include "platform/plist/plist_codec.h"

#include "platform/plist/plist_limits.h"
#include "platform/plist/plist_readers.h"

#include <cstring>
#include <vector>

namespace platform {

std::optional<PlistValue> parsePlist(const void* bytes, size_t length, std::string* error) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  if (!data || length == 0) {
    if (error) *error = kPlistNotReadable;
    return std::nullopt;
  }
  if (length >= 8 && std::memcmp(data, "bplist00", 8) == 0) return readBinaryPlist(data, length, error);
  return readXmlPlist(static_cast<const char*>(bytes), length, error);
}

uint64_t plistValueCost(const PlistValue& value) {
  uint64_t cost = kPlistValueCost;
  auto add = [&cost](uint64_t more) { cost = more > UINT64_MAX - cost ? UINT64_MAX : cost + more; };
  auto scalar = [&add](const PlistValue& v) {
    if (const auto* s = v.asString()) add(plistStringCost(s->size()));
    if (const auto* d = v.asData()) add(d->bytes.size());
  };
  // Depth first with a stack of its own (a value made in memory may nest
  // deeper than any list read): each frame a container and the next child.
  struct Frame {
    const PlistValue* container;
    size_t next;
  };
  std::vector<Frame> path;
  auto enter = [&](const PlistValue& v) {
    if (const auto* a = v.asArray()) {
      add(a->size() * kPlistValueCost);
      path.push_back({&v, 0});
    } else if (const auto* d = v.asDict()) {
      add(d->size() * kPlistEntryCost);
      for (const auto& entry : *d) add(plistStringCost(entry.first.size()));
      path.push_back({&v, 0});
    } else {
      scalar(v);
    }
  };
  enter(value);
  while (!path.empty()) {
    Frame& f = path.back();
    const PlistValue* child = nullptr;
    if (const auto* a = f.container->asArray()) {
      if (f.next < a->size()) child = &(*a)[f.next];
    } else if (const auto* d = f.container->asDict()) {
      if (f.next < d->size()) child = &(d->begin() + static_cast<ptrdiff_t>(f.next))->second;
    }
    if (!child) {
      path.pop_back();
      continue;
    }
    ++f.next;
    enter(*child);
  }
  return cost;
}

}  // namespace platform
