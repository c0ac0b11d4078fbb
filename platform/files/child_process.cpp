#include "platform/files/child_process.h"

#include "platform/files/child_registry.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace platform {

namespace {
int statusFromWait(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}
}  // namespace

ChildProcess::ChildProcess(ChildRegistry& registry, std::string executable, std::vector<std::string> arguments)
    : registry_(registry), executable_(std::move(executable)), arguments_(std::move(arguments)) {}

ChildProcess::~ChildProcess() {
  bool needsReap;
  {
    std::lock_guard lock(mutex_);
    needsReap = pid_ > 0 && !reaped_;
    if (needsReap) ::kill(pid_, SIGKILL);
  }
  if (needsReap) waitUntilExit();
}

std::error_code ChildProcess::launch() {
  std::lock_guard lock(mutex_);
  if (pid_ > 0) return std::make_error_code(std::errc::operation_in_progress);
  std::vector<std::string> argv;
  argv.reserve(arguments_.size() + 1);
  argv.push_back(executable_);
  argv.insert(argv.end(), arguments_.begin(), arguments_.end());
  pid_t pid = -1;
  SpawnOptions options;
  options.descriptors = descriptors_;
  if (std::error_code ec = registry_.spawn(executable_, argv, &pid, options)) return ec;
  pid_ = pid;
  return {};
}

int ChildProcess::waitUntilExit() {
  pid_t pid;
  {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    pid = pid_;
  }
  // Wait for the exit without reaping, so that the pid stays ours (and
  // signal() cannot hit a recycled pid) until reaped_ is set below.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    break;  // ECHILD: reaped elsewhere; the status is lost.
  }
  std::lock_guard lock(mutex_);
  if (reaped_) return status_;
  // Off the registry before the reap: from then on the pid may be another's.
  registry_.exited(pid);
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid ? statusFromWait(raw) : -1;
  reaped_ = true;
  return status_;
}

bool ChildProcess::isRunning() const {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0 || reaped_) return false;
  siginfo_t info{};
  // WNOHANG | WNOWAIT: looks without reaping; si_pid stays 0 while it runs.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

bool ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, sig) == 0;
}

pid_t ChildProcess::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

}  // namespace platform
