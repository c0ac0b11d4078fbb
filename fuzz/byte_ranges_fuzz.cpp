// Range headers of any text against file sizes: what comes back lies in the
// file, in order, never overlapping or touching, and at most sixteen.
#include "host_app/byte_ranges.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 8 bytes give the file's size; a small one mostly, so that
  // ranges land inside it.
  uint64_t fileSize = 0;
  if (size >= 8) {
    std::memcpy(&fileSize, data, 8);
    if (fileSize & 1) fileSize = (fileSize >> 1) % 4096;
    data += 8;
    size -= 8;
  }
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auto resolved = hostapp::resolveByteRanges(header, fileSize);
  using Kind = hostapp::ResolvedRanges::Kind;
  if (resolved.kind != Kind::partial) {
    if (!resolved.ranges.empty()) std::abort();
    return 0;
  }
  if (resolved.ranges.empty() || resolved.ranges.size() > hostapp::kMaxByteRanges) std::abort();
  for (size_t i = 0; i < resolved.ranges.size(); ++i) {
    const auto& r = resolved.ranges[i];
    if (r.first > r.last || r.last >= fileSize) std::abort();
    if (i > 0 && r.first <= resolved.ranges[i - 1].last + 1) std::abort();
  }
  return 0;
}
