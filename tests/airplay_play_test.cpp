// The AirPlay client's typed operations against receivers of the test's own
// on loopback: how a Play ends (played, refused, unreachable, no answer),
// the properties it shows, the controls, the old receiver told to stop, a
// dropped connection made again, the receiver's error dictionary and its
// own pause, strict receivers and the stop before the host leaves.
#include "airplay/airplay_client.h"
#include "airplay/session_state.h"
#include "platform/core/operation_queue.h"
#include "platform/core/timer.h"
#include "platform/net/curl_multi.h"
#include "platform/plist/plist_codec.h"
#include "tests/support/airplay_runtime.h"
#include "tests/support/fake_receiver.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ferrox::test {
namespace {

using namespace std::chrono_literals;
using airplay::PlayOutcome;
using platform::PlistDict;
using Reply = FakeReceiver::Reply;
using Kind = PlayOutcome::Kind;

// The tests only compare or send this address as text. No server listens behind it, since a play
// ends with the receiver's answer and not with the video's.
constexpr const char* kVideo = "http://127.0.0.1:52387/Media/Downloads/clip.mp4";

// Precondition: dict holds only values that writePlistXML can write, because its result is
// dereferenced directly.
std::string xmlPlist(const PlistDict& dict) {
  auto bytes = platform::writePlistXML(platform::PlistValue(dict));
  return std::string(bytes->begin(), bytes->end());
}

// A loopback port that nobody listens on.
uint16_t closedPort() {
  // sin_port stays 0, so bind lets the kernel pick a free port and getsockname reads back which
  // one. The socket is closed without a listen, so a later connect to that port is refused at once
  // rather than timing out.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order; callers paste it into a decimal address,
  // so it must be converted.
  return ntohs(a.sin_port);
}

// A receiver that plays a 100 s video: the position moves on a second per
// poll, the rate is what it was last given (or set by the test, as its
// own remote would).
class PlayingReceiver {
 public:
  explicit PlayingReceiver(const std::string& bind = "127.0.0.1") : receiver(bind) {
    // The handler and the setters below share the mutex, so a test can change rate, position or
    // error between two polls and the next reply shows the new value whole.
    receiver.setHandler([this](const FakeReceiver::Request& r) {
      std::lock_guard lock(mutex);
      if (r.target == "/play") return playReply;
      // The targets are matched as exact text, five decimals included. A rate request written in
      // another form would get the default reply and leave the rate as it was.
      if (r.target == "/rate?value=0.00000") rate = 0;
      if (r.target == "/rate?value=1.00000") rate = 1;
      if (r.target == "/playback-info") {
        // An error takes the place of the whole playback report: the reply then has no duration,
        // position or rate, and the position does not advance.
        if (error) return Reply::http(200, "OK", xmlPlist(PlistDict{{"error", *error}}));
        // The step comes before the reply is built. A new receiver's first poll therefore reports
        // 1, and after setPosition(24) the next poll reports 25.
        position += 1;
        return Reply::http(200, "OK", xmlPlist(PlistDict{{"duration", 100.0}, {"position", position}, {"rate", rate}}));
      }
      return FakeReceiver::defaultReply(r);
    });
  }
  void setRate(double r) {
    std::lock_guard lock(mutex);
    rate = r;
  }
  void setPosition(double p) {
    std::lock_guard lock(mutex);
    position = p;
  }
  void setError(PlistDict e) {
    std::lock_guard lock(mutex);
    error = std::move(e);
  }

