// The Range header of a request for a file ("bytes=0-99", "bytes=500-",
// "bytes=-500", several joined by ","), resolved against the file's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hostapp {

// More ranges than this in one header are refused (416), however they lie.
inline constexpr size_t kMaxByteRanges = 16;

// From first to last, both included.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

struct ResolvedRanges {
  enum class Kind {
    whole,          // no usable header: the whole file, 200
    partial,        // the ranges, 206
    unsatisfiable,  // 416
  };
  Kind kind = Kind::whole;
  // partial: in order, within the file, none overlapping or touching
  // another (such ranges are merged into one).
  std::vector<ByteRange> ranges;
  // unsatisfiable: why, for the log when it is the header's fault (too
  // many ranges); empty when no range lies in the file.
  std::string refusal;
};

// A header that does not parse, or names another unit, is ignored (the
// whole file), as HTTP asks.
ResolvedRanges resolveByteRanges(std::string_view header, uint64_t fileSize);

}  // namespace hostapp
