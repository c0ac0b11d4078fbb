// "pivane airplay" against ferrox-host on a private bus, with a receiver of
// the test's own on loopback: play, pause, resume, stop and the state.
#include "platform/plist_codec.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/fake_receiver.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>

namespace {

using ferrox::test::FakeReceiver;
using ferrox::test::ProgramResult;
using namespace std::chrono_literals;

class AirplayCliTest : public ferrox::test::ServingHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServingHostTest::SetUp());
    if (IsSkipped()) return;
    // The receiver reports the rate it was last given, as a real one does.
    receiver_.setHandler([this](const FakeReceiver::Request& r) {
      if (r.target == "/rate?value=0.00000") rate_ = 0;
      if (r.target == "/rate?value=1.00000") rate_ = 1;
      if (r.target == "/playback-info") {
        auto body = platform::writePlistXML(platform::PlistDict{{"position", 1.0}, {"rate", rate_.load()}});
        return FakeReceiver::Reply::http(200, "OK", std::string(body->begin(), body->end()));
      }
      return FakeReceiver::defaultReply(r);
    });
  }
  // Waits until "pivane airplay state" prints want.
  bool stateBecomes(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pivane({"airplay", "state"}).out == want + "\n") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  FakeReceiver receiver_;
  std::atomic<double> rate_{1};
};

TEST_F(AirplayCliTest, PlayPauseResumeStop) {
  EXPECT_EQ(pivane({"airplay", "state"}).out, "none\n");
  const std::string video = "http://127.0.0.1:52387/Media/Downloads/clip.mp4";
  auto r = pivane({"airplay", "play", receiver_.address(), video});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(stateBecomes("playing"));
  const auto play = receiver_.requestsTo("/play").at(0);
  auto body = platform::parsePlist(play.body);
  ASSERT_TRUE(body && body->asDict());
  EXPECT_EQ(*platform::stringForKey(body->asDict(), "Content-Location"), video);
  // The host's poll (every 3 s) asks the receiver and keeps the session.
  ASSERT_TRUE(ferrox::test::runUntil([&] { return receiver_.requestCount("/playback-info") >= 1; }, 10s));
  // "ok" goes out on the play connection before each poll request; the
  // receiver reads the two connections on their own, so wait for it.
  EXPECT_TRUE(ferrox::test::runUntil([&] { return receiver_.stream(1).size() >= 2; }, 10s))
      << "\"ok\" first on the play connection";
  EXPECT_TRUE(stateBecomes("playing"));

  ASSERT_EQ(pivane({"airplay", "pause"}).status, 0);
  EXPECT_TRUE(stateBecomes("paused"));
  ASSERT_EQ(pivane({"airplay", "pause"}).status, 0);
  EXPECT_TRUE(stateBecomes("playing"));
  // The state flips at once; the rate requests reach the receiver after.
  EXPECT_TRUE(ferrox::test::runUntil([&] { return receiver_.requestCount("/rate?value=1.00000") == 1; }, 10s));
  EXPECT_EQ(receiver_.requestCount("/rate?value=0.00000"), 1u);
  EXPECT_EQ(receiver_.requestCount("/rate?value=1.00000"), 1u);

  ASSERT_EQ(pivane({"airplay", "stop"}).status, 0);
  EXPECT_TRUE(stateBecomes("none"));
  EXPECT_EQ(receiver_.requestCount("/stop"), 1u);
  EXPECT_TRUE(ferrox::test::runUntil([&] { return receiver_.closedByClient(1); }, 10s));
}

TEST_F(AirplayCliTest, WatchPrintsEachChangeUntilInterrupted) {
  ferrox::test::Child watch({ferrox::test::binDir() + "/pivane", "--root", root_, "airplay", "state", "--watch"});
  ASSERT_TRUE(watch.waitForOutput("none", 10s));
  ASSERT_EQ(pivane({"airplay", "play", receiver_.address(), "http://127.0.0.1:1/v.mp4"}).status, 0);
  ASSERT_TRUE(watch.waitForOutput("playing", 10s));
  ASSERT_EQ(pivane({"airplay", "stop"}).status, 0);
  ASSERT_TRUE(ferrox::test::runUntil([&] {
    const auto lines = watch.lines();
    return std::count(lines.begin(), lines.end(), "none") == 2;
  }));
  EXPECT_EQ(watch.stop(SIGINT), 0);
  EXPECT_EQ(watch.lines(), (std::vector<std::string>{"none", "playing", "none"}));
}

TEST_F(AirplayCliTest, BadUsageIsRefused) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"airplay"},
                                             {"airplay", "play"},
                                             {"airplay", "play", "127.0.0.1", "http://h/v.mp4"},
                                             {"airplay", "play", "127.0.0.1:70000", "http://h/v.mp4"},
                                             {"airplay", "play", "127.0.0.1:7000", "not a url"},
                                             {"airplay", "pause", "now"},
                                             {"airplay", "state", "--every"},
                                             {"airplay", "rewind"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = pivane(args);
    EXPECT_EQ(r.status, 2) << r.err;
  }
  EXPECT_EQ(receiver_.connectionCount(), 0);
}

}  // namespace
