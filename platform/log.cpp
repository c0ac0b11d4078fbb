#include "platform/log.h"

#include "platform/log_text.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace platform {

namespace {
std::mutex g_logMutex;
bool g_mirror = false;
bool g_opened = false;
std::string g_ident = "ferrox";
LogSink g_sink;
}  // namespace

void openLog(const std::string& ident, bool mirrorToStderr) {
  std::lock_guard lock(g_logMutex);
  g_ident = ident;
  openlog(g_ident.c_str(), LOG_PID, LOG_USER);
  g_opened = true;
  g_mirror = mirrorToStderr;
}

void setLogMirror(bool mirrorToStderr) {
  std::lock_guard lock(g_logMutex);
  g_mirror = mirrorToStderr;
}

void setLogSink(LogSink sink) {
  std::lock_guard lock(g_logMutex);
  g_sink = std::move(sink);
}

void logLine(const std::string& line) {
  LogSink sink;
  {
    std::lock_guard lock(g_logMutex);
    if (!g_opened) {
      openlog(g_ident.c_str(), LOG_PID, LOG_USER);
      g_opened = true;
    }
    syslog(LOG_NOTICE, "%s", line.c_str());
    if (g_mirror) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    }
    sink = g_sink;
  }
  if (sink) sink(line);
}

std::string logArg(const std::string& s) { return loggedText(s); }
std::string logArg(std::string_view s) { return loggedText(s); }
std::string logArg(const char* s) { return s ? loggedText(s) : "(null)"; }
std::string logArg(const PlistValue& v) { return describeForLog(v, kMaxLoggedValue); }
std::string logArg(const PlistDict& v) { return describeForLog(v, kMaxLoggedValue); }
std::string logArg(const PlistArray& v) { return describeForLog(v, kMaxLoggedValue); }
std::string logArg(const PlistDict* v) { return v ? describeForLog(*v, kMaxLoggedValue) : "(null)"; }
std::string logArg(const PlistValue* v) { return v ? describeForLog(*v, kMaxLoggedValue) : "(null)"; }
std::string logArg(bool b) { return b ? "1" : "0"; }
std::string logArg(std::nullptr_t) { return "(null)"; }
std::string logArg(double d) { return describe(PlistValue(d)); }
std::string logArg(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

std::string formatLog(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    const char n = format[i + 1];
    if (n == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t len = 0;
    if (n == '@' || n == 'p' || n == 'd' || n == 'u' || n == 'f' || n == 's')
      len = 1;
    else if ((n == 'l') && i + 2 < format.size() && (format[i + 2] == 'u' || format[i + 2] == 'd'))
      len = 2;
    if (len == 0) {
      out += c;
      continue;
    }
    out += next < args.size() ? args[next] : std::string("(null)");
    ++next;
    i += len;
  }
  return out;
}

}  // namespace platform
