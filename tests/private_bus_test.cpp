// The private bus ferrox-host starts where no session bus runs: it serves
// while the host does and never outlives it, not even a host killed with
// SIGKILL.
#include "tests/support/child.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ferrox::test::childrenOf;
using ferrox::test::waitFor;
using ferrox::test::hasEnded;




class PrivateBusTest : public ferrox::test::DeviceTest {
 protected:
  // A host with no session bus to use; *daemon is the bus it started.
  std::unique_ptr<ferrox::test::Child> startHost(pid_t* daemon) {
    auto host = std::make_unique<ferrox::test::Child>(
        std::vector<std::string>{ferrox::test::binDir() + "/ferrox-host", "--root", root_, "--log-stderr"},
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="});
    EXPECT_TRUE(host->waitForOutput("started a private one", 20s)) << "no private bus was started";
    EXPECT_TRUE(waitFor(
        [&] {
          const auto found = childrenOf(host->pid(), "dbus-daemon");
          if (found.size() == 1) *daemon = found[0];
          return found.size() == 1;
        },
        5s))
        << "the private bus is not the host's child";
    return host;
  }
};

TEST_F(PrivateBusTest, DiesWithAHostKilledWithSigkill) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    pid_t daemon = -1;
    auto host = startHost(&daemon);
    ASSERT_GT(daemon, 0);
    ASSERT_FALSE(hasEnded(daemon));
    ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
    EXPECT_EQ(host->wait(10s), 128 + SIGKILL);
    EXPECT_TRUE(waitFor([&] { return hasEnded(daemon); }, 5s)) << "dbus-daemon " << daemon << " outlived its host";
    if (!hasEnded(daemon)) ::kill(daemon, SIGKILL);
  }
}

TEST_F(PrivateBusTest, ServesUntilTheHostStopsAndEndsWithIt) {
  pid_t daemon = -1;
  auto host = startHost(&daemon);
  ASSERT_GT(daemon, 0);
  // The host stops its children at shutdown, but its bus only at its end.
  EXPECT_EQ(host->stop(SIGTERM), 0);
  const auto lines = host->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "shutdown: done"), lines.end());
  EXPECT_TRUE(waitFor([&] { return hasEnded(daemon); }, 5s));
}

}  // namespace
