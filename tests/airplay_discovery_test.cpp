// "pivane airplay devices" and "pivane airplay play NAME": receivers
// announced by DNS-SD and found through Avahi on a system bus of the
// test's own.  The network is the test's own too: the test thread moves
// into new network and mount namespaces (so everything it starts is in
// them), with a veth pair holding two private addresses, avahi-daemon
// limited to that pair, and a fresh /run for the daemon's files.
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/dbus_daemon.h"
#include "tests/support/fake_receiver.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ferrox::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNear = "10.147.1.1";
constexpr const char* kFar = "10.147.1.2";  // the receivers' host
constexpr const char* kVideo = "http://127.0.0.1:52387/Media/Downloads/clip.mp4";

// Moves the test thread into namespaces of its own (once per process); the
// reason when the machine cannot make them.
std::string isolateNetwork() {
  static const std::string failure = [] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
      return std::string("cannot make network and mount namespaces: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0)
      return std::string("cannot mount a fresh /run: ") + std::strerror(errno);
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "fxa", "type", "veth", "peer", "name", "fxb"},
        {"ip", "addr", "add", std::string(kNear) + "/24", "dev", "fxa"},
        {"ip", "addr", "add", std::string(kFar) + "/24", "dev", "fxb"},
        {"ip", "link", "set", "fxa", "up"},
        {"ip", "link", "set", "fxb", "up"},
    };
    for (const auto& command : commands) {
      const auto r = runProgram(command);
      if (r.status != 0) return "'" + testing::PrintToString(command) + "' failed: " + r.err;
    }
    return std::string();
  }();
  return failure;
}

// A daemon that dies with the test thread, so none outlives a crashed test
// and keeps its namespace alive.
std::unique_ptr<Child> startDaemon(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
  return std::make_unique<Child>(std::move(argv));
}

class AirplayDiscoveryTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    if (IsSkipped()) return;
    const std::string failure = isolateNetwork();
    if (!failure.empty()) GTEST_SKIP() << failure;

    DbusDaemon::Options bus;
    bus.type = "system";
    bus.diesWithTest = true;
    systemBus_ = std::make_unique<DbusDaemon>(bus);
    ASSERT_FALSE(systemBus_->address().empty()) << systemBus_->error();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus_->address().c_str(), 1);

    const std::string config = root_ + "/avahi-daemon.conf";
    std::ofstream(config) << "[server]\nhost-name=ferrox-test\nuse-ipv4=yes\nuse-ipv6=no\n"
                             "allow-interfaces=fxa,fxb\nenable-dbus=yes\n"
                             "[wide-area]\nenable-wide-area=no\n"
                             "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    avahi_ = startDaemon({"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f", config});
    ASSERT_TRUE(avahi_->waitForOutput("Server startup complete", 30s)) << testing::PrintToString(avahi_->lines());

    tv_ = std::make_unique<FakeReceiver>(kFar);
    tv2_ = std::make_unique<FakeReceiver>(kFar);
    // The receivers' host name points at the far end.  Kitchen's port has
    // nobody behind it.
    publish({"-a", "-R", "ferrox-receiver.local", kFar}, "");
    publish({"-s", "-H", "ferrox-receiver.local", "Living Room TV", "_airplay._tcp", std::to_string(tv_->port()),
             "deviceid=AA:BB:CC:00:00:01", "features=0x5A7FFFF7,0x1E", "model=Receiver1,1"},
            "Living Room TV");
    publish({"-s", "-H", "ferrox-receiver.local", "Living Room TV 2", "_airplay._tcp", std::to_string(tv2_->port()),
             "deviceid=AA:BB:CC:00:00:02", "model=Receiver2,1"},
            "Living Room TV 2");
    // TXT keys are case-insensitive; this one has no model.
    publish({"-s", "-H", "ferrox-receiver.local", "Kitchen", "_airplay._tcp", "7002", "DeviceID=AA:BB:CC:00:00:03"},
            "Kitchen");
  }

  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->stop(SIGTERM), 0);
    }
    host_.reset();
    for (auto& publisher : publishers_) publisher->stop(SIGTERM);
    publishers_.clear();
    if (avahi_) avahi_->stop(SIGTERM);
    avahi_.reset();
    systemBus_.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    tv_.reset();
    tv2_.reset();
    BusTest::TearDown();
  }

  // avahi-publish with args; waits until the name is established (none to
  // wait for with an empty name).
  void publish(std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), "avahi-publish");
    publishers_.push_back(startDaemon(args));
    if (name.empty()) return;
    ASSERT_TRUE(publishers_.back()->waitForOutput("Established under name '" + name + "'", 30s))
        << testing::PrintToString(publishers_.back()->lines());
  }

  // Lookups wait until Avahi has answered, here for up to 30 s.
  ProgramResult pivane(std::vector<std::string> args) {
    args.insert(args.begin(), {binDir() + "/pivane", "--root", root_, "--timeout", "30"});
    return runProgram(args);
  }

  std::string line(const std::string& name, const std::string& port, const std::string& model, const std::string& id) {
    return name + "\t" + kFar + ":" + port + "\t" + model + "\t" + id + "\n";
  }

  std::unique_ptr<DbusDaemon> systemBus_;
  std::unique_ptr<Child> avahi_;
  std::vector<std::unique_ptr<Child>> publishers_;
  std::unique_ptr<FakeReceiver> tv_;
  std::unique_ptr<FakeReceiver> tv2_;
  std::unique_ptr<Child> host_;
};

