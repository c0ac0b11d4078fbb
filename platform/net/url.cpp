/*
 * Cuts the text of an absolute URL into the fields of Url, derives new URLs from one and joins the
 * fields into text again. parse and resolvingReference both check the characters first and then
 * share splitPathQueryFragment. Nothing is decoded on the way: percent escapes stay in the fields
 * as written. host and portText are derived from authority, and text() reads only authority, so
 * changing host alone does not change the text.
 */
#include "platform/net/url.h"

#include "platform/core/log.h"
#include "platform/core/text.h"

#include <cctype>

namespace platform {

namespace {

// The cast is needed because std::isxdigit is undefined for a negative char, which a byte from
// 0x80 on can be.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The characters RFC 3986 allows anywhere in a URL (unreserved, reserved and
// "%"), each percent sign followed by two hex digits.
bool holdsOnlyUrlCharacters(std::string_view s) {
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // In "%4" i + 2 equals the size, so the text is refused before s[i + 2] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Splits "path?query#fragment".
void splitPathQueryFragment(std::string_view rest, std::string& path, std::optional<std::string>& query,
                            std::optional<std::string>& fragment) {
  // The fragment is cut off first because it may hold a "?": "/a#b?c" has the fragment "b?c" and
  // no query. An output whose delimiter is absent is left untouched, so a caller reusing a Url
  // must reset both beforehand.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  path = std::string(rest);
}

// Removes "." and ".." segments from an absolute path (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../")
      in.remove_prefix(3);
    else if (in.substr(0, 2) == "./")
      in.remove_prefix(2);
    else if (in.substr(0, 3) == "/./")
      in.remove_prefix(2);
    else if (in == "/.")
      in = "/";
    else if (in.substr(0, 4) == "/../" || in == "/..") {
      if (in == "/..")
        in = "/";
      else
        in.remove_prefix(3);
      // Drops the last segment kept: for "/a/b/../c", out goes from "/a/b" to "/a" while in
      // becomes "/c", giving "/a/c". With out already empty nothing is dropped, so "/../a" gives
      // "/a".
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Takes one segment with its leading slash but without the slash after it, so that the next
      // round sees a following "/./" or "/../" whole.
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      const size_t take = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, take));
      in.remove_prefix(take);
    }
  }
  return out;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (!holdsOnlyUrlCharacters(text)) return std::nullopt;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Url url;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    url.scheme += asciiLower(c);
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  const size_t end = rest.find_first_of("/?#");
  url.authority = std::string(rest.substr(0, end));
  // substr throws when asked to start at npos, so a URL that ends with its authority needs this
  // case; its path is then empty.
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  std::string_view hostPort = url.authority;
  const size_t at = hostPort.rfind('@');
  if (at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  // An IP literal has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:7000" gives host "[::1]" and portText "7000".
  if (!hostPort.empty() && hostPort[0] == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(hostPort.substr(0, close + 1));
    hostPort.remove_prefix(close + 1);
    if (!hostPort.empty() && hostPort[0] != ':') return std::nullopt;
    if (!hostPort.empty()) url.portText = std::string(hostPort.substr(1));
  } else {
    const size_t portColon = hostPort.find(':');
    url.host = std::string(hostPort.substr(0, portColon));
    if (portColon != std::string_view::npos) url.portText = std::string(hostPort.substr(portColon + 1));
    if (url.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  }
  if (url.portText.find_first_of("[]") != std::string::npos) return std::nullopt;

  splitPathQueryFragment(rest, url.path, url.query, url.fragment);
  return url;
}

std::optional<uint16_t> Url::port() const {
  // Five digits are enough for 65535 and keep value at 99999 at most, so it cannot overflow.
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : portText) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

Url Url::appendingPathComponent(std::string_view name) const {
  Url out = *this;
  if (out.path.empty() || out.path.back() != '/') out.path += '/';
  // name goes in as written, so the caller must pass it already escaped.
  out.path.append(name);
  out.query.reset();
  out.fragment.reset();
  return out;
}

std::optional<Url> Url::resolvingReference(std::string_view reference) const {
  if (reference.empty() || reference[0] != '/' || reference.substr(0, 2) == "//") return std::nullopt;
  if (!holdsOnlyUrlCharacters(reference)) return std::nullopt;
  Url out = *this;
  out.query.reset();
  out.fragment.reset();
  splitPathQueryFragment(reference, out.path, out.query, out.fragment);
  // Runs after the split, so that dots in the query or fragment stay as they are.
  out.path = removeDotSegments(out.path);
  if (out.path.empty()) out.path.assign(1, '/');
  return out;
}

std::string Url::requestTarget() const {
  std::string target = path.empty() ? "/" : path;
  // A query that is present but empty still gets its "?"; the fragment is left out.
  if (query) target += "?" + *query;
  return target;
}

std::string Url::text() const {
  std::string out = scheme + "://" + authority + path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string logArg(const Url& url) { return logArg(url.text()); }

}  // namespace platform
