/*
 * Converts bytes to padded Base64 text and back. Encoding takes three bytes at a time and pads the
 * remainder; decoding gathers six bits per character and emits a byte whenever eight are ready.
 * Both are plain functions without shared state.
 */
#include "platform/core/base64.h"

namespace platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const uint8_t* bytes, size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (i < length) {
    const bool two = i + 1 < length;
    // One left-over byte gives two characters and "==", two give three and "=": "Ma" becomes
    // "TWE=".
    const uint32_t v = uint32_t{bytes[i]} << 16 | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += two ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t buffer = 0;
  int bits = 0;
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = sextet(c);
    // Any character after an "=" also ends here, so two padded texts joined together are refused.
    if (v < 0 || padding) return std::nullopt;  // nothing follows the padding
    buffer = buffer << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
      // Keeps only the bits not yet emitted. For "TWE=" 2 bits remain, which matches its one "=".
      // Text with no padding at all passes too.
      buffer &= (1u << bits) - 1;
    }
  }
  // Left-over bits: 0 (complete), 2 (one "=" due) or 4 (two due); never 6.
  if (bits == 6 || padding > 2 || (padding && padding != bits / 2)) return std::nullopt;
  return out;
}

}  // namespace platform
