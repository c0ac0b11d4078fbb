// The service under a flood of calls: ten clients with a thousand calls
// outstanding each do not hold up another client's calls, and the host's
// memory comes back once they have gone.  Timed: never beside one another.
// ferrox-test-lock: call-flood
#include "tests/support/bus_fixture.h"
#include "tests/support/call_flood.h"
#include "tests/support/child.h"
#include "tests/support/dbus_daemon.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers keep freed memory for themselves
#else
constexpr bool kSanitized = false;
#endif

// The host on a bus of the test's own with a desktop session bus's limit
// of pending replies, so that the flood's calls reach the host rather than
// being refused by the daemon.
class CallFloodTest : public ferrox::test::DeviceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    ferrox::test::DbusDaemon::Options options;
    options.limits = {{"max_replies_per_connection", "50000"}};
    bus_ = std::make_unique<ferrox::test::DbusDaemon>(options);
    if (bus_->address().empty()) GTEST_SKIP() << "no session bus could be started: " << bus_->error();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    host_ = ferrox::test::startServingHost(root_);
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->stop(SIGTERM), 0);
    }
    host_.reset();
    bus_.reset();
    DeviceTest::TearDown();
  }
  std::unique_ptr<ferrox::test::DbusDaemon> bus_;
  std::unique_ptr<ferrox::test::Child> host_;
};

TEST_F(CallFloodTest, AFloodOfCallsHoldsNoOtherClientUpAndItsMemoryGoesWithIt) {
  const auto idle = ferrox::test::probeIdle(1s, 10ms);
  ASSERT_EQ(idle.probeFailed, 0u);
  const size_t before = ferrox::test::residentKiB(host_->pid());
  ASSERT_GT(before, 0u);

  ferrox::test::CallFlood flood;
  flood.clients = 10;
  flood.window = 1000;
  flood.callsPerClient = 1000000;  // more than it can send in the time
  flood.duration = 3s;
  const auto flooded = ferrox::test::runCallFlood(flood, 10ms);
  EXPECT_EQ(flooded.probeFailed, 0u);
  ASSERT_GT(flooded.probeMs.size(), 50u);
  // Served meanwhile, not refused: the flood is slowed, not shut out.
  EXPECT_GT(flooded.floodAnswered, 1000u);
  EXPECT_EQ(flooded.floodRefused, 0u);
  // Generous bounds for a shared machine (it is about 10 ms); served in the
  // order the bus hands them over, the probe waited a second.
  EXPECT_LT(ferrox::test::percentile(flooded.probeMs, 0.99), 250.0)
      << "idle p99 " << ferrox::test::percentile(idle.probeMs, 0.99) << " ms";
  EXPECT_LT(ferrox::test::percentile(flooded.probeMs, 1.0), 1000.0);

  // The flooding clients left with their calls waiting: those go, and the
  // memory they took with them.
  if (!kSanitized) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    size_t after = ferrox::test::residentKiB(host_->pid());
    while (after > before + 4096 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      after = ferrox::test::residentKiB(host_->pid());
    }
    EXPECT_LE(after, before + 4096) << "KiB before: " << before;
  }
  const auto again = ferrox::test::probeIdle(200ms, 10ms);
  EXPECT_EQ(again.probeFailed, 0u);
  EXPECT_LT(ferrox::test::percentile(again.probeMs, 1.0), 100.0);
}

TEST_F(CallFloodTest, AClientWithMoreCallsWaitingThanItsShareIsToldTheServiceIsBusy) {
  ferrox::test::CallFlood flood;
  flood.clients = 1;
  flood.window = 3000;  // more than may wait for one client
  flood.callsPerClient = 3000;
  flood.duration = 2s;
  const auto flooded = ferrox::test::runCallFlood(flood, 10ms);
  EXPECT_GT(flooded.floodAnswered, 200u);
  EXPECT_GT(flooded.floodRefused, 0u);
  EXPECT_EQ(flooded.floodErrors, std::vector<std::string>{"org.brel.ferrox.Error.Busy"});
  EXPECT_LT(ferrox::test::percentile(flooded.probeMs, 0.99), 250.0);
  // Still serving, at once.
  const auto again = ferrox::test::probeIdle(200ms, 10ms);
  EXPECT_EQ(again.probeFailed, 0u);
}

}  // namespace
