#include "host_app/byte_ranges.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace hostapp {

namespace {

// One range as written: first-last, first-, or -suffix.
struct Spec {
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;  // with no first: the suffix length
};

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only; a value past 64 bits saturates (it lies past any file).
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    v = v > (std::numeric_limits<uint64_t>::max() - digit) / 10 ? std::numeric_limits<uint64_t>::max() : v * 10 + digit;
  }
  return v;
}

std::optional<Spec> parseSpec(std::string_view s) {
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  Spec spec;
  const std::string_view a = s.substr(0, dash), b = s.substr(dash + 1);
  if (a.empty()) {
    spec.last = number(b);
    if (!spec.last) return std::nullopt;
    return spec;
  }
  spec.first = number(a);
  if (!spec.first) return std::nullopt;
  if (!b.empty()) {
    spec.last = number(b);
    if (!spec.last || *spec.last < *spec.first) return std::nullopt;
  }
  return spec;
}

}  // namespace

ResolvedRanges resolveByteRanges(std::string_view header, uint64_t fileSize) {
  ResolvedRanges out;
  header = trim(header);
  const size_t equals = header.find('=');
  if (equals == std::string_view::npos) return out;
  std::string unit(trim(header.substr(0, equals)));
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
  if (unit != "bytes") return out;

  std::vector<Spec> specs;
  std::string_view rest = header.substr(equals + 1);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    // Empty list elements are allowed and stand for nothing.
    if (!item.empty()) {
      auto spec = parseSpec(item);
      if (!spec) return out;
      // Counted as written, before any merging: thousands of "0-" would
      // otherwise each be weighed.
      if (specs.size() == kMaxByteRanges) {
        out.kind = ResolvedRanges::Kind::unsatisfiable;
        out.refusal = "more than " + std::to_string(kMaxByteRanges) + " ranges";
        return out;
      }
      specs.push_back(*spec);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (specs.empty()) return out;

  for (const Spec& spec : specs) {
    ByteRange r;
    if (!spec.first) {  // the last N bytes
      if (*spec.last == 0 || fileSize == 0) continue;
      r.first = *spec.last >= fileSize ? 0 : fileSize - *spec.last;
      r.last = fileSize - 1;
    } else {
      if (*spec.first >= fileSize) continue;
      r.first = *spec.first;
      r.last = spec.last ? std::min(*spec.last, fileSize - 1) : fileSize - 1;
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