  FakeReceiver receiver;
  std::mutex mutex;
  // Tests assign this before they start the play; the handler hands the same reply to any later
  // "/play", a re-play after a drop included.
  Reply playReply = Reply::http(200, "OK");
  double rate = 1;
  double position = 0;
  // Empty while the video plays normally. Once setError fills it, later polls report the error,
  // and no setter clears it again.
  std::optional<PlistDict> error;
};

// The client answers through callbacks on the loop of the test's thread, so the helpers here start
// an operation and then run that loop until its callback has fired. With a poll interval of one
// hour no poll comes on its own during a test: tick() is the poll, unless a test shortens the
// interval through retime().
class AirplayPlayTest : public DeviceTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. The macro makes this one
    // stop too, before it builds a client on a half-made fixture.
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    // Ticks come from the test unless it says otherwise.
    airplay_ = std::make_unique<AirplayRuntime>(airplay::AirplayTimings{.pollInterval = 1h, .reconnectPause = 40ms});
    // A borrowed pointer: airplay_ owns the client, so this must not be used once airplay_ is
    // reset.
    client_ = &airplay_->client();
    client_->setPrevInfoRequest("/scrub");
    // changed_ gathers the property names in order of arrival, and states_ gets one entry per
    // notification, read at that moment. The same state can therefore appear several times in a
    // row.
    client_->setPropertiesObserver([this](const std::vector<std::string>& names) {
      for (const auto& n : names) changed_.push_back(n);
      states_.push_back(client_->properties().state);
    });
  }
  void TearDown() override {
    // The borrowed pointer goes before its owner. The transfers are counted on the main loop's
    // CurlMulti and not on the runtime, so the loop still runs until none is active, for 5 s at
    // most, before the base fixture is taken down.
    client_ = nullptr;
    airplay_.reset();
    runUntil([] { return platform::CurlMulti::forMainLoop().activeTransfers() == 0; }, 5s);
    runFor(20ms);
    DeviceTest::TearDown();
  }

  // Plays and waits for the outcome.
  PlayOutcome play(const std::string& receiver, double start = 0, const std::string& video = kVideo) {
    std::optional<PlayOutcome> outcome;
    client_->play(receiver, video, start, [&](const PlayOutcome& o) { outcome = o; });
    EXPECT_TRUE(runUntil([&] { return outcome.has_value(); }, 15s)) << "no outcome for " << receiver;
    return outcome.value_or(PlayOutcome{Kind::replaced, "no outcome"});
  }

  // Runs a control and waits for its answer; the error, "" on success.
  template <class Op>
  std::string control(Op op) {
    // op is a callable that takes the done callback, which lets one helper serve pause, resume and
    // stop as well as seek with its extra argument.
    std::optional<airplay::ControlOutcome> outcome;
    op([&](const airplay::ControlOutcome& o) { outcome = o; });
    EXPECT_TRUE(runUntil([&] { return outcome.has_value(); }));
    // A timeout gives "no answer" and not "", so it cannot be mistaken for success.
    return outcome ? outcome->error : "no answer";
  }

  void tick() {
    // Asks for the poll directly, as the timer would. The loop then runs until the transfers have
    // ended, and 10 ms more so that what they led to can arrive before the caller looks at the
    // properties.
    client_->session().infoRequest();
    runUntil([] { return platform::CurlMulti::forMainLoop().activeTransfers() == 0; });
    runFor(10ms);
  }

  // The state right now, whereas states_ holds what it was at past notifications.
  std::string state() const { return client_->properties().state; }

  std::unique_ptr<AirplayRuntime> airplay_;
  airplay::AirplayClient* client_ = nullptr;
  std::vector<std::string> changed_;
  std::vector<std::string> states_;
};

