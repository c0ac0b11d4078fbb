// A request to the media web server: its head (request line and header
// fields) as the client sent it, read from the bytes before the blank line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hostapp {

// The longest head taken (request line and fields together).
inline constexpr size_t kMaxRequestHead = 16 * 1024;

struct MediaRequest {
  std::string method;                                       // as sent: "GET", "HEAD", ...
  std::string target;                                       // the request target, undecoded
  int minorVersion = 1;                                     // HTTP/1.x
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values trimmed

  // The value of the first field of that name (names compare without
  // regard to case); none when there is none.
  std::optional<std::string_view> field(std::string_view name) const;
  // Whether the connection stays open after the reply.
  bool keepAlive() const;
};

// The end of a head in the bytes received so far: the offset just past the
// blank line ("\r\n\r\n" or "\n\n"); none while it has not come.
// searchedBefore: how many of those bytes an earlier call had seen (the
// search need not start over).
std::optional<size_t> endOfRequestHead(std::string_view received, size_t searchedBefore = 0);

// Parses a head (the bytes before the blank line).  None, with *error
// saying why, when it is not HTTP/1.x as a server must take it: no request
// line of three parts, a field line without a name and a colon, a folded
// field, control characters.
std::optional<MediaRequest> parseRequestHead(std::string_view head, std::string* error);

// Whether the head says unambiguously where its body ends (RFC 9112 6.3):
// false, with *error saying why, for Content-Length values that differ
// between fields, a list of values in one field, a value that is not a
// decimal number, or a Content-Length beside a Transfer-Encoding.  Such a
// request could be read as a different pair of requests by another
// server on the way (request smuggling), so it is answered 400 and its
// connection closed.
bool hasUnambiguousFraming(const MediaRequest& request, std::string* error);

}  // namespace hostapp
