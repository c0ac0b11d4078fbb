#include "platform/files/child_registry.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// What the launching thread is asked to start, and what came of it.
struct SpawnJob {
  const std::string* executable;
  const std::vector<std::string>* argv;
  const SpawnOptions* options;
  bool done = false;
  std::error_code error;
  pid_t pid = -1;
};

// Forks and executes job's program; the child's pid, or the error.  Runs on
// the launching thread only.
std::error_code forkAndExec(const SpawnJob& job, pid_t* out) {
  // Everything the child needs is prepared here: after fork it may only
  // make async-signal-safe calls (another thread may hold malloc's lock).
  std::vector<char*> argv;
  for (const auto& a : *job.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* path = job.executable->c_str();
  char** envp = environ;
  const pid_t parent = ::getpid();
  const SpawnOptions& options = *job.options;

  // The descriptors to hand on, first moved above the numbers they will
  // take in the child (3 ... 3+n-1), so that placing one never closes
  // another still to be placed.  Closed on exec in the parent's copies.
  const int count = static_cast<int>(options.descriptors.size());
  std::vector<int> handed;
  auto closeHanded = [&] {
    for (int fd : handed) ::close(fd);
  };
  for (int fd : options.descriptors) {
    const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + count);
    if (above < 0) {
      const int e = errno;
      closeHanded();
      return {e, std::generic_category()};
    }
    handed.push_back(above);
  }
  const int* handedFds = handed.data();
  const bool keepStandardError = options.inheritStandardError;

  // The child writes execve's errno here; a pipe closed by the exec itself
  // says it succeeded.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    closeHanded();
    return {e, std::generic_category()};
  }
  // Nor may the report pipe sit where a handed descriptor goes.
  for (int& end : report) {
    if (end >= 3 + count) continue;
    const int above = ::fcntl(end, F_DUPFD_CLOEXEC, 3 + count);
    const int e = errno;
    ::close(end);
    end = above;
    if (above < 0) {
      for (int other : report)
        if (other >= 0) ::close(other);
      closeHanded();
      return {e, std::generic_category()};
    }
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) code = errno;
    // The parent may have died before the death signal was asked for.
    if (code == 0 && ::getppid() != parent) ::_exit(127);
    if (code == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0) {
        code = errno;
      } else {
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (!keepStandardError) ::dup2(null, 2);
        if (null > 2) ::close(null);
      }
    }
    // dup2 clears close-on-exec on the copy: these, and 0 to 2, are all
    // the program gets.
    for (int i = 0; code == 0 && i < count; ++i)
      if (::dup2(handedFds[i], 3 + i) < 0) code = errno;
    // Any other descriptor the process holds, made without close-on-exec
    // by a library, stays ours too: all above the handed ones close at the
    // exec (the report pipe with them, after it has served).  Kernels before
    // 5.11 lack this; there close-on-exec at each open is the guard.
    if (code == 0) ::syscall(SYS_close_range, 3 + count, ~0U, CLOSE_RANGE_CLOEXEC);
    if (code == 0) {
      // Whatever the host set up for itself, the child starts plain.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // some refuse; that is fine
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(path, argv.data(), envp);
      code = errno;
    }
    while (::write(report[1], &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int forkErrno = errno;
  ::close(report[1]);
  closeHanded();
  if (pid < 0) {
    ::close(report[0]);
    return {forkErrno, std::generic_category()};
  }
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    // It never ran the program: reap it here, it is nobody else's.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {code, std::generic_category()};
  }
  *out = pid;
  return {};
}

}  // namespace

struct ChildRegistry::Impl {
  // The running children; terminateAll() waits on `changed`.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::set<pid_t> running;
  bool stopping = false;

  // The launching thread's queue.
  std::mutex jobsMutex;
  std::condition_variable jobsChanged;
  std::deque<SpawnJob*> jobs;

  void launchLoop() {
    for (;;) {
      SpawnJob* job;
      {
        std::unique_lock lock(jobsMutex);
        jobsChanged.wait(lock, [&] { return !jobs.empty(); });
        job = jobs.front();
        jobs.pop_front();
      }
      std::error_code error;
      pid_t pid = -1;
      {
        // Held across the fork, so that terminateAll() either comes first
        // and refuses it, or comes after and finds the child registered.
        std::lock_guard lock(mutex);
        if (stopping)
          error = std::make_error_code(std::errc::operation_canceled);
        else
          error = forkAndExec(*job, &pid);
        if (!error && job->options->stoppedAtShutdown) running.insert(pid);
      }
      std::lock_guard lock(jobsMutex);
      job->error = error;
      job->pid = pid;
      job->done = true;
      jobsChanged.notify_all();
    }
  }
};

ChildRegistry::ChildRegistry() : impl_(new Impl) {
  // Detached and never ended: its end would kill every child it forked.
  std::thread([impl = impl_] { impl->launchLoop(); }).detach();
}

ChildRegistry& ChildRegistry::shared() {
  static auto* registry = new ChildRegistry();
  return *registry;
}

std::error_code ChildRegistry::spawn(const std::string& executable, const std::vector<std::string>& argv, pid_t* pid,
                                     const SpawnOptions& options) {
  SpawnJob job;
  job.executable = &executable;
  job.argv = &argv;
  job.options = &options;
  std::unique_lock lock(impl_->jobsMutex);
  impl_->jobs.push_back(&job);
  impl_->jobsChanged.notify_all();
  impl_->jobsChanged.wait(lock, [&] { return job.done; });
  if (!job.error) *pid = job.pid;
  return job.error;
}

void ChildRegistry::exited(pid_t pid) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->running.erase(pid)) impl_->changed.notify_all();
}

bool ChildRegistry::terminateAll(std::chrono::milliseconds grace) {
  std::unique_lock lock(impl_->mutex);
  impl_->stopping = true;
  for (pid_t pid : impl_->running) ::kill(pid, SIGTERM);
  if (impl_->changed.wait_for(lock, grace, [&] { return impl_->running.empty(); })) return true;
  for (pid_t pid : impl_->running) ::kill(pid, SIGKILL);
  return impl_->changed.wait_for(lock, std::chrono::seconds(1), [&] { return impl_->running.empty(); });
}

size_t ChildRegistry::runningCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->running.size();
}

}  // namespace platform
