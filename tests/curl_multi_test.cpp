// Transfers on the main loop against real servers on loopback: whole
// bodies with and without a length, redirects, credential requests,
// stalls, dropped connections, cancels and many transfers at once.
#include "platform/core/main_loop.h"
#include "platform/net/curl_multi.h"
#include "tests/support/httplib_server.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_env.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <asio/post.hpp>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ferrox::test::HttplibServer;
using ferrox::test::runUntil;
using ferrox::test::ScriptedHttpServer;
using ferrox::test::ScriptedReply;
using platform::CurlMulti;
using platform::HttpRequest;
using platform::HttpResponseHead;
using platform::TransferOptions;

struct Outcome {
  std::vector<HttpResponseHead> responses;
  std::string body;
  int challenges = 0;
  int completions = 0;
  std::error_code ec;
  HttpResponseHead head;
  std::chrono::steady_clock::time_point completedAt;
  bool done() const { return completions > 0; }
};

std::error_code curlCode(CURLcode code) { return {static_cast<int>(code), platform::curlErrorCategory()}; }

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

class CurlMultiTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setMainThread(); }
  void TearDown() override { EXPECT_EQ(CurlMulti::forMainLoop().activeTransfers(), 0u); }

  std::shared_ptr<Outcome> start(HttpRequest request, TransferOptions options = {},
                                 std::function<bool(Outcome&)> onChunk = nullptr,
                                 CurlMulti::TransferId* idOut = nullptr) {
    auto out = std::make_shared<Outcome>();
    platform::TransferHandlers handlers;
    handlers.onResponse = [out](const HttpResponseHead& head) { out->responses.push_back(head); };
    handlers.onData = [out, onChunk](const char* data, size_t length) {
      out->body.append(data, length);
      return onChunk ? onChunk(*out) : true;
    };
    handlers.onAuthenticationRequest = [out](const HttpResponseHead&) { ++out->challenges; };
    handlers.onComplete = [out](std::error_code ec, const HttpResponseHead& head) {
      ++out->completions;
      out->ec = ec;
      out->head = head;
      out->completedAt = std::chrono::steady_clock::now();
    };
    const auto id = CurlMulti::forMainLoop().start(std::move(request), std::move(options), std::move(handlers));
    if (idOut) *idOut = id;
    return out;
  }

  static HttpRequest get(const std::string& url, std::chrono::milliseconds timeout = 10s) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return r;
  }

  // Runs the loop until the transfer ended, and a little longer to show
  // that it ends only once.
  static void finish(const std::shared_ptr<Outcome>& out, std::chrono::milliseconds limit = 15s) {
    ASSERT_TRUE(runUntil([&] { return out->done(); }, limit)) << "the transfer never completed";
    ferrox::test::runFor(30ms);
    EXPECT_EQ(out->completions, 1);
  }
};

TEST_F(CurlMultiTest, WholeBodyWithItsLengthAndRequestHeadersAndBody) {
  HttplibServer server;
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  // Written on the server's thread, read here once the transfer is done.
  std::mutex seenMutex;
  std::string seenBody, seenHeader, seenMethod;
  // The handler holds its own copy: the server's threads outlive this
  // test's locals.
  server.server().Get("/file", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seenMutex);
    seenBody = req.body;
    seenHeader = req.get_header_value("X-Apple-Session-ID");
    seenMethod = req.method;
    res.set_content("ok", "text/plain");
  });
  server.start();

  auto file = start(get(server.url("/file")));
  HttpRequest post = get(server.url("/echo"));
  post.method = "POST";
  post.setValue("X-Apple-Session-ID", "abc");
  post.body = std::string(4000, 'p');  // large enough for curl to want "100 Continue"
  auto echo = start(post);
  ASSERT_NO_FATAL_FAILURE(finish(file));
  ASSERT_NO_FATAL_FAILURE(finish(echo));

  EXPECT_FALSE(file->ec) << file->ec.message();
  ASSERT_EQ(file->responses.size(), 1u);
  EXPECT_EQ(file->responses[0].status, 200);
  EXPECT_EQ(file->responses[0].contentLength, body.size());
  EXPECT_TRUE(file->body == body) << "received " << file->body.size() << " of " << body.size() << " bytes";

  EXPECT_FALSE(echo->ec) << echo->ec.message();
  EXPECT_EQ(echo->body, "ok");
  std::lock_guard lock(seenMutex);
  EXPECT_EQ(seenMethod, "POST");
  EXPECT_EQ(seenHeader, "abc");
  EXPECT_EQ(seenBody, post.body);
}

