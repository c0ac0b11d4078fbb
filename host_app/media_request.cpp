/*
 * Finds where a request head ends in the received bytes, splits it into request line and fields,
 * and answers questions about the result. endOfRequestHead() works on a growing buffer; the head
 * it marks off goes to parseRequestHead(), and hasUnambiguousFraming() and keepAlive() then read
 * the fields. Malformed input is refused with a reason, not repaired. Repeated fields are all
 * kept, in the order they came.
 */
#include "host_app/media_request.h"

#include "platform/core/text.h"

#include <algorithm>
#include <cctype>

namespace hostapp {

namespace {

using platform::equalsIgnoringCase;
using platform::isHttpToken;
using platform::trimmed;

// The next line (without its "\r\n" or "\n"); rest moves past it.
std::string_view nextLine(std::string_view& rest) {
  const size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  // Without a '\n' the whole remainder is the line and rest becomes empty, which ends the field
  // loop in parseRequestHead().
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Returns false so that a caller can note the reason and leave in one statement; error may be
// null.
bool fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

bool parseRequestLine(std::string_view line, MediaRequest& request, std::string* error) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed: "GET /a b HTTP/1.1" has a third and is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return fail(error, "the request line is not METHOD TARGET VERSION");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isHttpToken(method)) return fail(error, "the method is not a token");
  if (target.empty()) return fail(error, "no request target");
  // Taken as unsigned, bytes from 0x80 up pass; as negative chars they would fall under the 0x20
  // test.
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return fail(error, "a control character or blank in the request target");
  // The size test comes first, as version[7] is read after it. "HTTP/1.1" gives minor version 1;
  // "HTTP/1.10" has nine characters and is refused.
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(version[7])))
    return fail(error, "not HTTP/1.x");
  request.method = method;
  request.target = target;
  request.minorVersion = version[7] - '0';
  return true;
}

}  // namespace

// The first field of that name wins. The view points into this request, so it must not outlive it
// or a change to its fields.
std::optional<std::string_view> MediaRequest::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (equalsIgnoringCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool MediaRequest::keepAlive() const {
  // "close" among the Connection options ends it; HTTP/1.0 ends after each
  // request (its keep-alive is not offered).
  if (minorVersion == 0) return false;
  // Unlike field(), this looks at repeated Connection fields too. For "TE, Close" the first turn
  // tests "TE", the second " Close", which trimmed and compared without case ends the connection.
  for (const auto& [n, v] : fields) {
    if (!equalsIgnoringCase(n, "Connection")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (equalsIgnoringCase(trimmed(rest.substr(0, comma)), "close")) return false;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return true;
}

// The offset returned counts from the start of received, skipped blank lines included, so the
// caller can cut that many bytes off the front.
std::optional<size_t> endOfRequestHead(std::string_view received, size_t searchedBefore) {
  // Blank lines ahead of the request line are skipped, as HTTP allows.
  size_t start = 0;
  while (start < received.size() && (received[start] == '\r' || received[start] == '\n')) ++start;
  // A blank line that ends in the new bytes begins at most two bytes back.
  start = std::max(start, searchedBefore >= 2 ? searchedBefore - 2 : size_t{0});
  // Say 10 bytes were searched, ending in '\n' at 8 and '\r' at 9: the search resumes at 8, and a
  // '\n' arriving at 10 gives 11, just past the blank line.
  for (size_t i = received.find('\n', start); i != std::string_view::npos; i = received.find('\n', i + 1)) {
    if (i + 1 < received.size() && received[i + 1] == '\n') return i + 2;
    if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::optional<MediaRequest> parseRequestHead(std::string_view head, std::string* error) {
  while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
  MediaRequest request;
  std::string_view rest = head;
  if (!parseRequestLine(nextLine(rest), request, error)) return std::nullopt;
  while (!rest.empty()) {
    const std::string_view line = nextLine(rest);
    if (line.empty()) break;  // the blank line, when it was handed in too
    // Such a line would continue the value before it; refusing it keeps one field to one line.
    if (line.front() == ' ' || line.front() == '\t') {
      fail(error, "a folded field line");
      return std::nullopt;
    }
    const size_t colon = line.find(':');
    // A token holds no blank, so "Host : a" is refused as well.
    if (colon == std::string_view::npos || !isHttpToken(line.substr(0, colon))) {
      fail(error, "a field line without a name and a colon");
      return std::nullopt;
    }
    const std::string_view value = trimmed(line.substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        fail(error, "a control character in a field value");
        return std::nullopt;
      }
    }
    request.fields.emplace_back(line.substr(0, colon), value);
  }
  return request;
}

bool hasUnambiguousFraming(const MediaRequest& request, std::string* error) {
  std::optional<std::string_view> length;
  bool transferEncoding = false;
  for (const auto& [n, v] : request.fields) {
    if (equalsIgnoringCase(n, "Transfer-Encoding")) {
      transferEncoding = true;
      continue;
    }
    if (!equalsIgnoringCase(n, "Content-Length")) continue;
    if (v.find(',') != std::string::npos) return fail(error, "a list of values in Content-Length");
    // all_of is true for an empty value, so that case is tested by itself.
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }))
      return fail(error, "a Content-Length that is not a decimal number");
    // Repeats must match as text: "5" twice passes, "5" and "05" do not.
    if (length && *length != v) return fail(error, "Content-Length fields that differ");
    length = v;
  }
  if (length && transferEncoding) return fail(error, "a Content-Length beside a Transfer-Encoding");
  // A Transfer-Encoding alone passes here; replyFor() then answers it 413.
  return true;
}

}  // namespace hostapp
