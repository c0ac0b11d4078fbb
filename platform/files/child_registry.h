// The child processes this process runs: how they are started, and the set
// of those still running, so that shutdown can reach every one of them.
//
// No child may outlive the process, not even one killed with SIGKILL, so
// each child asks the kernel for SIGKILL at its parent's death
// (PR_SET_PDEATHSIG).  That signal fires when the *thread* that forked the
// child ends, not when the process does: a child forked by a pool worker
// would be killed whenever that worker ended.  So every child is forked by
// one thread of the registry's own, which lives as long as the process.
// posix_spawn cannot set the death signal; the thread forks, sets it in the
// child and then calls execve, with nothing but async-signal-safe calls in
// between.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// How a child is started, beyond its program and arguments.
struct SpawnOptions {
  // Descriptors the child inherits as 3, 4, ... in this order (the caller
  // keeps its own; nothing else of the parent's is inherited).
  std::vector<int> descriptors;
  // Whether the child's standard error is the parent's (else the null
  // device).
  bool inheritStandardError = false;
  // Whether terminateAll() stops it.  A child the process needs until its
  // very end (its private bus) is stopped and reaped by its owner; it
  // still dies with the process.
  bool stoppedAtShutdown = true;
};

class ChildRegistry {
 public:
  // The process's registry; created on first use, alive for the process.
  static ChildRegistry& shared();

  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  // Starts executable (a path, not looked up in PATH) with argv (argv[0]
  // included): standard input, output and error on the null device (as
  // options say otherwise), options' descriptors as 3, 4, ..., every
  // signal at its default disposition and none blocked.  On success *pid is
  // the child, registered as running (unless options
  // leave it to its owner).  The error when it could not be
  // started (execve's own, such as no_such_file_or_directory), or
  // operation_canceled once terminateAll() has begun.  Any thread.
  std::error_code spawn(const std::string& executable, const std::vector<std::string>& argv, pid_t* pid,
                        const SpawnOptions& options = {});

  // The child has ended and is about to be reaped by its owner: it is no
  // longer signalled from here (its pid may be recycled after the reap).
  void exited(pid_t pid);

  // Refuses new children from now on, sends SIGTERM to every running one
  // and SIGKILL to those still running after grace, then waits (a second
  // at most) until their owners have reaped them.  True when none is left
  // running.  Blocks: not for the main loop.
  bool terminateAll(std::chrono::milliseconds grace);

  size_t runningCount() const;

 private:
  ChildRegistry();
  struct Impl;
  Impl* impl_;  // never destroyed, like the thread it holds
};

}  // namespace platform