TEST_F(CurlMultiTest, BodyWithoutLengthEndsWithTheConnection) {
  ScriptedHttpServer server;
  const std::string body = pattern(100000);
  server.route("/nolength", ScriptedReply::withoutLength(body, 7000, 2ms));
  auto out = start(get(server.url("/nolength")));
  ASSERT_NO_FATAL_FAILURE(finish(out));
  EXPECT_FALSE(out->ec) << out->ec.message();
  ASSERT_EQ(out->responses.size(), 1u);
  EXPECT_FALSE(out->responses[0].contentLength.has_value());
  EXPECT_TRUE(out->body == body);
}

TEST_F(CurlMultiTest, RedirectsAreFollowedAndOnlyTheFinalResponseIsReported) {
  ScriptedHttpServer server;
  server.route("/first", ScriptedReply::status(302, "Found", {"Location: /second"}, "first redirect body"));
  server.route("/second", ScriptedReply::status(301, "Moved Permanently", {"Location: " + server.url("/final")},
                                                "second redirect body"));
  server.route("/final", ScriptedReply::withLength("the answer"));
  auto out = start(get(server.url("/first")));
  ASSERT_NO_FATAL_FAILURE(finish(out));
  EXPECT_FALSE(out->ec) << out->ec.message();
  ASSERT_EQ(out->responses.size(), 1u);
  EXPECT_EQ(out->responses[0].status, 200);
  EXPECT_EQ(out->responses[0].effectiveUrl, server.url("/final"));
  EXPECT_EQ(out->responses[0].contentLength, 10u);
  EXPECT_EQ(out->body, "the answer");
  EXPECT_EQ(server.requestCount("/final"), 1u);
}

