/*
 * Turns HTTP statuses into std::error_code values with readable messages. httpStatusError only
 * pairs the number with the shared category; the phrase is looked up in the table when a message
 * is asked for. A status missing from the table still makes a valid code, with the number alone as
 * its message.
 */
#include "platform/net/http_status.h"

#include <string>

namespace platform {

namespace {

// The phrases are string literals, so the pointers reasonPhrase returns stay valid and are not
// freed.
struct Reason {
  int status;
  const char* phrase;
};

// The reason phrases of RFC 9110 (and the few other common ones).
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {511, "Network Authentication Required"},
};

// Null for a status outside the table; message then leaves out the space too, so 404 gives "HTTP
// 404 Not Found" and 599 gives "HTTP 599".
const char* reasonPhrase(int status) {
  for (const Reason& r : kReasons)
    if (r.status == status) return r.phrase;
  return nullptr;
}

class HttpStatusCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "HTTP status"; }
  std::string message(int status) const override {
    const char* reason = reasonPhrase(status);
    return "HTTP " + std::to_string(status) + (reason ? std::string(" ") + reason : std::string());
  }
};

}  // namespace

const std::error_category& httpStatusCategory() {
  // Error categories compare by address, so each code must refer to this same object for two equal
  // statuses to compare equal.
  static const HttpStatusCategory category;
  return category;
}

// The status is not checked for being a failure: 200 also makes a code that tests true, and only 0
// tests false. Callers decide which statuses are errors.
std::error_code httpStatusError(long status) { return {static_cast<int>(status), httpStatusCategory()}; }

}  // namespace platform
