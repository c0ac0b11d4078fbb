#include "platform/http_request.h"

#include <strings.h>

namespace platform {

namespace {
bool sameField(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void HttpRequest::setValue(std::string_view field, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (sameField(it->first, field))
      it = headers.erase(it);
    else
      ++it;
  }
  headers.emplace_back(std::string(field), std::move(value));
}

void HttpRequest::addValue(std::string_view field, std::string_view value) {
  for (auto& [name, existing] : headers) {
    if (sameField(name, field)) {
      existing += ",";
      existing += value;
      return;
    }
  }
  headers.emplace_back(std::string(field), std::string(value));
}

std::optional<std::string> HttpRequest::valueForField(std::string_view field) const {
  for (const auto& [name, value] : headers)
    if (sameField(name, field)) return value;
  return std::nullopt;
}

}  // namespace platform
