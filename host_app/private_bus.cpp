/*
 * Decides whether a session bus is at hand, runs a dbus-daemon of the host's own, and publishes
 * that daemon's address in a file. Starting it sets DBUS_SESSION_BUS_ADDRESS, so
 * sessionBusAvailable answers true from then on. The daemon's pid is the state that start and stop
 * share. The address file's functions ask for its place at each call, so they agree only while
 * that answer stays the same.
 */
#include "host_app/private_bus.h"

#include "platform/bus/bus_connection.h"
#include "platform/files/child_registry.h"
#include "platform/files/device_root.h"
#include "platform/files/file_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace hostapp {

namespace {
// The daemon still to be reaped, or -1; set only once its address has been read.
pid_t g_daemon = -1;

// dbus-daemon as PATH finds it.
std::string findDaemon() {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Equality lets a trailing colon count as one last empty entry, which means the current
  // directory: "/a::/b:" tries /a, ., /b and . in turn.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : std::string(".");
    const std::string candidate = dir + "/dbus-daemon";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}
}  // namespace

// Looks without connecting: a non-empty variable is enough, and the socket need only exist.
bool sessionBusAvailable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st;
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string startPrivateSessionBus(std::string* error) {
  const std::string executable = findDaemon();
  if (executable.empty()) {
    if (error) *error = "cannot start dbus-daemon: not found in PATH";
    return {};
  }
  int fds[2];
  // Close-on-exec keeps the pipe out of other children, where a stray write end would hold off the
  // end of file awaited below.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return {};
  }
  // Started as every child of the host is: it gets SIGKILL when the host
  // dies, however it dies, so no bus is left behind.  It is not stopped with
  // the other children at shutdown: the host uses the bus until its end,
  // and stops it itself.  Its errors go where the host's do.
  platform::SpawnOptions options;
  options.descriptors = {fds[1]};  // its fd 3, where it prints its address
  options.inheritStandardError = true;
  options.stoppedAtShutdown = false;
  // Without forking, the spawned pid stays the daemon's own, the one to signal and wait for.
  const std::vector<std::string> argv = {executable, "--session", "--nofork", "--print-address=3"};
  pid_t pid = -1;
  const std::error_code ec = platform::ChildRegistry::shared().spawn(executable, argv, &pid, options);
  ::close(fds[1]);
  if (ec) {
    ::close(fds[0]);
    if (error) *error = "cannot start dbus-daemon: " + ec.message();
    return {};
  }
  std::string address;
  char c;
  while (true) {
    // Byte by byte up to the newline; a daemon that exits early ends the loop with 0, as the
    // host's write end is closed by now.
    ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    address += c;
  }
  ::close(fds[0]);
  if (address.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (error) *error = "dbus-daemon printed no address";
    return {};
  }
  g_daemon = pid;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return address;
}

void stopPrivateSessionBus() {
  // A pid of -1 or 0 must not reach kill, which would signal many processes instead of one.
  if (g_daemon <= 0) return;
  ::kill(g_daemon, SIGTERM);
  ::waitpid(g_daemon, nullptr, 0);
  g_daemon = -1;
}

namespace {

// Writes text to path through a temporary beside it, fsynced and renamed.
bool writeAtomically(const std::string& path, const std::string& text, std::string* error) {
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = temporary + ": " + std::strerror(errno);
    return false;
  }
  // A short write counts as failure; the fsync comes before the rename so that the final name
  // never stands for unwritten data.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int saved = errno;
  // The close comes first in the condition so that it runs even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = path + ": " + std::strerror(ok ? errno : saved);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Unlike in startPrivateSessionBus, error must not be null.
bool writeBusAddressFile(const std::string& address, std::string* error) {
  const std::string file = platform::runtimeBusAddressFile();
  if (file.empty()) {
    platform::createDirectory("/var/run/ferrox", true);
    const std::error_code ec = platform::writeFileAtomically(platform::kBusAddressFile, address.data(), address.size());
    if (!ec) return true;
    *error = platform::deviceRoot() + platform::kBusAddressFile + ": " + ec.message();
    return false;
  }
  const std::string dir = file.substr(0, file.rfind('/'));
  // Makes the last level only; one that already exists is fine.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  return writeAtomically(file, address + "\n", error);
}

void removeBusAddressFile() {
  const std::string file = platform::runtimeBusAddressFile();
  if (file.empty())
    platform::removeItem(platform::kBusAddressFile);
  else
    ::unlink(file.c_str());
}

std::string busAddressFileShown() {
  const std::string file = platform::runtimeBusAddressFile();
  return file.empty() ? platform::deviceRoot() + platform::kBusAddressFile : file;
}

}  // namespace hostapp
