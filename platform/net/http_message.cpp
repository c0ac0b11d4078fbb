/*
 * Keeps the header fields of a request in a list and writes them out as text. Names and values are
 * checked when a field is set, so serializedMessage joins them without looking again.
 */
#include "platform/net/http_message.h"

#include "platform/core/text.h"

namespace platform {

HttpMessage::HttpMessage(std::string method, Url url, std::string version)
    : method_(std::move(method)), url_(std::move(url)), version_(std::move(version)) {}

HttpMessage HttpMessage::request(std::string method, const Url& url, std::string version) {
  return HttpMessage(std::move(method), url, std::move(version));
}

bool HttpMessage::setHeaderFieldValue(std::string_view field, std::optional<std::string> value) {
  if (!isHttpToken(field)) return false;
  // The length 3 is given because the set holds a NUL, at which a plain literal would be cut
  // short.
  if (value && value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (!equalsIgnoringCase(it->first, field)) continue;
    if (value)
      it->second = std::move(*value);
    else
      fields_.erase(it);
    // The loop must not go on after the erase, which leaves the iterator invalid. One match is
    // enough, since a name already present is never appended again.
    return true;
  }
  if (value) fields_.emplace_back(std::string(field), std::move(*value));
  return true;
}

std::optional<std::string> HttpMessage::headerFieldValue(std::string_view field) const {
  for (const auto& [name, value] : fields_)
    if (equalsIgnoringCase(name, field)) return value;
  return std::nullopt;
}

std::vector<uint8_t> HttpMessage::serializedMessage() const {
  std::string out = method_ + " " + url_.requestTarget() + " " + version_ + "\r\n";
  for (const auto& [name, value] : fields_) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace platform
