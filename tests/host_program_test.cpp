// The host program: it loads the service library before it creates its
// application object, serves until SIGTERM or SIGINT and then ends cleanly.
#include "tests/support/child.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

namespace {

class HostProgramTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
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

}  // namespace
