// An HTTP request message built field by field and serialised to the bytes
// that go on a connection: the request line, the header lines in the order
// they were first set, and the empty line that ends the header section.
// A body, if any, is the caller's to append.
#pragma once

#include "platform/net/url.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class HttpMessage {
 public:
  // A request for url with method ("POST") and version ("HTTP/1.1").
  static HttpMessage request(std::string method, const Url& url, std::string version = "HTTP/1.1");

  // Sets a header field: replaces the value of a field already set (names
  // compare case-insensitively; the field keeps its place), else appends
  // it.  A value of none removes the field.  Returns false, and changes
  // nothing, for a name that is not an HTTP token or a value holding CR,
  // LF or NUL, so that no field can break the header section.
  bool setHeaderFieldValue(std::string_view field, std::optional<std::string> value);
  std::optional<std::string> headerFieldValue(std::string_view field) const;

  const std::string& method() const { return method_; }
  const Url& url() const { return url_; }
  const std::vector<std::pair<std::string, std::string>>& headerFields() const { return fields_; }

  // "METHOD TARGET VERSION\r\n", "Name: value\r\n" for each field, "\r\n".
  std::vector<uint8_t> serializedMessage() const;

 private:
  HttpMessage(std::string method, Url url, std::string version);

  std::string method_;
  Url url_;
  std::string version_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace platform