TEST_F(CurlMultiTest, OnlyAllowedSchemesAreFetchedOrFollowed) {
  ScriptedHttpServer server;
  server.route("/to-file", ScriptedReply::status(302, "Found", {"Location: file:///etc/passwd"}, "x"));
  server.route("/to-ftp", ScriptedReply::status(307, "Temporary Redirect", {"Location: ftp://127.0.0.1/x"}, "x"));
  for (const std::string& url : {server.url("/to-file"), server.url("/to-ftp"), std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    auto out = start(get(url));
    ASSERT_NO_FATAL_FAILURE(finish(out));
    EXPECT_EQ(out->ec, curlCode(CURLE_UNSUPPORTED_PROTOCOL)) << out->ec.message();
    EXPECT_TRUE(out->responses.empty());
    EXPECT_TRUE(out->body.empty());
  }
}

TEST_F(CurlMultiTest, CredentialRequestEndsTheTransferAtOnce) {
  ScriptedHttpServer server;
  server.route("/basic", ScriptedReply::status(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"media\""},
                                               "<html>log in</html>"));
  server.route("/proxy", ScriptedReply::status(407, "Proxy Authentication Required",
                                               {"Proxy-Authenticate: Basic realm=\"p\""}, ""));
  for (const std::string path : {"/basic", "/proxy"}) {
    SCOPED_TRACE(path);
    const auto began = std::chrono::steady_clock::now();
    auto out = start(get(server.url(path), 60s));
    ASSERT_NO_FATAL_FAILURE(finish(out, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(out->ec, platform::authenticationRequiredError()) << out->ec.message();
    EXPECT_EQ(out->challenges, 1);
    EXPECT_TRUE(out->responses.empty());
    EXPECT_TRUE(out->body.empty());
  }
}

TEST_F(CurlMultiTest, StallsDropsAndRefusalsFail) {
  ScriptedHttpServer server;
  server.route("/stall-body", ScriptedReply::truncated(100000, 5000, true));
  server.route("/stall-head", {{}, true});  // accepts, reads the request, never answers
  server.route("/drop", ScriptedReply::truncated(100000, 5000, false));
  // A port nobody listens on: bind one, then let it go.
  uint16_t closedPort = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }
  struct Case {
    std::string url;
    CURLcode expected;
    bool responded;
    bool waitsForTheLimit;
  };
  const std::vector<Case> cases{
      {server.url("/stall-body"), CURLE_OPERATION_TIMEDOUT, true, true},
      {server.url("/stall-head"), CURLE_OPERATION_TIMEDOUT, false, true},
      {server.url("/drop"), CURLE_PARTIAL_FILE, true, false},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", CURLE_COULDNT_CONNECT, false, false},
  };
  // All at once: each fails on its own, within about the silence limit.
  std::vector<std::shared_ptr<Outcome>> outs;
  const auto began = std::chrono::steady_clock::now();
  for (const auto& c : cases) outs.push_back(start(get(c.url, 1s)));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    ASSERT_NO_FATAL_FAILURE(finish(outs[i], 10s));
    EXPECT_EQ(outs[i]->ec, curlCode(cases[i].expected)) << outs[i]->ec.message();
    EXPECT_EQ(outs[i]->responses.size(), cases[i].responded ? 1u : 0u);
    const auto took = outs[i]->completedAt - began;
    if (cases[i].waitsForTheLimit)
      EXPECT_GE(took, 1s);
    else
      EXPECT_LT(took, 1s);
    EXPECT_LT(took, 5s) << "a silent transfer ends soon after its limit";
  }
}

TEST_F(CurlMultiTest, SlowButSteadyTransferOutlastsTheSilenceLimit) {
  ScriptedHttpServer server;
  const std::string body = pattern(30);
  // 1.5 s in all, a byte every 50 ms: never silent for the 1 s limit.
  server.route("/slow", ScriptedReply::withLength(body, 1, 50ms));
  auto out = start(get(server.url("/slow"), 1s));
  ASSERT_NO_FATAL_FAILURE(finish(out));
  EXPECT_FALSE(out->ec) << out->ec.message();
  EXPECT_EQ(out->body, body);
}

TEST_F(CurlMultiTest, CancelEndsWithOperationAbortedOnce) {
  ScriptedHttpServer server;
  server.route("/slow", ScriptedReply::withLength(pattern(200000), 1000, 5ms));

  // From inside a data handler, and from outside while data flows.
  auto inside = start(get(server.url("/slow")), {}, [](Outcome& o) {
    return o.body.size() < 3000;  // refuse once 3000 bytes are in
  });
  CurlMulti::TransferId id = 0;
  auto outside = start(get(server.url("/slow")), {}, nullptr, &id);
  ASSERT_TRUE(runUntil([&] { return outside->body.size() >= 3000; }));
  CurlMulti::forMainLoop().cancel(id);
  EXPECT_EQ(outside->completions, 1) << "a cancel from outside completes before it returns";

  ASSERT_NO_FATAL_FAILURE(finish(inside));
  ASSERT_NO_FATAL_FAILURE(finish(outside));
  EXPECT_EQ(inside->ec, asio::error::operation_aborted);
  EXPECT_EQ(outside->ec, asio::error::operation_aborted);
  EXPECT_LT(inside->body.size(), 200000u);

  // Cancelling one transfer from another's handler.
  CurlMulti::TransferId victimId = 0;
  auto victim = start(get(server.url("/slow")), {}, nullptr, &victimId);
  auto killer = start(get(server.url("/slow")), {}, [&](Outcome& o) {
    if (o.body.size() >= 2000) CurlMulti::forMainLoop().cancel(victimId);
    return true;
  });
  ASSERT_NO_FATAL_FAILURE(finish(victim));
  EXPECT_EQ(victim->ec, asio::error::operation_aborted);
  ASSERT_NO_FATAL_FAILURE(finish(killer));
  EXPECT_FALSE(killer->ec) << killer->ec.message();
}

