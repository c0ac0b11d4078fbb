// How the log writes the values it is handed: a value cannot forge log
// lines (control characters are escaped), cannot leak a URL's credentials
// (a user and password show as "***"), and cannot grow an entry without
// bound (it is cut at kMaxLoggedValue bytes with "…(N bytes more)").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t kMaxLoggedValue = 64 * 1024;

// Appends text with each control character (U+0000 to U+001F) as an escape:
// "\n", "\r", "\t", else "\u001b" and the like.
void appendEscapingControls(std::string& out, std::string_view text);

// text with the user and password of a URL as "***" when text is a URL
// that has them ("http://***:***@host/a"); any other text as it is.
std::string hidingCredentials(std::string_view text);

// The text of a logged value, built piece by piece: the first maxBytes
// bytes are kept and the rest only counted, so a huge value costs no more
// memory than the cut.
class BoundedText {
 public:
  explicit BoundedText(size_t maxBytes) : maxBytes_(maxBytes) {}
  void append(std::string_view text);
  void appendRepeated(char c, size_t count);
  bool full() const { return dropped_ > 0; }
  // The kept text (cut at a character boundary), then "…(N bytes more)"
  // when anything was left out.
  std::string finish();

 private:
  std::string out_;
  size_t maxBytes_;
  uint64_t dropped_ = 0;
};

// A value's text as the log writes it: credentials hidden, controls
// escaped, cut.
std::string loggedText(std::string_view text);

}  // namespace platform
