#include "platform/core/utf8.h"

#include <cstdint>

namespace platform {

std::string decodeUTF8Lossy(const void* bytes, size_t length) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* s = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must fall
    // in (which rules out overlong forms, surrogates and values above
    // U+10FFFF), as the Unicode standard's table of well-formed sequences.
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
      need = 1;
    else if (b == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
      need = 2;
    else if (b == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3)
      need = 3;
    else if (b == 0xF4) {
      need = 3;
      hi = 0x8F;
    }
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= need && i + j < length; ++j) {
      const uint8_t c = s[i + j];
      const uint8_t min = j == 1 ? lo : 0x80;
      const uint8_t max = j == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (j == need + 1) {
      out.append(reinterpret_cast<const char*>(s + i), need + 1);
      i += need + 1;
    } else {
      // The valid prefix of a sequence counts as one invalid unit.
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

}  // namespace platform
