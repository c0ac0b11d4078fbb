/*
 * Turns raw bytes into percent-escaped text and back, and judges whether a text can stand as a URL
 * reference. Both public decoders are decodeEscapes with a different answer to a stray "%".
 * fileURLForPath and pathForFileURL build on the escaping and the strict decoding, so an absolute
 * path without a NUL comes back from its URL unchanged.
 */
#include "platform/net/url_escape.h"

#include "platform/core/text.h"

namespace platform {

namespace {

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The -1 for anything but a hex digit is what callers test to recognise a bad escape.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" is not kept, so text that is already escaped is escaped again: "a%20" becomes "a%2520".
bool keptInPath(unsigned char c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '/';
}

// The characters RFC 3986 allows in a URI reference, "%" aside.
bool isURLCharacter(unsigned char c) {
  if (isAsciiLetter(c) || isAsciiDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':  // gen-delims
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':  // sub-delims
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string percentEscapePath(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: c >> 4 then stays within 0 to 15 as an index into kHex. The byte
  // 0xC3 gives "%C3".
  for (unsigned char c : text) {
    if (keptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace {

std::optional<std::string> decodeEscapes(std::string_view text, bool keepStrayPercents) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (c == '\0') return std::nullopt;
      out += static_cast<char>(c);
      continue;
    }
    // A digit missing at the end of the text counts as -1, the same as a wrong one.
    const int hi = i + 1 < text.size() ? hexValue(static_cast<unsigned char>(text[i + 1])) : -1;
    const int lo = i + 2 < text.size() ? hexValue(static_cast<unsigned char>(text[i + 2])) : -1;
    if (hi < 0 || lo < 0) {
      if (!keepStrayPercents) return std::nullopt;
      // Only the "%" is consumed and what follows is read afresh, so "%%41" gives "%A".
      out += '%';
      continue;
    }
    const char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') return std::nullopt;
    out += decoded;
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) { return decodeEscapes(text, false); }

std::optional<std::string> percentDecodeKeepingStrayPercents(std::string_view text) {
  return decodeEscapes(text, true);
}

bool isURLReference(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || hexValue(static_cast<unsigned char>(text[i + 1])) < 0 ||
          hexValue(static_cast<unsigned char>(text[i + 2])) < 0)
        return false;
      i += 2;
    } else if (!isURLCharacter(c)) {
      return false;
    }
  }
  // A ":" ahead of the first "/", "?" or "#" ends a scheme.
  const size_t colon = text.find(':');
  const size_t delimiter = text.find_first_of("/?#");
  if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
    const std::string_view scheme = text.substr(0, colon);
    if (scheme.empty() || !isAsciiLetter(static_cast<unsigned char>(scheme.front()))) return false;
    for (unsigned char c : scheme)
      if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string fileURLForPath(std::string_view path) { return "file://" + percentEscapePath(path); }

std::optional<std::string> pathForFileURL(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (!startsWithIgnoringCase(url, kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  return percentDecode(rest.substr(slash));
}

}  // namespace platform
