// Bus fixtures: a dbus-daemon of the test process's own, blocking clients
// run beside the main loop, raw calls for messages a center must refuse, and
// programs (pivane, busctl, gdbus) run to their end while the loop serves.
#pragma once

#include "platform/bus/message_center.h"
#include "platform/plist/plist_value.h"
#include "tests/support/test_env.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ferrox::test {

// Starts (once per process) a session bus daemon of the test's own and
// points DBUS_SESSION_BUS_ADDRESS at it, for this process and its children,
// so that no test shares bus names with another or with the user's bus.
// Empty, with error set, when none can be started.
std::string privateBusAddress(std::string* error = nullptr);
// Stops that daemon (clients see the bus go away); the next
// privateBusAddress starts a new one.
void stopPrivateBus();

// A DeviceTest on the private bus; skipped when no bus can be had.
class BusTest : public DeviceTest {
 protected:
  void SetUp() override;
};

class Child;

// Starts ferrox-host on the private bus with its own device root (and any
// further options) and waits until its command center answers.  Records a
// test failure and returns null when it ends or never answers.  A wrapper
// (a program that ends by executing its arguments, such as unshare) goes
// before the host's own command line.
std::unique_ptr<Child> startServingHost(const std::string& root, std::vector<std::string> extraArgs = {},
                                        std::vector<std::string> wrapper = {});

// Sends a command word (with its payload, or none) to the service on the
// private bus and returns the reply; no reply within 10 s is a test
// failure saying why.
std::optional<platform::PlistDict> sendCommand(const std::string& word, const platform::PlistDict* payload);

// Runs fn on a thread of its own while the main loop runs, and returns its
// result: a blocking client of a center that this process serves.
template <class F>
auto offMainThread(F fn, std::chrono::milliseconds timeout = std::chrono::seconds(30)) -> decltype(fn()) {
  std::optional<decltype(fn())> result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result.emplace(fn());
    done = true;
  });
  runUntil([&] { return done.load(); }, timeout);
  worker.join();  // the clients have time-outs of their own
  return std::move(*result);
}

// The outcome of one call: the reply, or the D-Bus error.
struct RawReply {
  std::optional<platform::PlistDict> reply;
  std::string errorName;
  std::string errorMessage;
};

// Calls a method of a center's object with the arguments append adds (it
// returns a negative errno on failure).  A connection per calling thread.
RawReply callRaw(const std::string& center, const std::function<int(sd_bus_message*)>& append,
                 const std::string& interface = platform::kMessageCenterInterface,
                 const std::string& member = platform::kMessageCenterMethod);

struct ProgramResult {
  int status = -1;  // exit status; 128+N when killed by signal N; -1 on time-out
  std::string out;
  std::string err;
};

// Runs a program (argv[0] a path, or a name looked up in PATH) to its end,
// with the main loop running meanwhile.  env entries ("K=V") are added to
// the environment; a "K=" entry with nothing after it removes K.
ProgramResult runProgram(std::vector<std::string> argv, const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A BusTest with ferrox-host serving on the private bus (its own device
// root) for the whole of each test; at the test's end a SIGTERM must end it
// with status 0.
class ServingHostTest : public BusTest {
 protected:
  ServingHostTest();
  ~ServingHostTest() override;
  void SetUp() override;
  void TearDown() override;

  // pivane with this test's device root, run to its end.
  ProgramResult pivane(std::vector<std::string> args, const std::vector<std::string>& env = {});

  std::unique_ptr<Child> host_;
};

}  // namespace ferrox::test
