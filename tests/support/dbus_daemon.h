// A dbus-daemon of a test's own, from a configuration the test chooses: a
// session bus that starts only the services of the directories given (none
// by default, so nothing installed on the machine is ever activated), or a
// system bus for daemons that use one.  It listens on a socket file in a
// directory of its own, so processes in other network namespaces reach it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ferrox::test {

class Child;

class DbusDaemon {
 public:
  struct Options {
    std::string type = "session";          // or "system"
    std::vector<std::string> serviceDirs;  // activatable services
    std::vector<std::string> env;          // "K=V" for the daemon and what it starts
    // <limit> elements (name, value); the daemon's built-in values otherwise
    // (128 pending replies per connection, where a desktop's session bus
    // allows 50,000).
    std::vector<std::pair<std::string, std::string>> limits;
    // Killed when the thread that started it ends, even by a crash (for
    // daemons that would keep a test's network namespace alive).
    bool diesWithTest = false;
  };

  // Starts the daemon and waits for its address; address() is empty, and
  // error() says why, when it did not come up.
  explicit DbusDaemon(Options options);
  DbusDaemon() : DbusDaemon(Options{}) {}
  ~DbusDaemon();  // stops it and removes its directory
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }
  // What the daemon printed (its log).
  std::vector<std::string> output() const;

 private:
  std::string dir_;
  std::string address_;
  std::string error_;
  std::unique_ptr<Child> daemon_;
};

}  // namespace ferrox::test
