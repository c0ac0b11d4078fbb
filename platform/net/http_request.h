// An HTTP request as the service builds it: URL, method, ordered header
// fields and an optional body.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Fails the request when nothing is received for this long (connecting
  // included).  Requests that set none get the platform default, 60 s.
  std::chrono::milliseconds timeout{60000};
  // When set (above 0), the connection must be made within this, shorter
  // limit.
  std::chrono::milliseconds connectTimeout{0};

  // Sets a header field's value, replacing any value it had.
  void setValue(std::string_view field, std::string value);
  // Adds a value to a header field: sets it when the field has none yet,
  // else appends ",value" to the existing value.
  void addValue(std::string_view field, std::string_view value);
  // The field's value (field names compare case-insensitively).
  std::optional<std::string> valueForField(std::string_view field) const;
};

struct HttpResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The length the response announced, when it announced one.
  std::optional<uint64_t> contentLength;
  std::string effectiveUrl;
};

}  // namespace platform