TEST_F(AirplayDiscoveryTest, DevicesListsEachReceiverOnceWithItsAddressModelAndId) {
  const auto r = pivane({"airplay", "devices", "--timeout", "30"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Found on both ends of the pair, listed once each, by name.
  EXPECT_EQ(r.out, line("Kitchen", "7002", "-", "AA:BB:CC:00:00:03") +
                       line("Living Room TV", std::to_string(tv_->port()), "Receiver1,1", "AA:BB:CC:00:00:01") +
                       line("Living Room TV 2", std::to_string(tv2_->port()), "Receiver2,1", "AA:BB:CC:00:00:02"));
  EXPECT_EQ(r.err, "");

  // The shell completion offers the names, quoted for the shell.
  const std::string script = sourceDir() + "/dist/pivane.bash";
  const auto completion = runProgram(
      {"bash", "-c",
       "source '" + script + "' && COMP_WORDS=(pivane airplay play 'Living R') && COMP_CWORD=3 && _pivane '" +
           binDir() + "/pivane' && printf '%s\\n' \"${COMPREPLY[@]}\""});
  EXPECT_EQ(completion.out, "Living\\ Room\\ TV\nLiving\\ Room\\ TV\\ 2\n") << completion.err;
}

TEST_F(AirplayDiscoveryTest, PlayTakesAReceiverByItsNameOrAUniquePrefix) {
  host_ = startServingHost(root_);
  ASSERT_TRUE(host_);
  struct Case {
    std::string name;
    FakeReceiver* reached;
  };
  // A name that is also the start of another is that receiver's; case
  // does not count.
  const std::vector<Case> cases = {{"Living Room TV", tv_.get()},
                                   {"Living Room TV 2", tv2_.get()},
                                   {"Living Room TV ", tv2_.get()},
                                   {"LIVING ROOM TV", tv_.get()},
                                   {"living room tv 2", tv2_.get()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.reached->requestCount("/play");
    const auto r = pivane({"airplay", "play", c.name, kVideo});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(runUntil([&] { return c.reached->requestCount("/play") == before + 1; }, 20s));
  }
  EXPECT_EQ(tv_->requestCount("/play"), 2u);
  EXPECT_EQ(tv2_->requestCount("/play"), 3u);
}

TEST_F(AirplayDiscoveryTest, ANameThatMatchesNoneOrSeveralIsAUsageErrorNamingTheCandidates) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::string found = "(found: 'Kitchen', 'Living Room TV', 'Living Room TV 2')\n";
  const std::vector<Case> cases = {
      {"Bedroom", "pivane airplay: no receiver is named 'Bedroom' " + found},
      {"Living", "pivane airplay: 'Living' names several receivers: 'Living Room TV', 'Living Room TV 2'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = pivane({"airplay", "play", c.name, kVideo});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.error);
  }
  EXPECT_EQ(tv_->connectionCount() + tv2_->connectionCount(), 0);
}

// Without Avahi: no namespace needed, nothing is announced.
class AirplayWithoutAvahiTest : public BusTest {};

TEST_F(AirplayWithoutAvahiTest, DevicesAndPlayByNameSaySoInOneLineAndFail) {
  DbusDaemon::Options options;
  options.type = "system";
  DbusDaemon systemBus(options);
  ASSERT_FALSE(systemBus.address().empty()) << systemBus.error();
  const std::string pivane = binDir() + "/pivane";
  for (const std::string& address : {systemBus.address(), "unix:path=" + root_ + "/no-bus"}) {
    SCOPED_TRACE(address);
    for (const std::vector<std::string>& args : {std::vector<std::string>{pivane, "airplay", "devices"},
                                                 std::vector<std::string>{pivane, "airplay", "play", "TV", kVideo}}) {
      const auto r = runProgram(args, {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("pivane: Avahi is not running on the system bus (", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

}  // namespace
}  // namespace ferrox::test
