// The AirPlay client against a receiver of the tests' own on loopback: the
// session fields, the "/play" request and its reply, the poll, pause,
// resume and stop, the state report, and receivers that misbehave.
#include "airplay/airplay_client.h"
#include "airplay/poll_replies.h"
#include "airplay/session_state.h"
#include "hostapi/host_interfaces.h"
#include "platform/core/error.h"
#include "platform/core/operation_queue.h"
#include "platform/core/timer.h"
#include "platform/net/async_socket.h"
#include "platform/net/curl_multi.h"
#include "platform/net/url.h"
#include "platform/plist/plist_codec.h"
#include "tests/support/airplay_runtime.h"
#include "tests/support/fake_receiver.h"
#include "tests/support/test_env.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace ferrox::test {
namespace {

using namespace std::chrono_literals;
using platform::PlistDict;
using platform::PlistValue;
using Reply = FakeReceiver::Reply;

// The default video for start(), and the exact text the "/play" test expects back as
// "Content-Location".
constexpr const char* kVideo = "http://127.0.0.1:52387/Media/Downloads/clip.mp4";

// The writer's result is dereferenced unchecked, here and in binaryPlist, so callers must pass a
// value that can be serialised.
std::string xmlPlist(const PlistValue& value) {
  auto bytes = platform::writePlistXML(value);
  return std::string(bytes->begin(), bytes->end());
}

std::string binaryPlist(const PlistValue& value) {
  auto bytes = platform::writePlistBinary(value);
  return std::string(bytes->begin(), bytes->end());
}

// A binary property list of `levels` arrays, each holding `refs`
// references to the next; the last is empty.  With one reference it nests
// `levels` deep; with two it expands to 2^levels objects.
std::string chainedArraysBinaryPlist(uint32_t levels, uint32_t refs) {
  // Appends the low `size` bytes of `value`, most significant first, which is the byte order of
  // binary property lists. put(out, 0x0102, 4) appends 00 00 01 02.
  auto put = [](std::string& out, uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
  };
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (uint32_t i = 0; i < levels; ++i) {
    offsets.push_back(out.size());
    // The last level has no next object to refer to, so it is an array marker with a count of
    // zero. Without this case it would refer to object number `levels`, which is not in the file.
    if (i + 1 == levels) {
      out += '\xA0';
      continue;
    }
    // The low four bits of an array marker hold its count, so `refs` must stay below 15; the value
    // 15 would mean that a longer count follows. One reference gives 0xA1, two give 0xA2.
    out += static_cast<char>(0xA0 | refs);
    // Every reference names the same next object, which keeps the file small while the expansion
    // doubles at each level. With 24 levels and two references the objects take 23 * 9 + 1 = 208
    // bytes, yet the last level alone stands for 2^23 empty arrays.
    for (uint32_t r = 0; r < refs; ++r) put(out, i + 1, 4);
  }
  // The offset table starts right after the last object. Its position has to be taken before the
  // offsets are appended, because the trailer needs it.
  const uint64_t table = out.size();
  for (uint64_t offset : offsets) put(out, offset, 4);
  // The trailer must be exactly 32 bytes, as a reader finds it by counting back from the end: 6
  // zero bytes, two one-byte sizes and three 8-byte numbers, 6 + 2 + 24. The sizes must match the
  // 4 bytes used for references and offsets above; 4 bytes leave room for 100000 objects, where 2
  // would not.
  out += std::string(6, '\0');
  out += '\x04';  // offset size
  out += '\x04';  // reference size
  put(out, levels, 8);
  put(out, 0, 8);  // the top object
  put(out, table, 8);
  return out;
}

std::string repeated(std::string_view text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Gives each test a client runtime and a receiver on loopback. The client's work advances while
// the main loop runs, so a test acts, then waits with runUntil or runFor, then checks. A start
// replaces the session, so tests fetch it through session() each time and copy out whatever they
// want to compare later, such as the identifier or the timer.
class AirplayTest : public DeviceTest {
 protected:
  void SetUp() override {
    // A fatal failure inside the base set-up returns from that function alone. The macro makes
    // this one return too, so that no client is built on a half-prepared environment.
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    resetSession();
    receiver_ = std::make_unique<FakeReceiver>();
  }

  void TearDown() override {
    airplay_.reset();
    // The receiver's end fails whatever is still in flight; let those
    // completions run now rather than in the next test.
    receiver_.reset();
    // The result is not checked: if transfers are still active after 5 s, tear-down goes on.
    // settle() then also drains the main operation queue before the base class tears down what the
    // loop relies on.
    runUntil([] { return platform::CurlMulti::forMainLoop().activeTransfers() == 0; }, 5s);
    settle();
    DeviceTest::TearDown();
  }

  // A client of its own, with what start-up gives the service's (on the
  // timings the test set; ticks come from the test unless it says
  // otherwise).
  void resetSession() {
    // The first call finds no runtime and sets the poll interval to one hour, so the timer stays
    // quiet and tests call infoRequest() themselves. Later calls carry over whatever retime() set,
    // which a test looping over cases must allow for. The timings are copied here because they
    // belong to the runtime about to be destroyed.
    const airplay::AirplayTimings timings = airplay_ ? client().timings() : airplay::AirplayTimings{.pollInterval = 1h};
    // Destroys the old runtime before the new one is built. The assignment below would otherwise
    // construct the second while the first was still alive.
    airplay_.reset();
    airplay_ = std::make_unique<AirplayRuntime>(timings);
    // Both values are visible in tests: a session whose "/play" reply is still pending reports 2
    // rather than 1 because the paused flag starts true, and the first poll has to replace
    // "/scrub".
    client().setPrevInfoRequest("/scrub");
    session().setPaused(true);
  }
  airplay::AirplayClient& client() const { return airplay_->client(); }
  // The current session: a start replaces it.
  airplay::AirplaySession& session() const { return airplay_->session(); }
  template <class Fn>
  void retime(Fn change) const {
    airplay_->retime(change);
  }

  // Runs the loop until no request is in flight and nothing is queued.
  static void settle() {
    // One round is not enough, because handling a reply can queue an operation or start another
    // request, as an empty poll reply leads to "/stop". The 10 ms between rounds lets such
    // follow-up work show itself before the next check.
    for (int i = 0; i < 3; ++i) {
      runUntil([] {
        return platform::CurlMulti::forMainLoop().activeTransfers() == 0 &&
               platform::OperationQueue::mainQueue().operations().empty();
      });
      runFor(10ms);
    }
  }

  void start(const std::string& deviceIP, const std::string& video = kVideo) {
    // The dictionary lives for the duration of this call. The connection and the "/play" exchange
    // happen later, as the loop runs, so callers wait for a sign of progress after start()
    // returns.
    PlistDict payload{{"deviceIP", deviceIP}, {"videoURL", video}};
    client().startAirplayFromDictionary(&payload);
  }

  // Starts a session on the receiver and waits until it plays.
  void startPlaying() {
    start(receiver_->address());
    // A valid poll timer is the sign that the "/play" reply was read and accepted; a refused reply
    // creates none. A failed assertion leaves only this helper, so callers that must not go on
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(runUntil([&] { return session().infoTimer() && session().infoTimer()->isValid(); }));
    ASSERT_TRUE(runUntil([&] { return session().mainSocket()->isConnected(); }));
  }

  // Asks the client for its report and returns 0 when nothing plays or the connection is gone, 1
  // when playing and 2 when paused. A missing reply or a value that is not an integer gives -1,
  // which matches none of these.
  int64_t state() {
    auto reply = client().airplayState();
    EXPECT_TRUE(reply.has_value());
    if (!reply) return -1;
    EXPECT_EQ(reply->size(), 1u) << "the reply holds playbackState alone";
    auto value = platform::integerValue(platform::valueForKey(&*reply, "playbackState"));
    return value.value_or(-1);
  }

  // Both are null until SetUp. Tests that loop over cases replace receiver_ as well as the
  // session, so that request counts start at zero and the session's connection is number 1 again.
  std::unique_ptr<AirplayRuntime> airplay_;
  std::unique_ptr<FakeReceiver> receiver_;
};

// ---- session state and the "/play" request ------------------------------

TEST_F(AirplayTest, NoSessionBeforeAnyStart) {
  EXPECT_FALSE(session().mainSocket());
  EXPECT_FALSE(session().airplaying());
  EXPECT_TRUE(session().paused());
  EXPECT_EQ(state(), 0);
  // There is no socket yet, so this call and the next must do nothing. The toggle must not even
  // flip the flag: it starts true and is still true at the end.
  session().writeOK();  // nothing to write on
  session().togglePaused();
  // Leaves time for a connection made by mistake to reach the receiver before the count is
  // checked.
  runFor(30ms);
  EXPECT_EQ(receiver_->connectionCount(), 0);
  EXPECT_TRUE(session().paused());
}

TEST_F(AirplayTest, StartRecordsTheSessionAndWritesThePlayRequest) {
  start(receiver_->address());
  ASSERT_TRUE(runUntil([&] { return receiver_->requestCount("/play") == 1; }));
  const auto play = receiver_->requestsTo("/play")[0];

  EXPECT_TRUE(std::regex_match(*session().sessionID(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << *session().sessionID();
  EXPECT_EQ(session().deviceIP(), receiver_->address());
  ASSERT_TRUE(session().baseUrl());
  EXPECT_EQ(session().baseUrl()->text(), "http://" + receiver_->address());

  // Compares the text up to the first line break, so the method, target and version must match
  // exactly.
  EXPECT_EQ(play.raw.substr(0, play.raw.find("\r\n")), "POST /play HTTP/1.1");
  using Field = std::pair<std::string, std::string>;
  // Comparing the whole list fixes the order of the headers as well as their values, and an extra
  // header fails too. The expected length is computed from the body that arrived, so it also shows
  // that the two agree.
  EXPECT_EQ(play.headers, (std::vector<Field>{{"User-Agent", "MediaControl/1.0"},
                                              {"Content-Length", std::to_string(play.body.size())},
                                              {"Content-Type", "application/x-apple-binary-plist"},
                                              {"X-Apple-Session-ID", *session().sessionID()},
                                              {"Host", receiver_->address()}}));
  EXPECT_EQ(FakeReceiver::violation(play), std::nullopt);
  EXPECT_EQ(play.body.substr(0, 8), "bplist00");
  auto body = platform::parsePlist(play.body);
  ASSERT_TRUE(body && body->asDict());
  EXPECT_EQ(body->asDict()->size(), 2u);
  EXPECT_EQ(*platform::stringForKey(body->asDict(), "Content-Location"), kVideo);
  const PlistValue* start = platform::valueForKey(body->asDict(), "Start-Position");
  ASSERT_TRUE(start && start->asReal());
  // The parsed value is 0.0 whether the real was written in 4 or 8 bytes, so this comparison
  // cannot tell the width. The byte search that follows does, and gives its string an explicit
  // length because it contains NULs.
  EXPECT_EQ(start->asReal()->value, 0.0);
  // A single-precision real: marker 0x22 and four zero bytes.
  EXPECT_NE(play.body.find(std::string("\x22\0\0\0\0", 5)), std::string::npos);
  // The session keeps the exact bytes it wrote. Other tests compare this field to show that a
  // refused start or a stop leaves it untouched.
  EXPECT_EQ(std::string(session().data().begin(), session().data().end()), play.raw);

  ASSERT_TRUE(runUntil([&] { return session().infoTimer() != nullptr; }));
  EXPECT_TRUE(session().airplaying());
  EXPECT_FALSE(session().paused());
  EXPECT_TRUE(session().infoTimer()->isValid());
  EXPECT_TRUE(session().infoTimer()->repeats());
  EXPECT_EQ(state(), 1);
  // Positions are compared instead of mere presence because the order matters: the request first,
  // later the raw reply, and the line naming what was read directly after it.
  const int playLine = log_.indexOf("/play");
  const int readLine = log_.indexOf("socket read data:\r\nHTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n");
  ASSERT_GE(playLine, 0);
  ASSERT_GT(readLine, playLine);
  EXPECT_EQ(log_.indexOf("read data for /play reply"), readLine + 1);
}

TEST_F(AirplayTest, ThePollTimerRunsEveryThreeSeconds) {
  // The fixture's interval is one hour, so the default is put back to check the client's own
  // value. Only the timer's interval is examined; the test does not wait three seconds.
  retime([](airplay::AirplayTimings& t) { t.pollInterval = airplay::AirplayTimings{}.pollInterval; });
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  EXPECT_EQ(session().infoTimer()->interval(), std::chrono::seconds(3));
  EXPECT_TRUE(session().infoTimer()->repeats());
}

TEST_F(AirplayTest, OnlyAnHttp11OkReplyMakesTheSessionPlay) {
  struct Case {
    const char* name;
    Reply reply;
    bool plays;
  };
  // A reply counts once its header is complete, with or without Content-Length. The case in pieces
  // is cut inside the status line, inside a header value and between the last two bytes of the
  // blank line, so the end of the header has to be looked for in everything received so far, not
  // in one read.
  const std::vector<Case> cases = {
      {"further header lines", Reply::raw("HTTP/1.1 200 OK\r\nServer: test\r\nX-Extra: 1\r\n\r\n"), true},
      {"header in pieces",
       Reply::raw("HTTP/1.1 2").then(30ms, "00 OK\r\nServer: t").then(30ms, "est\r\n\r").then(30ms, "\n"), true},
      {"invalid UTF-8 after the status", Reply::raw("HTTP/1.1 200 OK\r\nX-Bytes: \xff\xfe\xc0\r\n\r\n"), true},
      {"HTTP/1.0", Reply::raw("HTTP/1.0 200 OK\r\n\r\n"), false},
      {"404", Reply::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), false},
      {"not HTTP", Reply::raw("I am not a receiver\r\n\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client has the paused flag set and no timer, so the checks below see what this case's
    // reply did and not what an earlier one left.
    resetSession();
    log_.clear();
    // The reply is copied into the handler because the receiver keeps the last handler until
    // TearDown, when this function's table no longer exists.
    receiver_->setHandler([reply = c.reply](const FakeReceiver::Request& r) {
      return r.target == "/play" ? reply : FakeReceiver::defaultReply(r);
    });
    start(receiver_->address());
    ASSERT_TRUE(runUntil([&] { return log_.contains("read data for /play reply"); }));
    EXPECT_EQ(log_.count("read data for /play reply"), 1u);
    EXPECT_TRUE(session().airplaying()) << "the written request alone sets it";
    // The flag was true before the start, and only an accepted reply clears it. A refused reply
    // therefore leaves a session that is marked as playing but has no timer and reports 2.
    EXPECT_EQ(session().paused(), !c.plays);
    EXPECT_EQ(session().infoTimer() != nullptr, c.plays);
    EXPECT_EQ(state(), c.plays ? 1 : 2);
    const int read = log_.indexOfPrefix("socket read data:\r\n");
    ASSERT_GE(read, 0);
    const std::string line = log_.lines()[static_cast<size_t>(read)];
    // The reply's own line breaks are escaped; the entry's are not.
    EXPECT_EQ(line.substr(line.size() - 8), "\\r\\n\\r\\n");
  }
  // The log is cleared at the start of each case, so this reads what the last one left. The "not
  // HTTP" case must stay last in the table.
  EXPECT_TRUE(log_.contains("socket read data:\r\nI am not a receiver\\r\\n\\r\\n"));
}

TEST_F(AirplayTest, InvalidUtf8InTheReplyIsLoggedWithReplacementCharacters) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // "b" is one. The expected text is split for the same reason after the three bytes of U+FFFD.
  receiver_->setHandler([](const FakeReceiver::Request& r) {
    return r.target == "/play" ? Reply::raw(
                                     "HTTP/1.1 200 OK\r\nX: a\xff"
                                     "b\r\n\r\n")
                               : FakeReceiver::defaultReply(r);
  });
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  EXPECT_TRUE(
      log_.contains("socket read data:\r\nHTTP/1.1 200 OK\\r\\nX: a\xEF\xBF\xBD"
                    "b\\r\\n\\r\\n"));
}

TEST_F(AirplayTest, HostAndPortComeFromTheAddressText) {
  struct Case {
    const char* deviceIP;
    const char* host;
    uint16_t port;
  };
  // Ports keep their low 16 bits: 72536 - 65536 = 7000, and -1 becomes 65535. For "[::1]" the
  // plain rule cuts at the first and last colon, which leaves "[" as the host and "1]" as the port
  // text, hence 1. Empty brackets also fall back to the plain rule, so "[]" stays as written.
  const Case cases[] = {
      {"127.0.0.2:7000", "127.0.0.2", 7000},
      {"127.0.0.2:x:7000", "127.0.0.2", 7000},   // host before the first colon, port after the last
      {"127.0.0.2:7000abc", "127.0.0.2", 7000},  // digits up to the first other character
      {"127.0.0.2: +7000", "127.0.0.2", 7000},   // white space and a sign
      {"127.0.0.2:72536", "127.0.0.2", 7000},    // modulo 65536
      {"127.0.0.2:-1", "127.0.0.2", 65535},
      {"127.0.0.2:99999999999999999999", "127.0.0.2", 65535},
      {"127.0.0.2:", "127.0.0.2", 0},
      {"127.0.0.2:port", "127.0.0.2", 0},
      {":7000", "", 7000},
      {"receiver", "receiver", 0},  // no colon: the whole text
      {"[::1]:7000", "::1", 7000},  // IPv6 in brackets: the address inside them
      {"[fe80::1]:7000", "fe80::1", 7000},
      {"[::1]:7000abc", "::1", 7000},
      {"[::1]:x:7000", "::1", 7000},  // the port still after the last colon
      {"[::1]", "[", 1},              // no ":port" after the bracket: the plain rule
      {"[::1]x:7000", "[", 7000},
      {"[]:7000", "[]", 7000},
      {"x[::1]:7000", "x[", 7000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deviceIP);
    const auto address = airplay::receiverAddressFromDeviceIP(c.deviceIP);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST_F(AirplayTest, AReceiverOnAnIPv6AddressIsPlayedAndPolled) {
  std::unique_ptr<FakeReceiver> receiver;
  // The constructor throws when it cannot listen on the IPv6 loopback, for instance on a machine
  // without IPv6, and the test is then skipped instead of failing. The fixture's receiver is
  // replaced only once the new one exists.
  try {
    receiver = std::make_unique<FakeReceiver>("::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  receiver_ = std::move(receiver);
  // The brackets separate the colons of the address from the one before the port.
  const std::string deviceIP = "[::1]:" + std::to_string(receiver_->port());
  ASSERT_EQ(receiver_->address(), deviceIP);
  startPlaying();
  EXPECT_EQ(session().baseUrl()->text(), "http://" + deviceIP);
  EXPECT_EQ(receiver_->requestCount("/play"), 1u);
  // The poll goes through the HTTP client to the same address.
  session().infoRequest();
  ASSERT_TRUE(runUntil([&] { return receiver_->requestCount("/playback-info") == 1; }));
  // Connection 1 is the one that carried "/play". The tick's "ok" goes there, while the
  // "/playback-info" request arrives separately through the HTTP client.
  EXPECT_EQ(receiver_->stream(1), "ok");
}

TEST_F(AirplayTest, UrlsOfTheSession) {
  auto base = platform::Url::parse("http://127.0.0.2:7000");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->host, "127.0.0.2");
  EXPECT_EQ(base->port(), 7000);
  EXPECT_EQ(base->path, "");
  EXPECT_EQ(base->appendingPathComponent("play").text(), "http://127.0.0.2:7000/play");
  EXPECT_EQ(base->appendingPathComponent("play").requestTarget(), "/play");
  EXPECT_EQ(base->resolvingReference("/rate?value=0.00000")->text(), "http://127.0.0.2:7000/rate?value=0.00000");
  // The query belongs to the request target, so the receiver sees it. Handlers and counts in these
  // tests therefore match the full "/getProperty?playbackErrorLog".
  EXPECT_EQ(base->resolvingReference("/getProperty?playbackErrorLog")->requestTarget(),
            "/getProperty?playbackErrorLog");
  // A base path that ends in a slash does not lead to a doubled one.
  EXPECT_EQ(platform::Url::parse("http://127.0.0.2:7000/a/")->appendingPathComponent("play").path, "/a/play");
  // A reference that begins with two slashes names another host, so resolving it could send a
  // session's request elsewhere; it yields nothing.
  EXPECT_FALSE(base->resolvingReference("//elsewhere/stop"));
  EXPECT_FALSE(base->resolvingReference("/sto p"));
  for (const char* bad : {"http://127.0.0.2 :7000", "http://127.0.0.2:7000\r\nX: y", "http://h\xc3\xa9",
                          "127.0.0.2:7000", "http://%zz", "http://[::1"}) {
    EXPECT_FALSE(platform::Url::parse(bad)) << bad;
  }
  // Parentheses are legal in a host name under the URL syntax, so this text parses although it
  // names no real host.
  EXPECT_TRUE(platform::Url::parse("http://(null)"));
  EXPECT_EQ(platform::Url::parse("http://[::1]:7000")->port(), 7000);
  // The URL itself parses, but a port above 65535 gives no port. It does not wrap to 7000 as it
  // does in receiverAddressFromDeviceIP.
  EXPECT_FALSE(platform::Url::parse("http://127.0.0.2:72536")->port());
}

TEST_F(AirplayTest, AStartWithoutVideoUrlIsRefusedAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  const auto sessionID = session().sessionID();
  log_.clear();
  // The address differs from the current one, so a start that recorded it before noticing the
  // missing video would show up in deviceIP() below.
  PlistDict payload{{"deviceIP", "127.0.0.1:1"}};
  client().startAirplayFromDictionary(&payload);
  EXPECT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(session().sessionID(), sessionID);
  EXPECT_EQ(session().deviceIP(), receiver_->address());
  // A wrong connection attempt would need the loop to run before it was visible, so some time
  // passes before the state and the count of one connection are checked.
  runFor(50ms);
  EXPECT_EQ(state(), 1);
  EXPECT_EQ(receiver_->connectionCount(), 1);
}

// A start whose address the requests cannot reach is refused before it
// changes anything: the playing session keeps its identifier, address and
// connection, and can still be stopped.
TEST_F(AirplayTest, AStartWithAnAddressThatFormsNoUsableUrlIsRefused) {
  const std::string port = std::to_string(receiver_->port());
  struct Case {
    const char* name;
    std::optional<PlistValue> deviceIP;  // none: the key is missing
  };
  const std::vector<Case> cases = {
      {"trailing text after the port", PlistValue("127.0.0.1:" + port + "abc")},
      {"a word between host and port", PlistValue("127.0.0.1:foo:" + port)},
      {"a port above 65535", PlistValue("127.0.0.1:" + std::to_string(receiver_->port() + 65536))},
      {"port 0", PlistValue("127.0.0.1:0")},
      {"no port", PlistValue("127.0.0.1")},
      {"an empty port", PlistValue("127.0.0.1:")},
      {"no host", PlistValue(":" + port)},
      {"white space", PlistValue("127.0.0.1 :" + port)},
      {"a path", PlistValue("127.0.0.1:" + port + "/x")},
      {"a user name", PlistValue("me@127.0.0.1:" + port)},
      {"an open bracket", PlistValue("[::1:" + port)},
      {"empty brackets", PlistValue("[]:" + port)},
      {"not a string", PlistValue(int64_t{7000})},
      {"missing", std::nullopt},
  };
  startPlaying();
  const auto sessionID = session().sessionID();
  const auto base = session().baseUrl();
  const auto data = session().data();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    PlistDict payload{{"videoURL", kVideo}};
    // With no value the key is left out altogether, which is the "missing" case; the number 7000
    // covers a key that is present with the wrong type.
    if (c.deviceIP) payload.set("deviceIP", *c.deviceIP);
    client().startAirplayFromDictionary(&payload);
    ASSERT_EQ(log_.lines().size(), 1u);
    // rfind with position 0 matches at the start only, so this is a prefix test. The rest of the
    // line differs from case to case.
    EXPECT_EQ(log_.lines()[0].rfind("startAirplay ", 0), 0u) << log_.lines()[0];
    EXPECT_EQ(session().sessionID(), sessionID);
    EXPECT_EQ(session().deviceIP(), receiver_->address());
    EXPECT_EQ(session().baseUrl(), base);
    EXPECT_EQ(session().data(), data);
    EXPECT_EQ(state(), 1);
  }
  runFor(50ms);
  EXPECT_EQ(receiver_->connectionCount(), 1);
  // Stopping shows that the session survived all the refusals: the request still reaches the first
  // receiver and carries the original identifier.
  session().stopPlayback();
  ASSERT_TRUE(runUntil([&] { return state() == 0 && receiver_->requestCount("/stop") == 1; }));
  EXPECT_EQ(receiver_->requestsTo("/stop")[0].header("X-Apple-Session-ID"), sessionID);
}

TEST_F(AirplayTest, UsableReceiverAddresses) {
  for (const char* good :
       {"127.0.0.1:7000", "receiver.local:7000", "[::1]:7000", "[fe80::1]:1", "127.0.0.2:65535", "127.0.0.1:07000"}) {
    // Declared inside the loop so that each address starts with an empty reason. The second loop
    // relies on this when it requires a refusal to fill it in.
    std::string reason;
    EXPECT_TRUE(airplay::isUsableReceiverAddress(good, &reason)) << good << ": " << reason;
  }
  // These rules are stricter than the splitting in receiverAddressFromDeviceIP, which reads 7000
  // from both "7000abc" and a signed port. An IPv6 address without brackets is refused as well,
  // since "::1:7000" could be read entirely as an address.
  for (const char* bad :
       {"127.0.0.1:7000abc", "127.0.0.1:foo:7000", "127.0.0.1:72536", "127.0.0.1:-1", "127.0.0.1:+7000", "[::1]x:7000",
        "x[::1]:7000", "[::1]", "[::1]:", "::1:7000", "127.0.0.1:7000?x", "127.0.0.1:7000#x", "", "h\xc3\xa9:7000",
        // found by fuzzing: curl decodes an escape in the host, the connection does not
        "reidver.lo%cal:699", "%31%32%37.0.0.1:7000"}) {
    std::string reason;
    EXPECT_FALSE(airplay::isUsableReceiverAddress(bad, &reason)) << bad;
    EXPECT_FALSE(reason.empty()) << bad;
  }
}

// ---- the poll -------------------------------------------------------------

// Every tick asks for the rate: a pause made on the receiver shows at the
// next one.
TEST_F(AirplayTest, EachTickWritesOkThenAsksForPlaybackInfo) {
  receiver_->setHandler([](const FakeReceiver::Request& r) {
    if (r.target == "/playback-info")
      return Reply::http(200, "OK", xmlPlist(PlistDict{{"position", 1.0}, {"rate", 1.0}}));
    return FakeReceiver::defaultReply(r);
  });
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  // Drops only "/play" and keeps everything else, so an unexpected request such as "/scrub" would
  // break the count instead of going unnoticed.
  auto polls = [&] {
    std::vector<FakeReceiver::Request> out;
    for (const auto& r : receiver_->requests())
      if (r.target != "/play") out.push_back(r);
    return out;
  };
  // Four equal targets show that the poll does not alternate, even though the previous request is
  // "/scrub" when the client starts.
  const std::vector<std::string> expected = {"/playback-info", "/playback-info", "/playback-info", "/playback-info"};
  for (size_t tick = 0; tick < expected.size(); ++tick) {
    session().infoRequest();
    EXPECT_EQ(client().prevInfoRequest(), expected[tick]) << "updated before the request is sent";
    // The "ok" and the request travel on different connections and may arrive in either order, so
    // both are awaited. Each tick adds two bytes: after the second one the stream holds 4.
    ASSERT_TRUE(runUntil([&] { return polls().size() == tick + 1 && receiver_->stream(1).size() == 2 * (tick + 1); }));
    const auto request = polls()[tick];
    EXPECT_EQ(request.target, expected[tick]);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), "MediaControl/1.0");
    EXPECT_EQ(request.header("X-Apple-Session-ID"), session().sessionID());
    // This tick's "ok" may still be on its way when the receiver reads the request, so only the
    // bytes of earlier ticks are certain. At tick index 3 that is at least 6.
    EXPECT_GE(request.streamBytesOnPlayConnection, 2 * tick);
    settle();
  }
  EXPECT_EQ(receiver_->stream(1), "okokokok");

  // Without a live session a tick writes "ok" and asks nothing.
  session().setAirplaying(false);
  session().infoRequest();
  ASSERT_TRUE(runUntil([&] { return receiver_->stream(1).size() == 10; }));
  settle();
  EXPECT_EQ(polls().size(), expected.size());
}

TEST_F(AirplayTest, TheTimerDrivesThePoll) {
  retime([](airplay::AirplayTimings& t) { t.pollInterval = 40ms; });
  receiver_->setHandler([](const FakeReceiver::Request& r) {
    if (r.target == "/playback-info")
      return Reply::http(200, "OK", xmlPlist(PlistDict{{"position", 4.0}, {"rate", 1.0}}));
    return FakeReceiver::defaultReply(r);
  });
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  // Four requests are "/play" and three polls, so the timer must have repeated. The loop below
  // starts at index 1 to pass over "/play".
  ASSERT_TRUE(runUntil([&] { return receiver_->requests().size() >= 4; }));
  const auto requests = receiver_->requests();
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].target, "/playback-info");
}

TEST_F(AirplayTest, PlaybackInfoRepliesAndWhatTheyDo) {
  // Built with the same error type and identifier, so the expected line follows whatever format
  // description() has.
  const std::string notReady =
      "Error: " + platform::Error{hostapi::mainBundleIdentifier(), 100,
                                  "Target AirPlay server not ready.  Check if it is on and idle."}
                      .description();
  struct Case {
    const char* name;
    Reply reply;
    bool pausedBefore;
    bool stops;           // "/stop" sent and the session reset
    bool asksErrorLog;    // "/getProperty?playbackErrorLog" sent
    std::string logLine;  // "" for none to look for
    double position;      // afterwards
    bool paused;          // afterwards
  };
  const std::string parseError = "Error parsing /playback-info response: ";
  const std::string tooMuch = "the binary property list is malformed, nests too deeply or holds too many objects";
  // The nesting cases must stay below the 8 MiB body limit, or they would fail for their size and
  // not for their depth. The XML one is about 300000 * (7 + 8) = 4.5 MB and the binary one about
  // 0.9 MB.
  const std::vector<Case> cases = {
      // name, reply, paused before, stops, asks for the error log, log line, position, paused after
      {"failed request", Reply::drop(), true, true, false, parseError + "there is no response body", 0, false},
      {"body over 8 MiB", Reply::http(200, "OK", std::string(9 * 1024 * 1024, '<')), true, true, false,
       parseError + "there is no response body", 0, false},
      {"empty body", Reply::http(200, "OK"), true, true, false, "", 0, false},
      {"not a property list", Reply::http(200, "OK", "position: 3"), true, true, false, "", 0, false},
      {"not a dictionary", Reply::http(200, "OK", xmlPlist(platform::PlistArray{PlistValue(1)})), true, true, false,
       parseError + "the property list is not a dictionary", 0, false},
      // The reader would overflow the stack on the first two and spend
      // seconds and hundreds of megabytes on the third.
      {"binary nesting 100000 deep", Reply::http(200, "OK", chainedArraysBinaryPlist(100000, 1)), true, true, false,
       parseError + tooMuch, 0, false},
      {"XML nesting 300000 deep",
       Reply::http(200, "OK",
                   "<plist version=\"1.0\">" + repeated("<array>", 300000) + repeated("</array>", 300000) + "</plist>"),
       true, true, false, parseError + "the property list nests too deeply", 0, false},
      {"binary expanding to 2^24 objects", Reply::http(200, "OK", chainedArraysBinaryPlist(24, 2)), true, true, false,
       parseError + tooMuch, 0, false},
      // A NUL inside a string (here in the entity form) aborted the process.
      {"NUL in a string", Reply::http(200, "OK", std::string("<string>\0&amp;</string>\n", 24)), true, true, false,
       parseError + "The data couldn't be read because it isn't in the correct format.", 0, false},
      {"empty dictionary", Reply::http(200, "OK", xmlPlist(PlistDict{})), true, true, true, "", 0, false},
      {"not ready", Reply::http(200, "OK", xmlPlist(PlistDict{{"readyToPlay", false}, {"position", 3.0}})), true, false,
       false, notReady, 0, false},
      {"playing", Reply::http(200, "OK", xmlPlist(PlistDict{{"position", 12.5}, {"rate", 1.0}})), true, false, false,
       "", 12.5, false},
      {"ready and playing, binary",
       Reply::http(200, "OK", binaryPlist(PlistDict{{"readyToPlay", true}, {"position", 12.5}, {"rate", 1.0}})), true,
       false, false, "", 12.5, false},
      {"rate 0", Reply::http(200, "OK", xmlPlist(PlistDict{{"position", 12.5}, {"rate", 0.0}})), false, false, false,
       "", 12.5, true},
      {"rate missing", Reply::http(200, "OK", xmlPlist(PlistDict{{"position", 12.5}})), false, false, false, "", 12.5,
       true},
      {"rate 0.5", Reply::http(200, "OK", xmlPlist(PlistDict{{"position", 12.5}, {"rate", 0.5}})), true, false, false,
       "", 12.5, false},
      {"integer position", Reply::http(200, "OK", xmlPlist(PlistDict{{"position", 12}, {"rate", 1}})), true, false,
       false, "", 12, false},
      {"position as a string", Reply::http(200, "OK", xmlPlist(PlistDict{{"position", "12.5"}, {"rate", 1.0}})), true,
       false, true, "", 0, true},
      {"other keys only", Reply::http(200, "OK", xmlPlist(PlistDict{{"duration", 100.0}})), true, false, true, "", 0,
       true},
  };
  // Each reply here is the first of its session, which would still be
  // loading: with no time for loading, "readyToPlay" false means not ready
  // at once.
  retime([](airplay::AirplayTimings& t) { t.loadingLimit = 0s; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_ = std::make_unique<FakeReceiver>();
    receiver_->setHandler([reply = c.reply](const FakeReceiver::Request& r) {
      if (r.target == "/playback-info") return reply;
      if (r.target.rfind("/getProperty", 0) == 0) return Reply::http(200, "OK", xmlPlist(PlistDict{{"log", "x"}}));
      return FakeReceiver::defaultReply(r);
    });
    resetSession();
    ASSERT_NO_FATAL_FAILURE(startPlaying());
    // Cases that play start paused, and those with rate 0 or no rate start unpaused. The flag
    // checked afterwards has then really been changed by the reply.
    session().setPaused(c.pausedBefore);
    log_.clear();
    session().infoRequest();
    ASSERT_TRUE(runUntil([&] { return receiver_->requestCount("/playback-info") == 1; }));
    settle();

    EXPECT_EQ(receiver_->requestCount("/stop"), c.stops ? 1u : 0u);
    EXPECT_EQ(log_.contains("stop playback"), c.stops);
    EXPECT_EQ(receiver_->requestCount("/getProperty?playbackErrorLog"), c.asksErrorLog ? 1u : 0u);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log_.contains(c.logLine)) << c.logLine;
    }
    // A stop has two causes here. An unreadable reply logs a parse error, even in the cases that
    // name no log line; an empty dictionary was read correctly, so it asks for the error log and
    // must not log a parse error.
    const bool parseFailure = c.stops && !c.asksErrorLog;
    EXPECT_EQ(log_.indexOfPrefix(parseError) >= 0, parseFailure);
    EXPECT_EQ(session().playbackPosition(), c.position);
    EXPECT_EQ(session().paused(), c.paused);
    // A receiver that is not ready ends the session too, by another route: the flag is cleared and
    // the timer stopped, but no "/stop" is sent.
    const bool ends = c.stops || c.logLine == notReady;
    EXPECT_EQ(session().airplaying(), !ends);
    EXPECT_EQ(session().infoTimer()->isValid(), !ends);
    // A stop closes the connection; a receiver that was not ready keeps it.
    EXPECT_EQ(session().mainSocket()->isDisconnected(), c.stops);
    EXPECT_EQ(state(), ends ? 0 : (c.paused ? 2 : 1));
  }
}

TEST_F(AirplayTest, LateRepliesAfterTheSessionEnded) {
  // The handler takes the finished bytes of an ordinary reply and sends them after 200 ms of
  // silence, which leaves time to end the session while both polls are open.
  receiver_->setHandler([](const FakeReceiver::Request& r) {
    if (r.target == "/playback-info")
      return Reply::silent().then(
          200ms, Reply::http(200, "OK", xmlPlist(PlistDict{{"position", 12.5}, {"rate", 0.0}})).steps[0].bytes);
    return FakeReceiver::defaultReply(r);
  });
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  session().infoRequest();
  session().infoRequest();  // no tick waits for the one before
  ASSERT_TRUE(runUntil([&] { return receiver_->requestCount("/playback-info") == 2; }));
  // Ends the session directly, without "/stop". In a live session the late replies would set the
  // position to 12.5 and, with rate 0, the paused flag; the checks below look for exactly those
  // changes.
  session().stoppedWithError(nullptr);
  settle();
  // Both replies came after the end: neither counts.
  EXPECT_EQ(session().playbackPosition(), 0);
  EXPECT_FALSE(session().paused());
  EXPECT_EQ(receiver_->requestCount("/stop"), 0u);
}

TEST_F(AirplayTest, ScrubRepliesGiveThePosition) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::optional<double> position;
  };
  // The marker is "position: " with its space, and it may stand anywhere in the text. A marker
  // without a number gives 0, but no marker gives no value, so a caller can tell the two apart. In
  // "x position:   1.5e1" the extra spaces are skipped and the exponent is read, giving 15.
  const std::vector<Case> cases = {
      {"marker after other text", "duration: 120.0\nposition: 14.5\n", 14.5},
      {"no line break", "position: 14.5", 14.5},
      {"white space and exponent", "x position:   1.5e1\r\n", 15},
      {"no number", "position: none\n", 0},
      {"no marker", "duration: 120.0\nposition:14.5\n", std::nullopt},
      {"failed request", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<uint8_t>> bytes;
    if (c.body) bytes.emplace(c.body->begin(), c.body->end());
    // A null pointer stands for a request that returned no body; an empty optional is the expected
    // answer to it.
    EXPECT_EQ(airplay::readScrubReply(bytes ? &*bytes : nullptr), c.position);
  }
}

TEST_F(AirplayTest, DictionaryValueReadsAPropertyListOutOfText) {
  auto dict = airplay::dictionaryValue(xmlPlist(PlistDict{{"rate", 1.0}}));
  ASSERT_TRUE(dict && dict->asDict());
  EXPECT_EQ(*dict->asDict(), (PlistDict{{"rate", 1.0}}));
  // Empty, unfinished and undecodable text all give no value. Nothing is logged either, as the
  // last check shows, so reporting is left to the caller.
  for (const char* text : {"", "position: 1", "<plist><dict><key>a</key>", "\xff\xfe"}) {
    EXPECT_FALSE(airplay::dictionaryValue(text)) << text;
  }
  EXPECT_TRUE(log_.lines().empty());
}

// ---- pause, resume, stop -----------------------------------------------

TEST_F(AirplayTest, PauseAndResumeTellTheReceiverTheRate) {
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  session().togglePaused();
  EXPECT_TRUE(session().paused()) << "flipped before the receiver is asked";
  EXPECT_EQ(state(), 2);
  ASSERT_TRUE(runUntil([&] { return receiver_->requestCount("/rate?value=0.00000") == 1; }));
  const auto pause = receiver_->requestsTo("/rate?value=0.00000")[0];
  EXPECT_EQ(pause.method, "POST");
  EXPECT_EQ(pause.header("User-Agent"), "MediaControl/1.0");
  EXPECT_EQ(pause.header("X-Apple-Session-ID"), session().sessionID());

  session().togglePaused();
  EXPECT_FALSE(session().paused());
  EXPECT_EQ(state(), 1);
  ASSERT_TRUE(runUntil([&] { return receiver_->requestCount("/rate?value=1.00000") == 1; }));
  EXPECT_EQ(receiver_->requestsTo("/rate?value=1.00000")[0].method, "POST");

  // A failed "/rate" is ignored and the flag stays as set.
  receiver_->setHandler([](const FakeReceiver::Request&) { return Reply::drop(); });
  session().togglePaused();
  settle();
  EXPECT_TRUE(session().paused());
  EXPECT_TRUE(session().airplaying());

  // Ending the session clears the paused flag, which was true. The toggle after it must neither
  // set it again nor send a "/rate" request.
  session().stoppedWithError(nullptr);
  const size_t requests = receiver_->requests().size();
  session().togglePaused();
  settle();
  EXPECT_FALSE(session().paused());
  EXPECT_EQ(receiver_->requests().size(), requests);
}

TEST_F(AirplayTest, StopWhilePlayingEndsTheSessionWhenStopCompletes) {
  // The 300 ms before the answer open a window in which the test can see that a stop changes
  // nothing until its request completes.
  receiver_->setHandler([](const FakeReceiver::Request& r) {
    if (r.target == "/stop") return Reply::silent().then(300ms, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    return FakeReceiver::defaultReply(r);
  });
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  // A value other than 0, so that the reset to 0 after the stop can be observed.
  session().setPlaybackPosition(20);
  const auto sessionID = session().sessionID();
  const auto data = session().data();
  // Holding the timer lets the test check that this same timer was stopped, and that the field
  // still refers to it.
  auto timer = session().infoTimer();

  session().stopPlayback();
  session().stopPlayback();  // twice before the first completes: two requests
  EXPECT_EQ(log_.count("stop playback"), 2u);
  ASSERT_TRUE(runUntil([&] { return receiver_->requestCount("/stop") == 2; }));
  // Until "/stop" completes nothing else changes.
  EXPECT_TRUE(session().airplaying());
  EXPECT_TRUE(timer->isValid());
  EXPECT_EQ(state(), 1);
  const auto stop = receiver_->requestsTo("/stop")[0];
  EXPECT_EQ(stop.method, "POST");
  EXPECT_EQ(stop.body, "");
  EXPECT_EQ(stop.header("Content-Length"), "0");
  EXPECT_EQ(stop.header("User-Agent"), "MediaControl/1.0");
  EXPECT_EQ(stop.header("X-Apple-Session-ID"), sessionID);

  ASSERT_TRUE(runUntil([&] { return !session().airplaying(); }));
  EXPECT_FALSE(session().paused());
  EXPECT_EQ(session().playbackPosition(), 0);
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(session().infoTimer(), timer) << "the field keeps the stopped timer";
  ASSERT_TRUE(runUntil([&] { return receiver_->closedByClient(1); }));
  EXPECT_TRUE(session().mainSocket()->isDisconnected());
  EXPECT_EQ(state(), 0);
  // A stop resets flags, position, timer and connection, but the identifier, address and written
  // request stay until the next start.
  EXPECT_EQ(session().sessionID(), sessionID);
  EXPECT_EQ(session().deviceIP(), receiver_->address());
  EXPECT_EQ(session().data(), data);
  settle();  // the second completion changes nothing more
  EXPECT_EQ(state(), 0);

  // A tick after the stop writes nothing on the closed connection.
  const std::string stream = receiver_->stream(1);
  session().writeOK();
  runFor(50ms);
  EXPECT_EQ(receiver_->stream(1), stream);
}

TEST_F(AirplayTest, StopWhileIdleOnlyLogs) {
  session().stopPlayback();
  runFor(50ms);
  // The whole log is compared, so any second line fails the test as well.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"stop playback"});
  EXPECT_EQ(receiver_->connectionCount(), 0);
}

TEST_F(AirplayTest, AStopThatFailsStillEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  // Set only after playing has begun, so that "/play" still got its normal answer.
  receiver_->setHandler([](const FakeReceiver::Request& r) {
    return r.target == "/stop" ? Reply::drop() : FakeReceiver::defaultReply(r);
  });
  session().stopPlayback();
  ASSERT_TRUE(runUntil([&] { return !session().airplaying(); }));
  // Awaited separately, since the cleared flag alone does not prove that the socket has closed.
  ASSERT_TRUE(runUntil([&] { return session().mainSocket()->isDisconnected(); }));
  EXPECT_FALSE(session().infoTimer()->isValid());
  EXPECT_EQ(state(), 0);
}

TEST_F(AirplayTest, GetPropertyAsksForALogAndWritesWhatCameBack) {
  const PlistDict errorLog{{"errors", platform::PlistArray{PlistValue("stall")}}};
  receiver_->setHandler([errorLog](const FakeReceiver::Request& r) {
    if (r.target == "/getProperty?playbackErrorLog") return Reply::http(200, "OK", binaryPlist(errorLog));
    if (r.target == "/getProperty?playbackAccessLog") return Reply::http(200, "OK", "not a list");
    return FakeReceiver::defaultReply(r);
  });
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  // Only 1 selects the access log; 0, 2 and 3 all ask for the error log, hence the counts of three
  // and one. Together with "/play" that makes the five requests awaited below.
  for (unsigned long which : {0ul, 1ul, 2ul, 3ul}) session().getPropertyRequest(which);
  ASSERT_TRUE(runUntil([&] { return receiver_->requests().size() == 5; }));
  settle();
  EXPECT_EQ(receiver_->requestCount("/getProperty?playbackErrorLog"), 3u);
  EXPECT_EQ(receiver_->requestCount("/getProperty?playbackAccessLog"), 1u);
  const auto request = receiver_->requestsTo("/getProperty?playbackAccessLog")[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("Content-Type"), "application/x-apple-binary-plist");
  EXPECT_EQ(request.header("User-Agent"), "MediaControl/1.0");
  EXPECT_EQ(request.header("X-Apple-Session-ID"), session().sessionID());
  EXPECT_EQ(log_.count("playbackErrorLog: " + platform::describe(errorLog)), 3u);
  // The answer "not a list" cannot be read as a property list and is written as "(null)". The
  // request has still succeeded as far as the session is concerned.
  EXPECT_EQ(log_.count("playbackAccessLog: (null)"), 1u);
}

// ---- the connection ---------------------------------------------------

TEST_F(AirplayTest, AReceiverThatDropsTheConnectionEndsTheReport) {
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  receiver_->dropConnection(1);
  // The report takes the connection into account as well as the flags, so it falls to 0 although
  // the session is still marked as playing.
  ASSERT_TRUE(runUntil([&] { return state() == 0; }));
  EXPECT_TRUE(session().airplaying()) << "no handler looks at the close";
}

TEST_F(AirplayTest, ASecondStartWhilePlayingReplacesTheSession) {
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  const auto firstSession = *session().sessionID();
  auto firstTimer = session().infoTimer();
  start(receiver_->address(), "http://127.0.0.1:52387/Media/Downloads/other.mp4");
  // Checked before the loop runs again: the identifier changes within the call to start(), not
  // when the connection is made.
  EXPECT_NE(*session().sessionID(), firstSession);
  ASSERT_TRUE(runUntil([&] { return receiver_->closedByClient(1); })) << "the replaced socket closes";
  ASSERT_TRUE(runUntil([&] { return receiver_->requestCount("/play") == 2; }));
  // The new request must come on a connection of its own; the first one belongs to the replaced
  // session and has been closed.
  const auto second = receiver_->requestsTo("/play")[1];
  EXPECT_EQ(second.connection, 2);
  EXPECT_EQ(second.header("X-Apple-Session-ID"), session().sessionID());
  // Between the two the service has no poll timer at all.
  ASSERT_TRUE(runUntil([&] { return session().infoTimer() && session().infoTimer() != firstTimer; }));
  EXPECT_FALSE(firstTimer->isValid()) << "the earlier poll timer is stopped";
  EXPECT_TRUE(session().infoTimer()->isValid());
  EXPECT_EQ(state(), 1);
}

// Replies of an earlier session that come after the next one has started
// belong to nobody: the current session keeps its timer, its connection and
// its flags, and nothing is sent to its receiver.
TEST_F(AirplayTest, ALateStopReplyOfAnEarlierSessionLeavesTheNextOneAlone) {
  receiver_->setHandler([](const FakeReceiver::Request& r) {
    if (r.target == "/stop") return Reply::silent().then(400ms, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    return FakeReceiver::defaultReply(r);
  });
  startPlaying();
  // The answer to this stop takes 400 ms, so the next session can start while the request is still
  // open.
  session().stopPlayback();
  ASSERT_TRUE(runUntil([&] { return receiver_->requestCount("/stop") == 1; }));

  FakeReceiver second;
  start(second.address());
  ASSERT_TRUE(runUntil([&] { return second.requestCount("/play") == 1; }));
  ASSERT_TRUE(runUntil([&] { return session().infoTimer() && session().infoTimer()->isValid(); }));
  // Everything the second start logged is removed, so any line found at the end comes from
  // handling the late answer.
  log_.clear();
  settle();  // the first receiver's "/stop" answer arrives and is handled

  EXPECT_TRUE(session().infoTimer()->isValid());
  EXPECT_FALSE(session().mainSocket()->isDisconnected());
  EXPECT_FALSE(second.closedByClient(1));
  EXPECT_TRUE(session().airplaying());
  EXPECT_EQ(state(), 1);
  // The message reads the first log line only when the check fails, and then there is at least
  // one.
  EXPECT_TRUE(log_.lines().empty()) << log_.lines()[0];
}

TEST_F(AirplayTest, ALatePlaybackInfoReplyOfAnEarlierSessionChangesNothing) {
  struct Case {
    const char* name;
    PlistDict reply;  // what the first receiver answers, late
  };
  // Each reply would do visible harm if it were applied to the new session: the empty one would
  // send "/stop", the other would move the position to 42 and pause.
  const std::vector<Case> cases = {
      {"no entries (would stop)", PlistDict{}},
      {"paused at a position (would pause)", PlistDict{{"position", 42.0}, {"rate", 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_ = std::make_unique<FakeReceiver>();
    receiver_->setHandler([reply = c.reply](const FakeReceiver::Request& r) {
      if (r.target == "/playback-info")
        return Reply::silent().then(400ms, Reply::http(200, "OK", xmlPlist(reply)).steps[0].bytes);
      return FakeReceiver::defaultReply(r);
    });
    resetSession();
    startPlaying();
    session().infoRequest();  // "/playback-info", answered late
    ASSERT_TRUE(runUntil([&] { return receiver_->requestCount("/playback-info") == 1; }));
    // Only "/playback-info" is delayed, so the stop can complete and end the first session while
    // the poll is still waiting for its answer.
    session().stopPlayback();
    ASSERT_TRUE(runUntil([&] { return !session().airplaying(); }));

    FakeReceiver second;
    start(second.address());
    ASSERT_TRUE(runUntil([&] { return session().infoTimer() && session().infoTimer()->isValid(); }));
    ASSERT_TRUE(runUntil([&] { return session().mainSocket()->isConnected(); }));
    // Neither the late reply, with 42, nor a reset, with 0, could leave 7 behind.
    session().setPlaybackPosition(7);
    log_.clear();
    settle();  // the late reply arrives and is handled

    EXPECT_EQ(second.requests().size(), 1u) << "only its own \"/play\"";
    EXPECT_EQ(session().playbackPosition(), 7);
    EXPECT_FALSE(session().paused());
    EXPECT_TRUE(session().infoTimer()->isValid());
    EXPECT_EQ(state(), 1);
    EXPECT_TRUE(log_.lines().empty()) << log_.lines()[0];
  }
}

// ---- receivers as they behave -------------------------------------------

// One step of a scenario, and what "airplayState" answers once the step's
// requests have completed.
struct Step {
  // Pause toggles, so a second Pause in a scenario resumes and is followed by state 1.
  enum Kind {
    Start,              // start a session; wait until its "/play" reply was read
    StartReplyPending,  // start a session; wait until its "/play" request was written
    Tick,               // one poll tick
    Pause,              // "pauseAirplay"
    Stop,               // "stopAirplay"
    Wait,               // let time pass
  } kind;
  // Compared after the step's requests have been handled, so it is the settled value and not one
  // seen in between.
  int64_t state;
  std::chrono::milliseconds wait{0};
};

// How a receiver answers: the request, and which request to its target
// this is (1 for the first).
using Answer = std::function<Reply(const FakeReceiver::Request&, size_t nth)>;

// `check` runs after all steps, while the session and the receiver still exist, and covers what
// the states and the request list do not show. The request list is exact: a missing, extra or
// reordered request fails the case.
struct ReceiverCase {
  const char* name;
  Answer answer;
  std::vector<Step> steps;
  std::vector<std::string> seen;              // "METHOD target" of each request, in order
  std::chrono::milliseconds loadingLimit{0};  // 0: the product's
  std::function<void(const FakeReceiver&, const LogRecorder&)> check = nullptr;
};

Reply plistReply(const PlistDict& dict) { return Reply::http(200, "OK", xmlPlist(dict)); }

// A reply with neither Content-Length nor chunked framing, on a connection
// the receiver keeps open.
Reply unframedEmpty() { return Reply::raw("HTTP/1.1 200 OK\r\n\r\n"); }

TEST_F(AirplayTest, ReceiversAsTheyBehave) {
  using S = Step;
  const PlistDict loading{{"duration", 0.0}, {"position", 0.0}, {"rate", 0.0}, {"readyToPlay", false}};
  const PlistDict playing{{"duration", 60.0}, {"position", 5.0}, {"rate", 1.0}, {"readyToPlay", true}};
  const std::string notReady =
      "Error: " + platform::Error{hostapi::mainBundleIdentifier(), 100,
                                  "Target AirPlay server not ready.  Check if it is on and idle."}
                      .description();
  const std::vector<ReceiverCase> cases = {
      {"loads for two polls, then plays",
       [&](const FakeReceiver::Request& r, size_t nth) {
         // The loading replies carry rate 0, yet the state stays 1: while a receiver is still
         // loading, its rate does not pause the session. The third poll is the first to bring
         // position 5.
         if (r.target == "/playback-info") return plistReply(nth <= 2 ? loading : playing);
         return FakeReceiver::defaultReply(r);
       },
       {{S::Start, 1}, {S::Tick, 1}, {S::Tick, 1}, {S::Tick, 1}, {S::Tick, 1}, {S::Tick, 1}},
       {"POST /play", "GET /playback-info", "GET /playback-info", "GET /playback-info", "GET /playback-info",
        "GET /playback-info"},
       {},
       [&](const FakeReceiver& receiver, const LogRecorder& log) {
         EXPECT_EQ(receiver.stream(1), "okokokokok");
         EXPECT_FALSE(log.contains(notReady));
         EXPECT_EQ(session().playbackPosition(), 5.0);
       }},
      {"loads for longer than the limit",
       [&](const FakeReceiver::Request& r, size_t) {
         // The first poll falls within the 1500 ms limit and is tolerated. After the 1700 ms wait
         // the same reply means not ready and ends the session, so the last tick sends nothing and
         // only two polls are listed.
         return r.target == "/playback-info" ? plistReply(loading) : FakeReceiver::defaultReply(r);
       },
       {{S::Start, 1}, {S::Tick, 1}, {S::Wait, 1, 1700ms}, {S::Tick, 0}, {S::Tick, 0}},
       {"POST /play", "GET /playback-info", "GET /playback-info"},
       1500ms,
       [&](const FakeReceiver& receiver, const LogRecorder& log) {
         EXPECT_EQ(log.count(notReady), 1u);
         EXPECT_FALSE(receiver.closedByClient(1)) << "a receiver that is not ready keeps its connection";
       }},
      {"plays, then is no longer ready",
       [&](const FakeReceiver::Request& r, size_t nth) {
         // Once a session has played, "readyToPlay" false is no longer taken for loading: the
         // second poll ends it at once, although the default limit has not been changed.
         if (r.target == "/playback-info") return plistReply(nth == 1 ? playing : loading);
         return FakeReceiver::defaultReply(r);
       },
       {{S::Start, 1}, {S::Tick, 1}, {S::Tick, 0}, {S::Tick, 0}},
       {"POST /play", "GET /playback-info", "GET /playback-info"},
       {},
       [&](const FakeReceiver&, const LogRecorder& log) { EXPECT_EQ(log.count(notReady), 1u); }},
      {"takes each control request with its method only",
       [&](const FakeReceiver::Request& r, size_t) {
         // Control requests must be POST and the rest GET. A wrong method is answered with 405,
         // which for "/play" would leave the session paused and fail the first expected state.
         const bool control = r.target == "/play" || r.target == "/stop" || r.target.rfind("/rate", 0) == 0;
         if (r.method != (control ? "POST" : "GET")) return Reply::http(405, "Method Not Allowed");
         return FakeReceiver::defaultReply(r);
       },
       {{S::Start, 1}, {S::Pause, 2}, {S::Pause, 1}, {S::Stop, 0}},
       {"POST /play", "POST /rate?value=0.00000", "POST /rate?value=1.00000", "POST /stop"},
       {},
       [&](const FakeReceiver& receiver, const LogRecorder&) {
         const auto stop = receiver.requestsTo("/stop").at(0);
         EXPECT_EQ(stop.body, "");
         EXPECT_EQ(stop.header("X-Apple-Session-ID"), session().sessionID());
         EXPECT_TRUE(receiver.closedByClient(1));
       }},
      {"sends empty replies without a length and keeps the connection",
       [&](const FakeReceiver::Request& r, size_t) {
         // With no position the poll asks for the error log but keeps the session and its paused
         // state, so the tick is still followed by 2.
         if (r.target == "/playback-info") return plistReply(PlistDict{{"duration", 0.0}});
         // Without a length or chunked framing, an HTTP/1.1 body runs until the connection closes,
         // and this receiver does not close it. The requests must still complete within the 5 s
         // that the loop below allows for a step.
         return unframedEmpty();
       },
       {{S::Start, 1}, {S::Pause, 2}, {S::Tick, 2}, {S::Stop, 0}, {S::Tick, 0}},
       {"POST /play", "POST /rate?value=0.00000", "GET /playback-info", "GET /getProperty?playbackErrorLog",
        "POST /stop"},
       {},
       [&](const FakeReceiver&, const LogRecorder& log) { EXPECT_TRUE(log.contains("playbackErrorLog: (null)")); }},
      {"answers the poll with 401 and a body",
       [&](const FakeReceiver::Request& r, size_t) {
         // The body is used whatever the status says: the position becomes 7 and rate 0 pauses the
         // session, so both ticks report 2.
         if (r.target == "/playback-info")
           return Reply::http(401, "Unauthorized", xmlPlist(PlistDict{{"position", 7.0}, {"rate", 0.0}}));
         return FakeReceiver::defaultReply(r);
       },
       {{S::Start, 1}, {S::Tick, 2}, {S::Tick, 2}},
       {"POST /play", "GET /playback-info", "GET /playback-info"},
       {},
       [&](const FakeReceiver&, const LogRecorder&) { EXPECT_EQ(session().playbackPosition(), 7.0); }},
      {"answers /play late, after the user stopped",
       [&](const FakeReceiver::Request& r, size_t) {
         // Two "/stop" requests are expected: the user's own, and another for the "/play" that was
         // still unanswered when the connection closed, because that receiver may yet begin to
         // play.
         if (r.target == "/play") return Reply::silent().then(600ms, Reply::http(200, "OK").steps[0].bytes);
         return FakeReceiver::defaultReply(r);
       },
       // The session starts from the process's paused flag (true).
       {{S::StartReplyPending, 2}, {S::Stop, 0}, {S::Wait, 0, 900ms}, {S::Tick, 0}},
       {"POST /play", "POST /stop", "POST /stop"},
       {},
       [&](const FakeReceiver& receiver, const LogRecorder&) {
         EXPECT_TRUE(receiver.closedByClient(1));
         EXPECT_FALSE(session().infoTimer()) << "no poll starts";
         EXPECT_FALSE(session().airplaying());
         EXPECT_FALSE(session().paused());
       }},
      {"parses requests strictly",
       [&](const FakeReceiver::Request& r, size_t) {
         // Any malformed request gets 400 and so changes the states as well as failing the check
         // at the end. The first poll after the pause reports rate 1, which overrides the local
         // flag and brings the state back to 1.
         if (FakeReceiver::violation(r)) return Reply::http(400, "Bad Request");
         if (r.target == "/playback-info") return plistReply(playing);
         return FakeReceiver::defaultReply(r);
       },
       {{S::Start, 1}, {S::Pause, 2}, {S::Tick, 1}, {S::Tick, 1}, {S::Stop, 0}},
       {"POST /play", "POST /rate?value=0.00000", "GET /playback-info", "GET /playback-info", "POST /stop"},
       {},
       [&](const FakeReceiver& receiver, const LogRecorder&) {
         for (const auto& r : receiver.requests()) EXPECT_EQ(FakeReceiver::violation(r), std::nullopt) << r.raw;
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_ = std::make_unique<FakeReceiver>();
    // Shared through a pointer because the handler has to be copyable and a mutex is not. The
    // counts are kept per full target, so "/rate?value=0.00000" and "/rate?value=1.00000" are
    // counted separately.
    auto counts = std::make_shared<std::pair<std::mutex, std::map<std::string, size_t>>>();
    receiver_->setHandler([answer = c.answer, counts](const FakeReceiver::Request& r) {
      size_t nth = 0;
      {
        std::lock_guard lock(counts->first);
        nth = ++counts->second[r.target];
      }
      return answer(r, nth);
    });
    resetSession();
    // resetSession() carries timings over from the previous case, so the limit is set every time.
    // Without the default branch, the 1500 ms of one case would apply to all that follow.
    retime([&](airplay::AirplayTimings& t) {
      t.loadingLimit = c.loadingLimit.count() ? std::chrono::steady_clock::duration(c.loadingLimit)
                                              : airplay::AirplayTimings{}.loadingLimit;
    });
    log_.clear();

    std::vector<int64_t> states;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Start:
          start(receiver_->address());
          ASSERT_TRUE(runUntil([&] { return log_.contains("read data for /play reply"); }));
          break;
        case Step::StartReplyPending:
          start(receiver_->address());
          // The flag is set when the request has been written, before any reply, which is the
          // moment this step needs.
          ASSERT_TRUE(runUntil([&] { return session().airplaying(); }));
          break;
        case Step::Tick:
          session().infoRequest();
          break;
        case Step::Pause:
          session().togglePaused();
          break;
        case Step::Stop:
          session().stopPlayback();
          break;
        case Step::Wait:
          runFor(step.wait);
          break;
      }
      // Every request of the step has been answered and handled, well
      // before any 60 s limit of the client.
      ASSERT_TRUE(runUntil(
          [] {
            return platform::CurlMulti::forMainLoop().activeTransfers() == 0 &&
                   platform::OperationQueue::mainQueue().operations().empty();
          },
          5s));
      // A short further run lets work that follows from the last completion take effect before the
      // state is sampled.
      runFor(20ms);
      states.push_back(state());
    }
    std::vector<int64_t> expectedStates;
    for (const Step& step : c.steps) expectedStates.push_back(step.state);
    // Compared as a whole after the last step, so a failure shows the complete sequence instead of
    // the first difference alone.
    EXPECT_EQ(states, expectedStates);
    std::vector<std::string> seen;
    for (const auto& r : receiver_->requests()) seen.push_back(r.method + " " + r.target);
    EXPECT_EQ(seen, c.seen);
    if (c.check) c.check(*receiver_, log_);
  }
}

// A "/play" reply of a session that another start has replaced finds its
// connection closed: the earlier receiver is told to stop (it may have
// begun to play), and the current session goes on.
TEST_F(AirplayTest, APlayReplyPendingWhenAnotherStartReplacesItsSession) {
  receiver_->setHandler([](const FakeReceiver::Request& r) {
    if (r.target == "/play") return Reply::silent().then(400ms, Reply::http(200, "OK").steps[0].bytes);
    return FakeReceiver::defaultReply(r);
  });
  start(receiver_->address());
  // Waits until the first "/play" has been written. Replacing the session earlier could mean that
  // the first receiver got no request, and there would be no pending reply to test.
  ASSERT_TRUE(runUntil([&] { return session().airplaying(); }));
  FakeReceiver second;
  start(second.address());
  ASSERT_TRUE(runUntil([&] { return session().infoTimer() && session().infoTimer()->isValid(); }));
  ASSERT_TRUE(runUntil([&] { return receiver_->closedByClient(1); }));
  // Longer than the 400 ms delay, so the first receiver's answer has come due before the checks.
  runFor(600ms);
  settle();
  std::vector<std::string> first;
  for (const auto& r : receiver_->requests()) first.push_back(r.method + " " + r.target);
  // On two connections, so in either order.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"POST /play", "POST /stop"}));
  EXPECT_FALSE(second.closedByClient(1));
  EXPECT_EQ(state(), 1);
  EXPECT_EQ(log_.count("read data for /play reply"), 1u) << "only the current session's reply is read";
}

TEST_F(AirplayTest, MisbehavingReceiversNeitherCrashNorHangTheLoop) {
  struct Case {
    const char* name;
    Reply reply;
    bool closes;  // the client closes the connection
  };
  // `closes` says whether the client ends the connection, not whether it ends at all: the receiver
  // that drops does so itself and is handled by name further down. The first case sends 70 KiB of
  // header without ever finishing it, which the client must cut off.
  const std::vector<Case> cases = {
      {"header over 64 KiB", Reply::raw("HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a')), true},
      {"silent", Reply::silent(), false},
      {"drops after the request", Reply::drop(), false},
      {"slow", Reply::raw("HTTP/1.1 200 OK").then(50ms, "\r\n").then(50ms, "\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_ = std::make_unique<FakeReceiver>();
    receiver_->setHandler([reply = c.reply](const FakeReceiver::Request& r) {
      return r.target == "/play" ? reply : FakeReceiver::defaultReply(r);
    });
    resetSession();
    start(receiver_->address());
    ASSERT_TRUE(runUntil([&] { return receiver_->requestCount("/play") == 1; }));
    // The loop keeps serving: a timer of its own still fires on time.
    bool fired = false;
    // A one-shot timer independent of the session. If handling the reply blocked the loop, it
    // could not fire within the 2 s allowed.
    auto probe = platform::Timer::scheduled(100ms, false, [&] { fired = true; });
    EXPECT_TRUE(runUntil([&] { return fired; }, 2s));
    // Leaves the slow receiver time to finish its reply, whose two remaining parts each come 50 ms
    // after the one before.
    runFor(200ms);
    if (c.closes) {
      EXPECT_TRUE(runUntil([&] { return receiver_->closedByClient(1); }));
    }
    const bool live = !session().mainSocket()->isDisconnected();
    EXPECT_EQ(live, !c.closes && std::string(c.name) != "drops after the request");
    // The report follows the connection and the flags.
    const int64_t expected = !live ? 0 : (session().paused() ? 2 : 1);
    EXPECT_EQ(state(), expected);
    // Only the slow receiver delivers a complete, accepted header, so only that session has a poll
    // timer.
    EXPECT_EQ(session().infoTimer() != nullptr, std::string(c.name) == "slow");
  }
}

}  // namespace
}  // namespace ferrox::test