TEST_F(CurlMultiTest, AFastBodyTakesTurnsWithTheRestOfTheLoopAndArrivesWhole) {
  // Sent at once and read as fast as loopback goes: curl alone would hand
  // over all that waits in the socket in one go.  The transfer is paused
  // whenever its turn is used up and resumed from the loop, so other work
  // runs between its turns, and the body still arrives whole, in order.
  ScriptedHttpServer server;
  const std::string body = pattern(48 * 1024 * 1024);
  server.route("/fast", ScriptedReply::withLength(body));
  TransferOptions options;
  options.receiveBufferSize = 256 * 1024;

  // Work that keeps coming back to the loop, and how much body arrived
  // between two of its runs at most.
  size_t bodyAtLastTick = 0, mostBetweenTicks = 0, ticks = 0;
  std::shared_ptr<Outcome> whole;
  bool ticking = true;
  std::function<void()> tick = [&] {
    if (!ticking) return;
    ++ticks;
    const size_t now = whole ? whole->body.size() : 0;
    mostBetweenTicks = std::max(mostBetweenTicks, now - bodyAtLastTick);
    bodyAtLastTick = now;
    asio::post(platform::mainContext(), tick);
  };
  whole = start(get(server.url("/fast")), options);
  // Cancelled from its data handler partway, while it takes turns too.
  auto cut = start(get(server.url("/fast")), options, [](Outcome& o) { return o.body.size() < 8 * 1024 * 1024; });
  asio::post(platform::mainContext(), tick);
  ASSERT_NO_FATAL_FAILURE(finish(whole, 30s));
  ASSERT_NO_FATAL_FAILURE(finish(cut, 30s));
  ticking = false;
  ferrox::test::runFor(10ms);

  EXPECT_FALSE(whole->ec) << whole->ec.message();
  EXPECT_TRUE(whole->body == body) << "received " << whole->body.size() << " of " << body.size() << " bytes";
  EXPECT_EQ(cut->ec, asio::error::operation_aborted);
  EXPECT_LT(cut->body.size(), body.size());
  EXPECT_LT(mostBetweenTicks, body.size() / 4)
      << "the transfer held the loop for most of its body (" << ticks << " turns of other work)";
}

TEST_F(CurlMultiTest, ManyFastBodiesShareOneTurnBetweenTheLoopsOtherWork) {
  // Sixteen bodies as fast as loopback goes: all of curl's work between two
  // runs of other work is one turn, not one for each transfer (sixteen
  // sockets ready at once would otherwise each get a turn in a row).
  ScriptedHttpServer server;
  constexpr size_t kCount = 16;
  const std::string body = pattern(8 * 1024 * 1024);
  server.route("/fast", ScriptedReply::withLength(body));
  TransferOptions options;
  options.receiveBufferSize = 64 * 1024;
  std::vector<std::shared_ptr<Outcome>> outs;
  size_t atLastTick = 0, mostBetweenTicks = 0;
  bool ticking = true;
  auto received = [&] {
    size_t n = 0;
    for (const auto& o : outs) n += o->body.size();
    return n;
  };
  std::function<void()> tick = [&] {
    if (!ticking) return;
    const size_t now = received();
    mostBetweenTicks = std::max(mostBetweenTicks, now - atLastTick);
    atLastTick = now;
    asio::post(platform::mainContext(), tick);
  };
  for (size_t i = 0; i < kCount; ++i) outs.push_back(start(get(server.url("/fast")), options));
  asio::post(platform::mainContext(), tick);
  for (const auto& o : outs) ASSERT_NO_FATAL_FAILURE(finish(o, 60s));
  ticking = false;
  ferrox::test::runFor(10ms);
  for (const auto& o : outs) {
    EXPECT_FALSE(o->ec) << o->ec.message();
    EXPECT_TRUE(o->body == body) << "received " << o->body.size() << " of " << body.size() << " bytes";
  }
  EXPECT_LT(mostBetweenTicks, kCount * body.size() / 24) << "curl's work held the loop for a turn of each transfer";
}

