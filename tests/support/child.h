// A child process for tests: started with posix_spawn, its standard error
// (and output) collected line by line, stopped with a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrox::test {

// The test's environment with env's entries ("K=V") in place of the
// variables they name; a "K=" entry with nothing after it removes K.
std::vector<std::string> environmentWith(const std::vector<std::string>& env);

// Starts argv[0] (a path, or a name looked up in PATH) with env added as
// environmentWith does, stdin on /dev/null, stdout on outFd and stderr on
// errFd.  The child's pid, or -1 when it could not be started.
pid_t spawnChild(std::vector<std::string> argv, const std::vector<std::string>& env, int outFd, int errFd);

// The text of /proc/PID/WHAT ("stat", "status"), "" once the process is
// gone (read with read(2): a stream's reader throws when the process goes
// while it reads).
std::string procFile(pid_t pid, const char* what);

// Gone, or a zombie that whoever adopted it has not reaped: it runs no more.
bool hasEnded(pid_t pid);

// The running (not zombie) processes whose parent is parent and whose
// name is name.
std::vector<pid_t> childrenOf(pid_t parent, const std::string& name);

// Polls pred every few milliseconds until it holds (true) or timeout has
// passed (false).
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

class Child {
 public:
  // Starts argv[0] (a path) with argv; env entries ("K=V") are added to
  // the test's environment.
  Child(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits until a line of output (stdout or stderr) contains text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  std::vector<std::string> lines() const;
  // Sends sig and waits for the exit; the exit status (-1 on time-out,
  // 128+N when killed by signal N).
  int stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit without signalling.
  int wait(std::chrono::milliseconds timeout);

 private:
  void readLoop(int fd);
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ferrox::test
