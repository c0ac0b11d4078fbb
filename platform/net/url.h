// Absolute URLs of the form scheme://authority/path?query#fragment, as the
// AirPlay client forms them from a receiver address: parsed, extended by a
// path component, and used as the base that absolute-path references
// ("/scrub", "/rate?value=0.00000") are resolved against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Url {
  std::string scheme;     // lower case, e.g. "http"
  std::string authority;  // as written: [userinfo@]host[:port]
  std::string host;       // the host part of the authority (brackets kept for IP literals)
  std::string portText;   // what follows the host's ":" (may be empty or not a number)
  std::string path;       // "" or beginning with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Parses an absolute URL with an authority ("http://10.0.0.2:7000").
  // None when the text holds characters a URL cannot hold (white space,
  // control characters, non-ASCII, quotes, "<>\\^`{|}"), a bad percent
  // escape, no scheme, or no "//" authority.
  static std::optional<Url> parse(std::string_view text);

  // The port as a number, when portText is all digits and at most 65535.
  std::optional<uint16_t> port() const;

  // This URL with name appended to its path as one more component
  // ("" becomes "/play", "/a/" becomes "/a/play"); query and fragment are
  // dropped.
  Url appendingPathComponent(std::string_view name) const;

  // The reference resolved against this URL.  Only absolute-path
  // references are taken ("/stop", "/getProperty?playbackErrorLog"): they
  // keep this URL's scheme and authority and replace path, query and
  // fragment.  None for anything else or for characters a URL cannot hold.
  std::optional<Url> resolvingReference(std::string_view reference) const;

  // The path and query as an HTTP request target ("/" for an empty path).
  std::string requestTarget() const;

  // The text form.
  std::string text() const;
};

// The log shows a URL as its text, with any user and password as "***".
std::string logArg(const Url& url);

}  // namespace platform
