// A child process started from an argument vector, without a shell: each
// argument reaches the program as one element, spaces and all.  Its standard
// input, output and error are the null device; the files it works on are
// handed to it as descriptors, never as names.  The pid is kept so that
// another thread can signal the child while a worker waits for it; only that
// pid is ever reaped.  It is started through the ChildRegistry, so shutdown
// can stop it and it dies with the process.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

class ChildRegistry;

class ChildProcess {
 public:
  // executable is a path (not looked up in PATH); arguments follow argv[0],
  // which is the executable path itself.
  // Started through registry, which must outlive the child.
  ChildProcess(ChildRegistry& registry, std::string executable, std::vector<std::string> arguments);
  // A child still running is killed and reaped, so none is left behind.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Descriptors the child gets as 3, 4, ... (the files it reads and
  // writes, opened by the caller, who keeps them).  Before launch().
  void setInheritedDescriptors(std::vector<int> descriptors) { descriptors_ = std::move(descriptors); }

  // Starts the child; the error when it could not be started (a missing or
  // non-executable file, say; operation_canceled once shutdown has begun).
  // Once only.
  std::error_code launch();

  // Blocks until the child has exited and returns its exit status: the
  // code it exited with, or 128 + N when signal N ended it; -1 when it was
  // never started.
  int waitUntilExit();

  bool isRunning() const;
  // Sends sig to the child while it has not been reaped; false otherwise.
  bool signal(int sig);
  pid_t pid() const;

  const std::string& executable() const { return executable_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  ChildRegistry& registry_;
  std::string executable_;
  std::vector<std::string> arguments_;
  std::vector<int> descriptors_;
  mutable std::mutex mutex_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace platform
