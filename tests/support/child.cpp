/*
 * Starts programs, collects what they print and tells how they ended. A Child sends stdout and
 * stderr into one pipe, which a reader thread splits into lines kept under a mutex for
 * waitForOutput and lines. Its process is reaped in wait, which stop and, through it, the
 * destructor also use, so the pid is dropped once the kernel may reuse it. The /proc helpers look
 * at processes that need not be a Child.
 */
#include "tests/support/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace ferrox::test {

std::vector<std::string> environmentWith(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Names are compared with their '=': for "PATH=/x" the first 5 characters count, so PATH is
    // replaced but PATHS is not.
    for (const auto& x : env)
      if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& x : env)
    if (!x.empty() && x.back() != '=') out.push_back(x);
  return out;
}

pid_t spawnChild(std::vector<std::string> argv, const std::vector<std::string>& env, int outFd, int errFd) {
  std::vector<std::string> envStrings = environmentWith(env);
  std::vector<char*> envp, args;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copy open across exec, while the pipe ends made with O_CLOEXEC close there, so
  // the child keeps no stray write end that would hold off end-of-file.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = spawnChild(std::move(argv), env, fds[1], fds[1]);
  ::close(fds[1]);
  // Started even when the spawn failed: with the write end closed above, the loop meets
  // end-of-file and closes fd.
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
}

Child::~Child() {
  // Killing comes first, as the reader ends only when the pipe's write end is closed.
  if (pid_ > 0) stop(SIGKILL);
  if (reader_.joinable()) reader_.join();
}

void Child::readLoop(int fd) {
  std::string partial;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  // Text after the last newline becomes a line only now: of "ab", a newline and "cd", the loop
  // stores ab, and cd waits for the end of output.
  if (!partial.empty()) {
    std::lock_guard lock(mutex_);
    lines_.push_back(partial);
  }
  ::close(fd);
}

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> Child::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A reaped pid may be reused, so it is dropped here and later calls answer from status_.
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Child::stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, sig);
  int st = wait(timeout);
  if (st == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
    // -1 tells that sig was not enough; once the kill is reaped, a later wait returns its status,
    // 137 (128 + 9).
    return -1;
  }
  return st;
}

std::string procFile(pid_t pid, const char* what) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

bool hasEnded(pid_t pid) {
  const std::string stat = procFile(pid, "stat");
  if (stat.empty()) return true;
  // The name in parentheses may itself hold spaces and parentheses, hence the search for the last
  // one; in "42 (sh) Z 1" it is at 6 and the state at 8.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::vector<pid_t> childrenOf(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = procFile(pid, "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // The kernel cuts the name in stat to 15 characters, so a longer program name matches only
    // when given cut the same way.
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name && state != 'Z') found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ferrox::test