TEST_F(CurlMultiTest, AnOwnerHoldsTheBodyBackForLongerThanTheSilenceLimitAndItArrivesWhole) {
  // Paused from its data handler: nothing more is handed over while it is
  // held, however long (the silence limit is 300 ms), and once resumed the
  // rest comes in order.  Paused and resumed from inside the handler too.
  ScriptedHttpServer server;
  const std::string body = pattern(4 * 1024 * 1024);
  server.route("/held", ScriptedReply::withLength(body));
  TransferOptions options;
  options.receiveBufferSize = 64 * 1024;
  CurlMulti::TransferId id = 0;
  size_t heldAt = 0;
  bool resumeInside = false;
  auto out = start(
      get(server.url("/held"), 300ms), options,
      [&](Outcome& o) {
        if (heldAt == 0 && o.body.size() >= 512 * 1024) {
          heldAt = o.body.size();
          CurlMulti::forMainLoop().pauseReceiving(id);
        } else if (resumeInside) {
          // A pause and a resume within one handler: nothing is held.
          resumeInside = false;
          CurlMulti::forMainLoop().pauseReceiving(id);
          CurlMulti::forMainLoop().resumeReceiving(id);
        }
        return true;
      },
      &id);
  ASSERT_TRUE(runUntil([&] { return heldAt > 0; }, 10s));
  ferrox::test::runFor(900ms);
  EXPECT_EQ(out->body.size(), heldAt) << "body was handed over while held";
  EXPECT_FALSE(out->done()) << out->ec.message();
  resumeInside = true;
  CurlMulti::forMainLoop().resumeReceiving(id);
  ASSERT_NO_FATAL_FAILURE(finish(out));
  EXPECT_FALSE(out->ec) << out->ec.message();
  EXPECT_TRUE(out->body == body) << "received " << out->body.size() << " of " << body.size() << " bytes";
}

TEST_F(CurlMultiTest, ManyTransfersAtOnce) {
  // The scripted server: cpp-httplib's listen backlog of 5 would make the
  // kernel drop connections beyond it and the test measure SYN retries.
  ScriptedHttpServer server;
  for (size_t i = 0; i < 60; ++i)
    server.route("/item/" + std::to_string(i), ScriptedReply::withLength(pattern(200000 + i), 50000, 1ms));
  constexpr size_t kCount = 60;
  std::vector<std::shared_ptr<Outcome>> outs;
  TransferOptions options;
  options.receiveBufferSize = 64 * 1024;
  for (size_t i = 0; i < kCount; ++i) outs.push_back(start(get(server.url("/item/" + std::to_string(i))), options));
  EXPECT_EQ(CurlMulti::forMainLoop().activeTransfers(), kCount);
  ASSERT_TRUE(runUntil(
      [&] {
        for (auto& o : outs)
          if (!o->done()) return false;
        return true;
      },
      60s));
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outs[i]->completions, 1);
    EXPECT_FALSE(outs[i]->ec) << outs[i]->ec.message();
    EXPECT_TRUE(outs[i]->body == pattern(200000 + i));
  }
}

TEST(CurlUrlCheck, AllowsOnlyParsableHttpUrlsWithAHost) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/Song.aac", true},
      {"HTTPS://example.org/a%20b.mp4?x=1", true},
      {"file:///etc/passwd", false},
      {"ftp://example.org/x", false},
      {"javascript:alert(1)", false},
      {"http://", false},
      {"not a url", false},
      {"/var/mobile/Song.aac", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(platform::isAllowedUrl(c.url, "http,https", &reason), c.allowed) << c.url << ": " << reason;
    if (!c.allowed) {
      EXPECT_FALSE(reason.empty()) << c.url;
    }
  }
}

}  // namespace
