/*
 * Edits and looks up a request's header fields, ignoring the case of names; a replaced field moves
 * to the end of the list, while an extended one keeps its place.
 */
#include "platform/net/http_request.h"

#include "platform/core/text.h"

namespace platform {

void HttpRequest::setValue(std::string_view field, std::string value) {
  // headers is public and may hold a name more than once, so the loop goes on after a match.
  for (auto it = headers.begin(); it != headers.end();) {
    if (equalsIgnoringCase(it->first, field))
      it = headers.erase(it);
    else
      ++it;
  }
  headers.emplace_back(std::string(field), std::move(value));
}

void HttpRequest::addValue(std::string_view field, std::string_view value) {
  for (auto& [name, existing] : headers) {
    if (equalsIgnoringCase(name, field)) {
      existing += ",";
      existing += value;
      return;
    }
  }
  headers.emplace_back(std::string(field), std::string(value));
}

std::optional<std::string> HttpRequest::valueForField(std::string_view field) const {
  for (const auto& [name, value] : headers)
    if (equalsIgnoringCase(name, field)) return value;
  return std::nullopt;
}

}  // namespace platform
