// The system log.  One entry per call, in the system's own texts: the format
// uses "%@" for an object's description, "%p" for an address and "%d", "%u",
// "%ld", "%lu" for integers; each placeholder takes the next argument,
// written according to its type.  An entry may span several lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace platform {

// How much an entry matters, as syslog and the journal rank it: a failure
// (something asked for did not happen) is an error; a refusal, ignored
// input or a fallback is a warning; everything else is info.
enum class LogPriority { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// Opens the log under ident; mirror also writes every entry to stderr.
// When standard error is the journal's stream (JOURNAL_STREAM names it),
// each entry goes to the journal alone, once, with its priority: neither a
// syslog copy nor a mirror.  Otherwise entries go to syslog; when its
// socket cannot be reached (and neither a mirror nor a sink shows them),
// to standard error.
void openLog(const std::string& ident, bool mirrorToStderr);
void setLogMirror(bool mirrorToStderr);

// Writes one finished entry.
void logLine(const std::string& line, LogPriority priority = LogPriority::info);

// A test seam: every entry is also handed to the sink while it is set.
// Once setLogSink returns, the sink it replaced is not running and is not
// called again.  A sink must not log (calls of the sink are serialised).
using LogSink = std::function<void(const std::string&)>;
void setLogSink(LogSink sink);

// Argument texts for the placeholders.  A value's text is written so that
// it cannot forge or grow an entry: control characters are escaped, a URL's
// user and password show as "***", and a text longer than 64 KiB is cut
// with "…(N bytes more)" (see log_text.h).  The format's own text is
// written as it stands, line breaks and all.
std::string logArg(const std::string& s);
std::string logArg(std::string_view s);
std::string logArg(const char* s);
std::string logArg(const void* p);  // "%p"
std::string logArg(bool b);
std::string logArg(double d);
std::string logArg(std::nullptr_t);
// An error's text: its category's message.  The one place an error code
// becomes words, in the log and wherever else it is shown.
std::string logArg(const std::error_code& ec);
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
std::string logArg(T v) {
  return std::to_string(v);
}
// A type with a text of its own declares its logArg beside it (property-list
// values and pointers to them in plist_value.h, errors in error.h, URLs in
// url.h).  A pointer to any other object is written as its address, as
// "%p".  The type must be complete here: a pointer to a type whose header
// was not included, and so whose logArg may be missing, is refused rather
// than written as an address.
template <class T, std::enable_if_t<std::is_object_v<T>, int> = 0>
std::string logArg(const T* p) {
  static_assert(sizeof(T) > 0, "include the header that declares the logged type (and its logArg)");
  return logArg(static_cast<const void*>(p));
}
template <class T>
std::string logArg(const std::optional<T>& v) {
  return v ? logArg(*v) : std::string("(null)");
}
template <class T>
std::string logArg(const std::shared_ptr<T>& p) {
  return p ? logArg(*p) : std::string("(null)");
}

// Fills the placeholders of format with args, in order.
std::string formatLog(std::string_view format, const std::vector<std::string>& args);

// An entry at info; LogWarning and LogError for refusals and failures.
template <class... Args>
void Log(std::string_view format, const Args&... args) {
  logLine(formatLog(format, std::vector<std::string>{logArg(args)...}), LogPriority::info);
}
template <class... Args>
void LogWarning(std::string_view format, const Args&... args) {
  logLine(formatLog(format, std::vector<std::string>{logArg(args)...}), LogPriority::warning);
}
template <class... Args>
void LogError(std::string_view format, const Args&... args) {
  logLine(formatLog(format, std::vector<std::string>{logArg(args)...}), LogPriority::error);
}

}  // namespace platform
