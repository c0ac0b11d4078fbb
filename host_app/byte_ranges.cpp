#include "host_app/byte_ranges.h"

#include "platform/core/text.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace hostapp {

namespace {

// One range as written: first-last, first-, or -suffix.
struct RangeItem {
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;  // with no first: the suffix length
};

using platform::trimmed;

// Digits only; a value past 64 bits saturates (it lies past any file).
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps. With v at 1844674407370955161, a digit of 5
    // gives exactly the 64-bit maximum, while a 6 saturates; once there, v stays there for further
    // digits.
    v = v > (std::numeric_limits<uint64_t>::max() - digit) / 10 ? std::numeric_limits<uint64_t>::max() : v * 10 + digit;
  }
  return v;
}

std::optional<RangeItem> parseRangeItem(std::string_view s) {
  // Splits at the first dash; a second one falls into b, where number rejects it, so "5--9" does
  // not parse.
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  RangeItem range;
  const std::string_view a = s.substr(0, dash), b = s.substr(dash + 1);
  if (a.empty()) {
    range.last = number(b);
    if (!range.last) return std::nullopt;
    return range;
  }
  range.first = number(a);
  if (!range.first) return std::nullopt;
  if (!b.empty()) {
    range.last = number(b);
    if (!range.last || *range.last < *range.first) return std::nullopt;
  }
  return range;
}

}  // namespace

ResolvedRanges resolveByteRanges(std::string_view header, uint64_t fileSize) {
  ResolvedRanges out;
  header = trimmed(header);
  const size_t equals = header.find('=');
  if (equals == std::string_view::npos) return out;
  if (!platform::equalsIgnoringCase(trimmed(header.substr(0, equals)), "bytes")) return out;

  std::vector<RangeItem> items;
  std::string_view rest = header.substr(equals + 1);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = trimmed(rest.substr(0, comma));
    // Empty list elements are allowed and stand for nothing.
    if (!item.empty()) {
      auto range = parseRangeItem(item);
      if (!range) return out;
      // Counted as written, before any merging: thousands of "0-" would
      // otherwise each be weighed.
      if (items.size() == kMaxByteRanges) {
        out.kind = ResolvedRanges::Kind::unsatisfiable;
        out.refusal = "more than " + std::to_string(kMaxByteRanges) + " ranges";
        return out;
      }
      items.push_back(*range);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (items.empty()) return out;

  for (const RangeItem& range : items) {
    ByteRange r;
    if (!range.first) {  // the last N bytes
      if (*range.last == 0 || fileSize == 0) continue;
      r.first = *range.last >= fileSize ? 0 : fileSize - *range.last;
      r.last = fileSize - 1;
    } else {
      if (*range.first >= fileSize) continue;
      r.first = *range.first;
      r.last = range.last ? std::min(*range.last, fileSize - 1) : fileSize - 1;
    }
    out.ranges.push_back(r);
  }
  if (out.ranges.empty()) {
    out.kind = ResolvedRanges::Kind::unsatisfiable;
    return out;
  }
  std::sort(out.ranges.begin(), out.ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : out.ranges) {
    if (!merged.empty() && r.first <= merged.back().last + 1)
      merged.back().last = std::max(merged.back().last, r.last);
    else
      merged.push_back(r);
  }
  out.ranges = std::move(merged);
  out.kind = ResolvedRanges::Kind::partial;
  return out;
}

}  // namespace hostapp
