#include "host_app/private_bus.h"

#include "platform/bus_connection.h"
#include "platform/device_root.h"
#include "platform/file_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace hostapp {

namespace {
pid_t g_daemon = -1;
}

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
  int fds[2];
  if (::pipe(fds) != 0) {
    if (error) *error = std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (error) *error = std::string("cannot start dbus-daemon: ") + std::strerror(rc);
    return {};
  }
  std::string address;
  char c;
  while (true) {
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
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int saved = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = path + ": " + std::strerror(ok ? errno : saved);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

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
