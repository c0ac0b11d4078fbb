// The HTTP client of the receiver requests: bodies whatever the status,
// and replies whose end only the connection's close would tell.
#include "platform/net/http_client.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/net/curl_multi.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_env.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using ferrox::test::runUntil;
using ferrox::test::ScriptedHttpServer;
using ferrox::test::ScriptedReply;
using platform::HttpClient;

// Common result of both sending paths, so that a test states its expectations once. status stays 0
// when no response head came. A body that was never handed over is nullopt, which is not the same
// as an empty one: "/empty" expects "" and "/stalled" expects nullopt.
struct Outcome {
  std::error_code error;
  long status = 0;
  std::optional<std::string> body;
};

Outcome sendAsynchronously(const std::string& url, std::chrono::milliseconds timeout) {
  platform::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  std::optional<Outcome> out;
  HttpClient::forMainLoop().sendAsynchronousRequest(
      std::move(request), platform::OperationQueue::mainQueue(),
      [&](std::error_code error, const platform::HttpResponseHead* head, const std::vector<uint8_t>* body) {
        out.emplace();
        out->error = error;
        if (head) out->status = head->status;
        if (body) out->body.emplace(body->begin(), body->end());
      });
  EXPECT_TRUE(runUntil([&] { return out.has_value(); }, 20s)) << "the request never completed";
  return out.value_or(Outcome{});
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setMainThread(); }
  // Checked after each test on both paths: a finished or timed-out request must not leave its
  // transfer registered with the main loop.
  void TearDown() override { EXPECT_EQ(platform::CurlMulti::forMainLoop().activeTransfers(), 0u); }

  Outcome send(const std::string& url, std::chrono::milliseconds timeout = 10s) {
    return sendAsynchronously(url, timeout);
  }
};

TEST_F(HttpClientTest, TheBodyComesWhateverTheStatus) {
  ScriptedHttpServer server;
  struct Case {
    const char* path;
    ScriptedReply reply;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/basic",
       ScriptedReply::status(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"tv\""},
                             "<plist><dict><key>position</key><real>7</real></dict></plist>"),
       401, "<plist><dict><key>position</key><real>7</real></dict></plist>"},
      {"/proxy",
       ScriptedReply::status(407, "Proxy Authentication Required", {"Proxy-Authenticate: Basic realm=\"p\""},
                             "position: 8\n"),
       407, "position: 8\n"},
      {"/missing", ScriptedReply::status(404, "Not Found", {}, "no such thing"), 404, "no such thing"},
      {"/moved", ScriptedReply::status(302, "Found", {"Location: /elsewhere"}, "moved"), 302, "moved"},
  };
  for (const auto& c : cases) server.route(c.path, c.reply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome out = send(server.url(c.path));
    EXPECT_FALSE(out.error) << out.error.message();
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
  }
  EXPECT_EQ(server.requestCount("/elsewhere"), 0u) << "redirects are not followed";
}

// A reply without a length or chunked framing ends with its connection;
// one that stays open is complete once its body has been silent for a
// while.  A framed reply waits for what it announced, gaps and all.
TEST_F(HttpClientTest, AnUnframedReplyOnAKeptConnectionEndsWhenItFallsSilent) {
  ScriptedHttpServer server;
  const auto pause = 300ms;  // well below the silence that ends a reply
  const auto gap = HttpClient::kUnframedBodySilence + 300ms;
  server.route("/empty", {{{"HTTP/1.1 200 OK\r\n\r\n"}}, true});
  server.route(
      "/trickle",
      {{{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", pause}, {"position: ", pause}, {"12.5\n"}}, true});
  server.route("/closed", {{{"HTTP/1.1 200 OK\r\n\r\nposition: 3\n"}}, false});
  // (The server answers one request per connection: these close theirs
  // after the body, so that no later request is sent on them.)
  server.route("/length",
               {{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab", gap}, {"cd"}}, false});
  server.route("/chunked",
               {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nab\r\n", gap},
                 {"2\r\ncd\r\n0\r\n\r\n"}},
                false});
  server.route("/stalled", ScriptedReply::truncated(10, 3, true));
  struct Case {
    const char* path;
    std::optional<std::string> body;  // none: the request fails
  };
  const std::vector<Case> cases = {
      {"/empty", ""},       {"/trickle", "position: 12.5\n"}, {"/closed", "position: 3\n"}, {"/length", "abcd"},
      {"/chunked", "abcd"}, {"/stalled", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome out = send(server.url(c.path), 3s);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(!out.error, c.body.has_value()) << out.error.message();
    if (!c.body) {
      EXPECT_EQ(out.error.category(), platform::curlErrorCategory());
      EXPECT_EQ(out.error.value(), CURLE_OPERATION_TIMEDOUT) << out.error.message();
    }
  }
}

}  // namespace
