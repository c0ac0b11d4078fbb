/*
 * Finds a D-Bus session bus or supplies one. The probe reads only the environment and the file
 * system; the start spawns dbus-daemon, reads its address through a pipe and exports it, so that a
 * later probe answers true. The daemon's pid is kept for the stop, which signals and reaps it.
 */
#include "host_app/private_bus.h"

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
// Set only once an address has been read, so a failed start leaves the stop nothing to signal.
pid_t g_daemon = -1;
}

bool sessionBusAvailable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st;
  const std::string socket = std::string(runtime) + "/bus";
  // A socket file is enough here; no connection is tried.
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
  // The read end is closed first: were it descriptor 3 itself, closing it after this step would
  // close the address pipe.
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
    // A daemon that exits early gives end of file, since our copy of the write end is closed by
    // now.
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
  // Must come before the kill: with pid -1 that would signal every process we may signal.
  if (g_daemon <= 0) return;
  ::kill(g_daemon, SIGTERM);
  ::waitpid(g_daemon, nullptr, 0);
  g_daemon = -1;
}

}  // namespace hostapp
