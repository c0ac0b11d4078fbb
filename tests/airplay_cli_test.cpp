// "pivane airplay" against ferrox-host on a private bus, with a receiver of
// the test's own on loopback: play, pause, resume, stop and the state.
#include "platform/plist/plist_codec.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/fake_receiver.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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
    // The receiver reports the rate and the position it was last given, as
    // a real one does.
    receiver_.setHandler([this](const FakeReceiver::Request& r) {
      if (r.target == "/rate?value=0.00000") rate_ = 0;
      if (r.target == "/rate?value=1.00000") rate_ = 1;
      if (r.target.rfind("/scrub?position=", 0) == 0) position_ = std::stod(r.target.substr(16));
      if (r.target == "/playback-info") {
        auto body = platform::writePlistXML(
            platform::PlistDict{{"duration", 100.0}, {"position", position_.load()}, {"rate", rate_.load()}});
        return FakeReceiver::Reply::http(200, "OK", std::string(body->begin(), body->end()));
      }
      return FakeReceiver::defaultReply(r);
    });
  }
  // Waits until "pivane airplay state" prints want: the state word alone
  // ("playing"), or the whole line.
  bool stateBecomes(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = pivane({"airplay", "state"}).out;
      if (out == want + "\n" || out.substr(0, out.find(' ')) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  FakeReceiver receiver_;
  std::atomic<double> rate_{1};
  std::atomic<double> position_{1};  // where the video is; a seek moves it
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
  EXPECT_TRUE(stateBecomes("playing 1.0/100.0 " + receiver_.address()));

  ASSERT_EQ(pivane({"airplay", "seek", "30"}).status, 0);
  EXPECT_EQ(receiver_.requestCount("/scrub?position=30"), 1u) << "answered once the receiver took it";
  EXPECT_TRUE(stateBecomes("playing 30.0/100.0 " + receiver_.address()));

  ASSERT_EQ(pivane({"airplay", "pause"}).status, 0);
  EXPECT_TRUE(stateBecomes("paused"));
  ASSERT_EQ(pivane({"airplay", "pause"}).status, 0);
  EXPECT_TRUE(stateBecomes("playing"));
  // Each answered once the receiver took it.
  EXPECT_EQ(receiver_.requestCount("/rate?value=0.00000"), 1u);
  EXPECT_EQ(receiver_.requestCount("/rate?value=1.00000"), 1u);

  ASSERT_EQ(pivane({"airplay", "stop"}).status, 0);
  EXPECT_TRUE(stateBecomes("none"));
  EXPECT_EQ(receiver_.requestCount("/stop"), 1u);
  EXPECT_TRUE(ferrox::test::runUntil([&] { return receiver_.closedByClient(1); }, 10s));

  // Nothing plays now: the controls say so.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"airplay", "pause"}, {"airplay", "resume"}, {"airplay", "stop"}, {"airplay", "seek", "5"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    r = pivane(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pivane: nothing plays\n");
  }
}

// A play that fails exits 1 with the reason; the state tells it too.
TEST_F(AirplayCliTest, AFailedPlaySaysWhy) {
  FakeReceiver refusing;
  refusing.setHandler([](const FakeReceiver::Request&) { return FakeReceiver::Reply::http(401, "Unauthorized"); });
  const std::string video = "http://127.0.0.1:52387/Media/Downloads/clip.mp4";
  auto r = pivane({"airplay", "play", refusing.address(), video});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pivane: the receiver refused /play: HTTP 401 Unauthorized\n");
  EXPECT_EQ(pivane({"airplay", "state"}).out, "none: the receiver refused /play: HTTP 401 Unauthorized\n");

  // Nobody at the port.
  const std::string gone = [] {
    FakeReceiver closed;
    return closed.address();
  }();
  r = pivane({"airplay", "play", gone, video});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pivane: cannot reach the receiver " + gone + ": Connection refused\n");

  // A zone on an address that is not link-local is the service's refusal.
  r = pivane({"airplay", "play", "[2001:db8::1%lo]:7000", video});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "pivane: the receiver address '[2001:db8::1%lo]:7000' cannot be used: only a link-local IPv6 address "
            "has a zone\n");
}

TEST_F(AirplayCliTest, WatchPrintsEachChangeUntilInterrupted) {
  ferrox::test::Child watch({ferrox::test::binDir() + "/pivane", "--root", root_, "airplay", "state", "--watch"});
  ASSERT_TRUE(watch.waitForOutput("none", 10s));
  ASSERT_EQ(pivane({"airplay", "play", receiver_.address(), "http://127.0.0.1:1/v.mp4"}).status, 0);
  const std::string playing = "playing 0.0/0.0 " + receiver_.address();
  ASSERT_TRUE(watch.waitForOutput(playing, 10s));
  // The host's poll (3 s) moves the position: the watch shows it.
  const std::string polled = "playing 1.0/100.0 " + receiver_.address();
  ASSERT_TRUE(watch.waitForOutput(polled, 10s));
  ASSERT_EQ(pivane({"airplay", "stop"}).status, 0);
  ASSERT_TRUE(ferrox::test::runUntil([&] {
    const auto lines = watch.lines();
    return std::count(lines.begin(), lines.end(), "none") == 2;
  }));
  EXPECT_EQ(watch.stop(SIGINT), 0);
  // "loading" may show between the two, for as long as the receiver takes.
  std::vector<std::string> lines = watch.lines();
  lines.erase(std::remove(lines.begin(), lines.end(), "loading 0.0/0.0 " + receiver_.address()), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"none", playing, polled, "none"}));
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
                                             {"airplay", "seek"},
                                             {"airplay", "seek", "-1"},
                                             {"airplay", "seek", "soon"},
                                             {"airplay", "play", "127.0.0.1:7000", "http://h/v.mp4", "--start", "x"},
                                             {"airplay", "rewind"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = pivane(args);
    EXPECT_EQ(r.status, 2) << r.err;
  }
  EXPECT_EQ(receiver_.connectionCount(), 0);
}

}  // namespace
