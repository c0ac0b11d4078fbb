/*
 * Builds a response head from header lines and looks up fields in it. addHeaderLine needs the
 * lines in the order they came: a status line wipes the head, so fields of an earlier response do
 * not linger, and a folded line joins the field added last.
 */
#include "platform/net/http_head_parser.h"

#include "platform/core/text.h"

#include <charconv>

namespace platform {

namespace {
// A line's text or a field's name or value: without the blanks around it
// and the line break after it.
std::string_view headerText(std::string_view s) { return trimmed(s, kWhiteSpace); }
}  // namespace

HeadLine addHeaderLine(HttpResponseHead& head, std::string_view line) {
  if (line.size() >= 5 && line.compare(0, 5, "HTTP/") == 0) {
    // Only the fields are read from the lines; status is back at 0 after this.
    head = HttpResponseHead();
    return HeadLine::StatusLine;
  }
  const std::string_view content = headerText(line);
  if (content.empty()) return HeadLine::End;
  // "X: a" followed by a tab and "b" gives the value "a b". A line of blanks alone has already
  // ended the section above.
  if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
    std::string& value = head.headers.back().second;
    if (!value.empty()) value += ' ';
    value += content;
    return HeadLine::Continuation;
  }
  const size_t colon = content.find(':');
  if (colon == std::string_view::npos) return HeadLine::Ignored;
  head.headers.emplace_back(std::string(headerText(content.substr(0, colon))),
                            std::string(headerText(content.substr(colon + 1))));
  return HeadLine::Field;
}

const std::string* headerValue(const HttpResponseHead& head, std::string_view field) {
  const std::string* found = nullptr;
  for (const auto& [name, value] : head.headers)
    if (equalsIgnoringCase(name, field)) found = &value;  // the last one counts
  return found;
}

std::optional<uint64_t> announcedLength(const HttpResponseHead& head) {
  if (headerValue(head, "Transfer-Encoding")) return std::nullopt;
  const std::string* value = headerValue(head, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  uint64_t length = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, length);
  // The whole value must be used up: "12, 12" stops at the comma and gives none, as does a number
  // too large for 64 bits.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return length;
}

}  // namespace platform
