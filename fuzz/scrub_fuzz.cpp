// "/scrub" replies from any bytes: a position is read exactly when the
// bytes hold the marker (decoding bytes that are not UTF-8 must neither
// hide nor make one), and it is the number strtod reads after the marker
// wherever that is a plain decimal.
#include "airplay/poll_replies.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kMarker = "position: ";

// What strtod reads at the start of text, when that is a plain decimal
// (no hexadecimal form, infinity or NaN); none otherwise.
std::optional<double> plainDecimal(std::string_view text, bool& outOfRange) {
  const std::string copy(text.substr(0, text.find('\0')));
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  outOfRange = errno == ERANGE;
  const std::string_view taken(copy.c_str(), static_cast<size_t>(end - copy.c_str()));
  size_t i = 0;
  while (i < taken.size() && std::isspace(static_cast<unsigned char>(taken[i]))) ++i;
  if (i < taken.size() && (taken[i] == '+' || taken[i] == '-')) ++i;
  if (i == taken.size()) return 0.0;  // no number: strtod read nothing
  if (!std::isdigit(static_cast<unsigned char>(taken[i])) && taken[i] != '.') return std::nullopt;
  if (taken.find_first_of("xX") != std::string_view::npos) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> body(data, data + size);
  const std::optional<double> position = airplay::readScrubReply(&body);
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const size_t marker = raw.find(kMarker);
  if (position.has_value() != (marker != std::string_view::npos)) std::abort();
  if (!position) return 0;

  bool outOfRange = false;
  const std::optional<double> expected = plainDecimal(raw.substr(marker + kMarker.size()), outOfRange);
  if (!expected) return 0;
  // A number too large or too small for a double: either reading will do.
  if (outOfRange) return 0;
  if (std::memcmp(&*expected, &*position, sizeof(double)) != 0) std::abort();
  return 0;
}
