#include "platform/core/log_text.h"

#include <cctype>
#include <cstdio>

namespace platform {

void appendEscapingControls(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    }
  }
}

std::string hidingCredentials(std::string_view text) {
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::string(text);
  for (size_t i = 1; i < separator; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::string(text);
  }
  const size_t authority = separator + 3;
  const size_t authorityEnd = text.find_first_of("/?#", authority);
  const std::string_view hostPart = text.substr(authority, authorityEnd - authority);
  const size_t at = hostPart.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const bool hasPassword = hostPart.substr(0, at).find(':') != std::string_view::npos;
  std::string out(text.substr(0, authority));
  out += hasPassword ? "***:***" : "***";
  out += text.substr(authority + at);
  return out;
}

void BoundedText::append(std::string_view text) {
  if (dropped_ == 0 && out_.size() + text.size() <= maxBytes_) {
    out_ += text;
    return;
  }
  const size_t room = maxBytes_ - out_.size();
  out_ += text.substr(0, room);
  dropped_ += text.size() - room;
}

void BoundedText::appendRepeated(char c, size_t count) {
  const size_t room = maxBytes_ - out_.size();
  if (count <= room) {
    out_.append(count, c);
    return;
  }
  out_.append(room, c);
  dropped_ += count - room;
}

std::string BoundedText::finish() {
  if (dropped_ == 0) return std::move(out_);
  // No half of a character before the cut.
  size_t start = out_.size();
  while (start > 0 && out_.size() - start < 4 && (static_cast<unsigned char>(out_[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) {
    const auto lead = static_cast<unsigned char>(out_[start - 1]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (start - 1 + length > out_.size()) {
      dropped_ += out_.size() - (start - 1);
      out_.resize(start - 1);
    }
  }
  out_ += "\xE2\x80\xA6(" + std::to_string(dropped_) + " bytes more)";
  return std::move(out_);
}

std::string loggedText(std::string_view text) {
  std::string escaped;
  appendEscapingControls(escaped, hidingCredentials(text));
  BoundedText out(kMaxLoggedValue);
  out.append(escaped);
  return out.finish();
}

}  // namespace platform
