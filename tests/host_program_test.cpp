// The host program: it loads the service library before it creates its
// application object, serves until SIGTERM or SIGINT and then ends cleanly,
// and it is the only service on its bus.
#include "platform/bus/message_center.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/dbus_daemon.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace std::chrono_literals;

class HostProgramTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // A bus of the test's own: a host on a shared one would meet another
    // test's host there.
    std::string error;
    if (ferrox::test::privateBusAddress(&error).empty()) GTEST_SKIP() << "no session bus could be started: " << error;
    char pattern[] = "/tmp/ferrox-host-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_P(HostProgramTest, StartsTheServiceAndStopsCleanlyOnSignal) {
  ferrox::test::Child host({ferrox::test::binDir() + "/ferrox-host", "--root", root_, "--log-stderr"});
  ASSERT_TRUE(host.running());
  // The service's start-up line comes from the loaded library's init hook.
  ASSERT_TRUE(host.waitForOutput("-[<SpringBoard: 0x", std::chrono::seconds(20)));
  EXPECT_EQ(host.stop(GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostProgramTest, ::testing::Values(SIGTERM, SIGINT));

TEST(HostProgramOptionsTest, BothProgramsPrintTheVersion) {
  for (const char* program : {"ferrox-host", "pivane"}) {
    const auto r = ferrox::test::runProgram({ferrox::test::binDir() + "/" + program, "--version"});
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    EXPECT_EQ(r.out, "ferrox " FERROX_VERSION "\n") << program;
  }
}

using HostStartTest = ferrox::test::BusTest;

TEST_F(HostStartTest, TheFirstLogLineNamesTheVersion) {
  ferrox::test::Child host({ferrox::test::binDir() + "/ferrox-host", "--root", root_, "--log-stderr"});
  ASSERT_TRUE(host.waitForOutput("-[<SpringBoard: 0x", std::chrono::seconds(20)));
  const auto lines = host.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "ferrox " FERROX_VERSION " starting (device root " + root_ + ")");
  EXPECT_EQ(host.stop(SIGTERM), 0);
}

TEST(HostBusTest, TheHostLeavesWhenItsBusGoesAway) {
  // A bus of its own, as one started for a session or for an activation:
  // once it is gone the host stops as on SIGTERM, promptly.
  auto bus = std::make_unique<ferrox::test::DbusDaemon>();
  ASSERT_FALSE(bus->address().empty()) << bus->error();
  char pattern[] = "/tmp/ferrox-host-bus-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  ferrox::test::Child host({ferrox::test::binDir() + "/ferrox-host", "--root", root, "--log-stderr"},
                           {"DBUS_SESSION_BUS_ADDRESS=" + bus->address()});
  ASSERT_TRUE(host.waitForOutput("-[<SpringBoard: 0x", std::chrono::seconds(20)));
  const auto gone = std::chrono::steady_clock::now();
  bus.reset();
  EXPECT_EQ(host.wait(std::chrono::seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(3));
  EXPECT_TRUE(host.waitForOutput("ferrox-host: the bus connection closed; stopping", 1s));
  EXPECT_TRUE(host.waitForOutput("shutdown: done", 1s));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

TEST(HostProgramOptionsTest, UnknownOptionIsAUsageError) {
  ferrox::test::Child host({ferrox::test::binDir() + "/ferrox-host", "--no-such-option"});
  EXPECT_EQ(host.wait(std::chrono::seconds(10)), 2);
  EXPECT_TRUE(host.waitForOutput("unknown option --no-such-option", std::chrono::seconds(2)));
}

TEST(HostProgramOptionsTest, MaxTransfersWantsACountOfAtLeastOne) {
  for (const char* bad : {"0", "-1", "many", ""}) {
    SCOPED_TRACE(bad);
    ferrox::test::Child host({ferrox::test::binDir() + "/ferrox-host", "--max-transfers", bad});
    EXPECT_EQ(host.wait(std::chrono::seconds(10)), 2);
    EXPECT_TRUE(host.waitForOutput("--max-transfers wants a count from 1", std::chrono::seconds(2)));
  }
}

using SecondHostTest = ferrox::test::BusTest;

TEST_F(SecondHostTest, LeavesAtOnceWithoutTouchingItsRootAndTheFirstKeepsServing) {
  auto first = ferrox::test::startServingHost(root_);
  ASSERT_TRUE(first);

  const std::string secondRoot = root_ + "-second";
  ferrox::test::Child second({ferrox::test::binDir() + "/ferrox-host", "--root", secondRoot, "--log-stderr"});
  EXPECT_EQ(second.wait(10s), 1);
  EXPECT_TRUE(second.waitForOutput(
      "ferrox-host: org.brel.ferrox is already owned on this bus (another ferrox service runs)", 1s));
  // It made no device root of its own, and never came up.
  EXPECT_FALSE(std::filesystem::exists(secondRoot));
  for (const auto& line : second.lines()) EXPECT_EQ(line.find("SpringBoard"), std::string::npos) << line;

  std::string error;
  const auto reply = platform::MessageCenter::centerNamed("org.brel.ferrox")
                         ->sendMessageAndReceiveReply("org.brel.ferrox.airplayState", nullptr, 10s, &error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(platform::integerValue(platform::valueForKey(&*reply, "playbackState")), 0);
  EXPECT_EQ(first->stop(SIGTERM), 0);
}

}  // namespace
