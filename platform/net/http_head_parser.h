// The header section of an HTTP response, read one line at a time as
// libcurl hands the lines over (each with its line break).
#pragma once

#include "platform/net/http_request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class HeadLine {
  StatusLine,    // "HTTP/...": a new response begins, the head starts afresh
  Field,         // "Name: value", added with both trimmed of blanks and the line break
  Continuation,  // a folded line, added to the last field's value
  End,           // the empty line that ends the section
  Ignored,       // anything else (a line without a colon)
};

// Adds line to head as the kind of line it is.
HeadLine addHeaderLine(HttpResponseHead& head, std::string_view line);

// The value of the last field of that name (names compare case-
// insensitively), or null.
const std::string* headerValue(const HttpResponseHead& head, std::string_view field);

// The body length a head announces: its Content-Length when that is all
// digits, unless the body is sent with a transfer coding (then the length
// is not known).
std::optional<uint64_t> announcedLength(const HttpResponseHead& head);

}  // namespace platform
