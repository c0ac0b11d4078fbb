#include "platform/core/log.h"

#include "platform/core/log_text.h"
#include "platform/core/text.h"

// The log's own location would be the code location of every entry.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

namespace {
std::mutex g_logMutex;
bool g_mirror = false;
bool g_opened = false;
// Standard error is the journal: entries go to it alone.
bool g_journal = false;
bool g_journalRefused = false;
// Not the journal, and syslog's socket could not be reached when the log
// opened: entries go to standard error.
bool g_syslogMissing = false;
std::string g_ident = "ferrox";
// The sink is called under its own mutex, so that once setLogSink returns
// the sink it replaced is neither running nor called again (a test's
// recorder goes away while workers may still log).
std::mutex g_sinkMutex;
LogSink g_sink;

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kSyslogSocket = "/dev/log";

// Whether syslog() reaches a listener: glibc's syslog drops entries
// without a word when nobody listens on /dev/log, so connect as it would
// (datagram, else stream).
bool syslogReachable() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSyslogSocket, sizeof addr.sun_path - 1);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected) return true;
  }
  return false;
}

// Whether standard error is a stream to the journal: systemd sets
// JOURNAL_STREAM to "DEVICE:INODE" of the stream it connects there.  A
// child whose standard error was redirected inherits the variable, so the
// pair must match.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  unsigned long long device = 0, inode = 0;
  char extra = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

// One entry on standard error in the journal's stream form: each line
// carries the priority as "<N>", since the stream makes an entry of each.
void writeJournalStream(int priority, const std::string& line) {
  std::string out = "<" + std::to_string(priority) + ">";
  for (char c : line) {
    out += c;
    if (c == '\n') out += "<" + std::to_string(priority) + ">";
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Caller holds g_logMutex.
void openLocked(bool mirrorToStderr) {
  g_journal = stderrIsJournal();
  g_journalRefused = false;
  if (g_journal) {
    // Sending to a journal socket that is not there succeeds without a
    // word, so look first.
    struct stat st;
    if (::stat(kJournalSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      g_journalRefused = true;
      writeJournalStream(LOG_WARNING,
                         std::string("log: no journal socket at ") + kJournalSocket + "; writing to standard error");
    }
    g_syslogMissing = false;
  } else {
    openlog(g_ident.c_str(), LOG_PID, LOG_USER);
    g_syslogMissing = !syslogReachable();
  }
  g_opened = true;
  g_mirror = mirrorToStderr;
}

// Caller holds g_logMutex.
void writeJournal(const std::string& line, int priority) {
  if (!g_journalRefused) {
    // The fields as they are: sd_journal_send's formatting would strip the
    // entry's trailing white space.
    const std::string message = "MESSAGE=" + line;
    const std::string priorityField = "PRIORITY=" + std::to_string(priority);
    const std::string identifier = "SYSLOG_IDENTIFIER=" + g_ident;
    const iovec fields[] = {{const_cast<char*>(message.data()), message.size()},
                            {const_cast<char*>(priorityField.data()), priorityField.size()},
                            {const_cast<char*>(identifier.data()), identifier.size()}};
    const int r = sd_journal_sendv(fields, 3);
    if (r >= 0) return;
    // The stream still reaches the journal, one entry per line.
    g_journalRefused = true;
    writeJournalStream(LOG_WARNING, std::string("log: the journal refused an entry (") + std::strerror(-r) +
                                        "); writing to standard error from now on");
  }
  writeJournalStream(priority, line);
}
}  // namespace

void openLog(const std::string& ident, bool mirrorToStderr) {
  std::lock_guard lock(g_logMutex);
  g_ident = ident;
  openLocked(mirrorToStderr);
}

void setLogMirror(bool mirrorToStderr) {
  std::lock_guard lock(g_logMutex);
  g_mirror = mirrorToStderr;
}

void setLogSink(LogSink sink) {
  std::lock_guard lock(g_sinkMutex);
  g_sink = std::move(sink);
}

void logLine(const std::string& line, LogPriority priority) {
  const int level = static_cast<int>(priority);
  {
    std::lock_guard lock(g_logMutex);
    if (!g_opened) openLocked(g_mirror);
    if (g_journal) {
      writeJournal(line, level);
    } else {
      bool toStderr = g_mirror;
      if (g_syslogMissing) {
        // Shown by the mirror or a sink, or else on standard error.
        std::lock_guard sinkLock(g_sinkMutex);
        toStderr = toStderr || !g_sink;
      } else {
        syslog(level, "%s", line.c_str());
      }
      if (toStderr) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
      }
    }
  }
  std::lock_guard lock(g_sinkMutex);
  if (g_sink) g_sink(line);
}

std::string logArg(const std::string& s) { return loggedText(s); }
std::string logArg(std::string_view s) { return loggedText(s); }
std::string logArg(const char* s) { return s ? loggedText(s) : "(null)"; }
std::string logArg(bool b) { return b ? "1" : "0"; }
std::string logArg(std::nullptr_t) { return "(null)"; }
std::string logArg(const std::error_code& ec) { return ec.message(); }
std::string logArg(double d) { return shortestReal(d); }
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