// One client goes through the whole table while each case gets a fresh receiver, so a case also
// checks that the refusal before it left nothing behind that would block the next play.
TEST_F(AirplayPlayTest, APlayEndsWithTheReceiversAnswer) {
  struct Case {
    const char* name;
    Reply playReply;
    Kind kind;
    std::string message;
  };
  // An empty message on a failing case means that the text is not compared. That applies to the
  // dropped connection, where only the kind is fixed.
  const std::vector<Case> cases = {
      {"200", Reply::http(200, "OK"), Kind::played, ""},
      {"401", Reply::http(401, "Unauthorized"), Kind::refused, "the receiver refused /play: HTTP 401 Unauthorized"},
      {"403", Reply::http(403, "Forbidden"), Kind::refused, "the receiver refused /play: HTTP 403 Forbidden"},
      {"404", Reply::http(404, "Not Found"), Kind::refused, "the receiver refused /play: HTTP 404 Not Found"},
      {"500", Reply::http(500, "Internal Server Error"), Kind::refused,
       "the receiver refused /play: HTTP 500 Internal Server Error"},
      {"503 with a body", Reply::http(503, "Service Unavailable", "busy"), Kind::refused,
       "the receiver refused /play: HTTP 503 Service Unavailable"},
      {"not HTTP", Reply::raw("hello\r\n\r\n"), Kind::refused, "the receiver refused /play: its answer is not HTTP"},
      {"closes at once", Reply::drop(), Kind::unreachable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayingReceiver tv;
    tv.playReply = c.playReply;
    const PlayOutcome outcome = play(tv.receiver.address());
    EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
    if (!c.message.empty()) EXPECT_EQ(outcome.message, c.message);
    // The properties must tell the same story as the callback, error text included, even where the
    // table leaves that text open. The receiver and the video stay on show after a failed play.
    const auto p = client_->properties();
    EXPECT_EQ(p.state, c.kind == Kind::played ? "playing" : "none");
    EXPECT_EQ(p.error, outcome.message);
    EXPECT_EQ(p.receiver, tv.receiver.address());
    EXPECT_EQ(p.url, kVideo);
    if (c.kind != Kind::played) {
      // Nothing plays: the connection is closed, no poll runs.
      if (!c.playReply.close) EXPECT_TRUE(runUntil([&] { return tv.receiver.closedByClient(1); }));
      // The dictionary report is a second view of the same state and has to agree with it:
      // playbackState 0 stands beside the state "none".
      const auto report = client_->airplayState();
      EXPECT_EQ(platform::integerValue(platform::valueForKey(&*report, "playbackState")), 0);
      // Either no timer or an invalidated one counts as a stopped poll.
      EXPECT_FALSE(client_->session().infoTimer() && client_->session().infoTimer()->isValid());
    }
    // The answer differs by case, success after a play and kNothingPlays after a failure, so it is
    // not checked. Waiting for the transfers while tv still exists keeps this case's "/stop" out
    // of the next one.
    client_->stop([](const airplay::ControlOutcome&) {});
    runUntil([] { return platform::CurlMulti::forMainLoop().activeTransfers() == 0; });
  }
}

// The client and its sessions are the loop thread's: a call from another
// thread stops at the call.  A client built elsewhere belongs to the thread
// of its first operation.
TEST_F(AirplayPlayTest, ACallOffTheLoopsThreadStopsAtTheCall) {
  // The dying child runs the test afresh up to the call: a fork of this
  // process's threads could start no thread of its own (ThreadSanitizer).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PlayingReceiver tv;
  ASSERT_EQ(play(tv.receiver.address()).kind, Kind::played);
  // Only the child process dies. The parent's client and its session live on, which is why the
  // state can still be "playing" after three such calls. They cover a plain read, a control and
  // the session itself.
  EXPECT_EXIT(std::thread([&] { client_->airplayState(); }).join(), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(std::thread([&] { client_->pause([](const airplay::ControlOutcome&) {}); }).join(),
              testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(std::thread([&] { client_->session().infoRequest(); }).join(), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(state(), "playing");

  // The client is built on another thread, and the join makes sure it is complete before this
  // thread uses it. If construction tied it to its thread, the properties() call below would
  // abort; instead that call claims it for this thread, and the last one, from a new thread, is
  // the one that dies.
  std::unique_ptr<airplay::AirplayClient> built;
  std::thread([&] { built = std::make_unique<airplay::AirplayClient>(client_->context()); }).join();
  EXPECT_EQ(built->properties().state, "none");
  // A client that has played nothing reports this single key. The comparison covers the whole
  // dictionary, so any further key would fail it.
  EXPECT_EQ(built->airplayState(), (PlistDict{{"playbackState", platform::PlistValue(uint64_t{0})}}));
  EXPECT_EXIT(std::thread([&] { built->properties(); }).join(), testing::KilledBySignal(SIGABRT), "");
}

TEST_F(AirplayPlayTest, AReceiverThatCannotBeReachedOrNeverAnswers) {
  // Nobody listens.
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  // The refusal comes from the kernel at connect time, so this part needs no shortened answer
  // limit.
  PlayOutcome outcome = play(closed);
  EXPECT_EQ(outcome.kind, Kind::unreachable);
  EXPECT_EQ(outcome.message, "cannot reach the receiver " + closed + ": Connection refused");
  EXPECT_EQ(client_->properties().error, outcome.message);
  EXPECT_TRUE(log_.contains("connection to the receiver " + closed + " closed: Connection refused"));

  // Takes the request and never answers.
  airplay_->retime([](airplay::AirplayTimings& t) { t.playAnswerLimit = 300ms; });
  FakeReceiver silent;
  // The connection is accepted and the request read, so only the answer limit can end this play.
  silent.setHandler([](const FakeReceiver::Request&) { return Reply::silent(); });
  const auto started = std::chrono::steady_clock::now();
  outcome = play(silent.address());
  EXPECT_EQ(outcome.kind, Kind::unreachable);
  EXPECT_EQ(outcome.message, "the receiver " + silent.address() + " did not answer within 0.3 s");
  // Far below the 15 s that play() would wait, so it was the limit of 300 ms, shown as 0.3 s, that
  // ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(runUntil([&] { return silent.closedByClient(1); }));
  EXPECT_EQ(state(), "none");

  // Addresses and videos that cannot be used are refused before anything
  // is sent.
  for (const char* bad : {"", "receiver", "127.0.0.1:0", "user@127.0.0.1:7000", "[fe80::1%eth0/x]:7000",
                          "[2001:db8::1%eth0]:7000", "127.0.0.1:7000/path"}) {
    SCOPED_TRACE(bad);
    // The list takes one fault at a time: no host or port, no port, port 0, a user part, a slash
    // in the zone, a zone on an address that is not link-local, and a path.
    outcome = play(bad);
    EXPECT_EQ(outcome.kind, Kind::invalidArgument);
  }
  // The same receiver again, with an unusable scheme and then a negative start. The count of 1
  // below is the play that timed out, so neither of these two was sent.
  EXPECT_EQ(play(silent.address(), 0, "ftp://example.org/x").kind, Kind::invalidArgument);
  EXPECT_EQ(play(silent.address(), -1).kind, Kind::invalidArgument);
  EXPECT_EQ(silent.requestCount("/play"), 1u) << "only the start that was allowed reached it";
}

TEST_F(AirplayPlayTest, ControlsWhilePlayingAndWhenNothingPlays) {
  // These three share one signature, so a member pointer can run through them; seek also takes a
  // position and is tried on its own below.
  for (auto op : {&airplay::AirplayClient::pause, &airplay::AirplayClient::resume, &airplay::AirplayClient::stop}) {
    EXPECT_EQ(control([client = client_, op](auto done) { (client->*op)(done); }),
              airplay::AirplayClient::kNothingPlays);
  }
  EXPECT_EQ(control([&](auto done) { client_->seek(10, done); }), airplay::AirplayClient::kNothingPlays);

  PlayingReceiver tv;
  // Starts at 30 s. The play alone does not seek: the "/scrub" is looked for only after the tick,
  // whose reply carries the duration of 100.
  ASSERT_EQ(play(tv.receiver.address(), 30).kind, Kind::played);
  EXPECT_EQ(state(), "playing");
  // The start position is reached once the receiver knows the duration.
  tick();
  EXPECT_TRUE(runUntil([&] { return tv.receiver.requestCount("/scrub?position=30") == 1; }));
  EXPECT_EQ(client_->properties().duration, 100.0);

  EXPECT_EQ(control([&](auto done) { client_->seek(42.5, done); }), "");
  EXPECT_EQ(tv.receiver.requestsTo("/scrub?position=42.5").at(0).method, "POST");
  // No tick runs between the seek and this line, so the 42.5 comes from the accepted seek and not
  // from a poll.
  EXPECT_EQ(client_->properties().position, 42.5);

  EXPECT_EQ(control([&](auto done) { client_->pause(done); }), "");
  EXPECT_EQ(state(), "paused");
  EXPECT_EQ(control([&](auto done) { client_->pause(done); }), "") << "pausing what is paused changes nothing";
  // Still one request after two pauses: the second was answered without asking the receiver.
  EXPECT_EQ(tv.receiver.requestCount("/rate?value=0.00000"), 1u);
  EXPECT_EQ(control([&](auto done) { client_->resume(done); }), "");
  EXPECT_EQ(state(), "playing");
  EXPECT_EQ(tv.receiver.requestCount("/rate?value=1.00000"), 1u);

  // A receiver that refuses a control: the caller hears so.
  tv.receiver.setHandler([](const FakeReceiver::Request& r) {
    // This replaces the handler of PlayingReceiver, so rate and position are no longer tracked.
    // Only targets that begin with "/scrub" are refused; "/stop" still gets the default reply that
    // the next step needs.
    return r.target.rfind("/scrub", 0) == 0 ? Reply::http(403, "Forbidden") : FakeReceiver::defaultReply(r);
  });
  EXPECT_EQ(control([&](auto done) { client_->seek(1, done); }),
            "the receiver refused /scrub?position=1: HTTP 403 Forbidden");

  EXPECT_EQ(control([&](auto done) { client_->stop(done); }), "");
  EXPECT_EQ(state(), "none");
  // The refused seek was reported to its caller only; it must not stay behind in the error
  // property either.
  EXPECT_EQ(client_->properties().error, "") << "a stop is no error";
  EXPECT_EQ(tv.receiver.requestCount("/stop"), 1u);
  EXPECT_TRUE(runUntil([&] { return tv.receiver.closedByClient(1); }));
  // The session ended with the first stop, so a second one is told the same as a client that has
  // not played.
  EXPECT_EQ(control([&](auto done) { client_->stop(done); }), airplay::AirplayClient::kNothingPlays);

  // Every step was announced.
  EXPECT_EQ(states_.front(), "loading");
  // The first entry being "loading" also shows that the controls tried before the play announced
  // nothing; otherwise a "none" would stand in front.
  EXPECT_NE(std::find(states_.begin(), states_.end(), "paused"), states_.end());
  EXPECT_EQ(states_.back(), "none");
  EXPECT_NE(std::find(changed_.begin(), changed_.end(), "Position"), changed_.end());
  EXPECT_NE(std::find(changed_.begin(), changed_.end(), "Duration"), changed_.end());
}

TEST_F(AirplayPlayTest, MovingToAnotherReceiverStopsTheFirst) {
  PlayingReceiver first, second;
  ASSERT_EQ(play(first.receiver.address()).kind, Kind::played);
  ASSERT_EQ(play(second.receiver.address()).kind, Kind::played);
  // play() returns with the second receiver's answer, while the first is told on its own time, so
  // the test has to wait for this request.
  ASSERT_TRUE(runUntil([&] { return first.receiver.requestCount("/stop") == 1; }));
  // On a connection of its own: the "/play" one is closed.
  EXPECT_NE(first.receiver.requestsTo("/stop").at(0).connection, 1);
  EXPECT_TRUE(runUntil([&] { return first.receiver.closedByClient(1); }));
  EXPECT_EQ(second.receiver.requestCount("/stop"), 0u);
  EXPECT_EQ(client_->properties().receiver, second.receiver.address());
  EXPECT_EQ(state(), "playing");

  // The same receiver takes a new video in place of the old: no "/stop".
  ASSERT_EQ(play(second.receiver.address(), 0, "http://127.0.0.1:52387/Media/Downloads/other.mp4").kind, Kind::played);
  // A request that must not come cannot be waited for, so the loop gets a fixed 100 ms in which a
  // wrong "/stop" would arrive.
  runFor(100ms);
  EXPECT_EQ(second.receiver.requestCount("/stop"), 0u);
  EXPECT_EQ(second.receiver.requestCount("/play"), 2u);

  // Moving on to a receiver that is off: the one that played is stopped,
  // and the state says at once that nothing plays.
  const std::string off = "127.0.0.1:" + std::to_string(closedPort());
  EXPECT_EQ(play(off).kind, Kind::unreachable);
  EXPECT_EQ(state(), "none");
  EXPECT_TRUE(runUntil([&] { return second.receiver.requestCount("/stop") == 1; }));
  // The "/stop" above was the client's own doing on moving away. For the caller no session is
  // left, so a control finds nothing to act on.
  EXPECT_EQ(control([&](auto done) { client_->stop(done); }), airplay::AirplayClient::kNothingPlays);
}

TEST_F(AirplayPlayTest, ADroppedConnectionIsMadeAgainWhereTheVideoWas) {
  PlayingReceiver tv;
  ASSERT_EQ(play(tv.receiver.address()).kind, Kind::played);
  // The poll adds 1 before it answers, so 24 here becomes the 25 that the client shows after the
  // tick.
  tv.setPosition(24);
  tick();  // position 25 of 100
  ASSERT_EQ(client_->properties().position, 25.0);
  tv.receiver.dropConnection(1);
  // The three waits follow the order of the recovery. "loading" can be caught because the client
  // pauses, 40 ms here, before it connects again.
  ASSERT_TRUE(runUntil([&] { return state() == "loading"; }));
  ASSERT_TRUE(runUntil([&] { return tv.receiver.requestCount("/play") == 2; }));
  ASSERT_TRUE(runUntil([&] { return state() == "playing"; }));
  const auto replay = tv.receiver.requestsTo("/play").at(1);
  EXPECT_NE(replay.connection, 1);
  // The same ID on a new connection: the re-play continues the session and does not start another.
  EXPECT_EQ(replay.header("X-Apple-Session-ID"), tv.receiver.requestsTo("/play").at(0).header("X-Apple-Session-ID"));
  auto body = platform::parsePlist(replay.body.data(), replay.body.size());
  ASSERT_TRUE(body && body->asDict());
  // Start-Position is a fraction of the duration and not seconds: 25 of 100 gives 0.25. This is
  // why the tick before the drop matters, as it supplies both numbers.
  const platform::PlistValue* start = platform::valueForKey(body->asDict(), "Start-Position");
  ASSERT_TRUE(start && start->asReal());
  EXPECT_FLOAT_EQ(static_cast<float>(start->asReal()->value), 0.25f);
  EXPECT_EQ(client_->properties().error, "");
}

TEST_F(AirplayPlayTest, AReceiverThatStaysGoneEndsTheSessionAfterThreeAttempts) {
  // On the heap so that the test can destroy the receiver halfway through.
  auto tv = std::make_unique<PlayingReceiver>();
  ASSERT_EQ(play(tv->receiver.address()).kind, Kind::played);
  tick();
  // Copied now, because the log lines are checked after the receiver is gone.
  const std::string address = tv->receiver.address();
  const auto dropped = std::chrono::steady_clock::now();
  tv.reset();  // the receiver goes, and its port with it
  ASSERT_TRUE(runUntil([&] { return state() == "loading"; }));
  ASSERT_TRUE(runUntil([&] { return state() == "none"; }));
  // 40 ms, 80 ms and 160 ms between the attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 280ms);
  // The error tells of the lost connection, not of the last failed attempt to connect.
  EXPECT_EQ(client_->properties().error, "receiver connection lost");
  // The pause doubles with each attempt: 40 << 0 is 40, 40 << 1 is 80 and 40 << 2 is 160.
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_GE(log_.indexOfPrefix("connecting to the receiver " + address + " again in " +
                                 std::to_string(40 << (attempt - 1)) + " ms (attempt " + std::to_string(attempt)),
              0)
        << attempt;
  EXPECT_TRUE(log_.contains("AirPlay session on " + address + " ended: receiver connection lost"));

  // A stop is not a drop: nothing is made again.
  PlayingReceiver next;
  ASSERT_EQ(play(next.receiver.address()).kind, Kind::played);
  EXPECT_EQ(control([&](auto done) { client_->stop(done); }), "");
  // Longer than the 280 ms that all three pauses take together, so a wrong reconnect would have
  // had time to send its "/play".
  runFor(300ms);
  EXPECT_EQ(next.receiver.requestCount("/play"), 1u);
  EXPECT_EQ(state(), "none");
}

TEST_F(AirplayPlayTest, TheReceiversErrorDictionaryEndsTheSession) {
  PlayingReceiver tv;
  ASSERT_EQ(play(tv.receiver.address()).kind, Kind::played);
  // One normal poll first, so the error meets a session that is already playing with a known
  // position.
  tick();
  tv.setError(PlistDict{{"code", platform::PlistValue(int64_t{-12938})},
                        {"domain", "CoreMediaErrorDomain"},
                        {"localizedDescription", "The file cannot be played"}});
  tick();
  EXPECT_EQ(state(), "none");
  // The localizedDescription is what the user sees; the code and the domain do not appear in the
  // property.
  EXPECT_EQ(client_->properties().error, "The file cannot be played");
  EXPECT_TRUE(log_.contains("the receiver reports an error: The file cannot be played"));
  EXPECT_TRUE(runUntil([&] { return tv.receiver.requestCount("/stop") == 1; }));
  // The poll has stopped: no more requests.
  const size_t polls = tv.receiver.requestCount("/playback-info");
  // Calls the poll by hand on the ended session. The unchanged count shows that the request itself
  // is held back, and not merely that the timer is off.
  tick();
  EXPECT_EQ(tv.receiver.requestCount("/playback-info"), polls);
  EXPECT_EQ(tv.receiver.requestCount("/getProperty?playbackErrorLog"), 0u);
}

TEST_F(AirplayPlayTest, APauseOnTheReceiverShowsAtTheNextPoll) {
  airplay_->retime([](airplay::AirplayTimings& t) { t.pollInterval = 60ms; });
  PlayingReceiver tv;
  ASSERT_EQ(play(tv.receiver.address()).kind, Kind::played);
  ASSERT_TRUE(runUntil([&] { return tv.receiver.requestCount("/playback-info") >= 1; }));
  tv.setRate(0);  // its own remote
  // Read after the rate was set, so the next poll, before + 1, already carries the 0. The second
  // one allowed below leaves room for a poll that is counted while the loop is still checking the
  // state.
  const size_t before = tv.receiver.requestCount("/playback-info");
  ASSERT_TRUE(runUntil([&] { return state() == "paused"; }, 2s));
  EXPECT_LE(tv.receiver.requestCount("/playback-info"), before + 2) << "the first poll after the pause shows it";
  // The pause is read from the rate in "/playback-info" alone; the plain "/scrub" that SetUp
  // passed to setPrevInfoRequest is not asked for.
  EXPECT_EQ(tv.receiver.requestCount("/scrub"), 0u);
  tv.setRate(1);
  ASSERT_TRUE(runUntil([&] { return state() == "playing"; }, 2s));
}

TEST_F(AirplayPlayTest, AStrictReceiverGetsNoKeepAliveBytesOnceItClosedAtThem) {
  airplay_->retime([](airplay::AirplayTimings& t) { t.pollInterval = 60ms; });
  PlayingReceiver tv;
  tv.receiver.setStrict(true);
  ASSERT_EQ(play(tv.receiver.address()).kind, Kind::played);
  // The first tick's "ok" closes the connection; the re-play carries on.
  ASSERT_TRUE(runUntil([&] { return tv.receiver.requestCount("/play") == 2; }));
  // Several polls after the re-play, so that keep-alive bytes would have had more than one chance
  // to go out on the new connection.
  ASSERT_TRUE(runUntil([&] { return tv.receiver.requestCount("/playback-info") >= 4; }));
  EXPECT_EQ(state(), "playing");
  EXPECT_EQ(log_.count("the receiver " + tv.receiver.address() +
                       " closes its connection at the keep-alive bytes: it gets none from now on"),
            1u);
  const int replay = tv.receiver.requestsTo("/play").at(1).connection;
  // No keep-alive bytes reached the re-play's connection, it is still open, and the "/play" count
  // stays at 2: the client learned from the first close and did not fall into a loop of
  // reconnects.
  EXPECT_EQ(tv.receiver.stream(replay), "");
  EXPECT_FALSE(tv.receiver.closedByClient(replay));
  EXPECT_EQ(tv.receiver.requestCount("/play"), 2u);
}

TEST_F(AirplayPlayTest, TheHostsStopTellsThePlayingReceiverWithinASecond) {
  // Nothing plays: done at once.
  bool done = false;
  client_->stopBeforeExit([&] { done = true; });
  // Checked without running the loop, so with nothing playing the callback has to come from within
  // the call.
  EXPECT_TRUE(done);

  PlayingReceiver tv;
  ASSERT_EQ(play(tv.receiver.address()).kind, Kind::played);
  done = false;
  client_->stopBeforeExit([&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }, 2s));
  EXPECT_EQ(tv.receiver.requestCount("/stop"), 1u);

  // A receiver that does not answer "/stop" holds the host 1 s at most.
  FakeReceiver mute;
  // Only "/stop" goes unanswered; the play before it must succeed, or there would be no session to
  // stop.
  mute.setHandler([](const FakeReceiver::Request& r) {
    return r.target == "/stop" ? Reply::silent() : FakeReceiver::defaultReply(r);
  });
  ASSERT_EQ(play(mute.address()).kind, Kind::played);
  done = false;
  const auto started = std::chrono::steady_clock::now();
  client_->stopBeforeExit([&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }, 3s));
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the client really waits for the answer, the upper one that it gives
  // up at about 1 s; both leave some slack for timers.
  EXPECT_GE(waited, 900ms);
  EXPECT_LE(waited, 1500ms);
  // Giving up on the answer does not mean the request was skipped: the receiver still got it,
  // once.
  EXPECT_TRUE(runUntil([&] { return mute.requestCount("/stop") == 1; }));
}

}  // namespace
}  // namespace ferrox::test
