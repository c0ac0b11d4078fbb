/*
 * Runs an HTTP exchange on a curl multi, gathers the body in memory and passes the outcome to an
 * operation queue. sendAsynchronousRequest fills a shared PendingRequest and gets it onto the
 * loop's thread, where startOnLoop captures it in the three transfer handlers. onResponse judges
 * the head, onData gathers the body, and onComplete picks the result for deliver. PendingRequest
 * has no lock, so after the hand-over it belongs to the loop's thread.
 */
#include "platform/net/http_client.h"

#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/core/text.h"
#include "platform/net/curl_multi.h"
#include "platform/net/http_head_parser.h"

#include <curl/curl.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <string>

namespace platform {

namespace {

std::error_code curlError(CURLcode code) { return {static_cast<int>(code), curlErrorCategory()}; }

std::error_code bodyTooLargeError() { return curlError(CURLE_FILESIZE_EXCEEDED); }

TransferOptions receiverOptions() {
  TransferOptions options;
  options.followRedirects = false;
  options.allowedProtocols = "http,https";
  // A receiver's 401 or 407 is its answer; its body is delivered.
  options.failOnAuthenticationRequest = false;
  return options;
}

// Whether a response head leaves the body's end to the connection's close:
// it announces no length and no chunked framing.
bool isUnframed(const HttpResponseHead& head) {
  if (const std::string* coding = headerValue(head, "Transfer-Encoding")) {
    if (asciiLowercased(*coding).find("chunked") != std::string::npos) return false;
  }
  // announcedLength gives none for any transfer coding, so "Transfer-Encoding: gzip" counts as
  // unframed even beside a Content-Length.
  return !announcedLength(head);
}

// The state of one asynchronous request, shared by the transfer handlers.
struct PendingRequest {
  CurlMulti* multi = nullptr;
  asio::io_context* loop = nullptr;
  OperationQueue* queue = nullptr;
  HttpClient::Completion completion;
  std::vector<uint8_t> body;
  bool tooLarge = false;
  CurlMulti::TransferId transfer = 0;
  // An unframed body: when anything last came, the deadline actor that
  // ends the response once it has been silent long enough, and whether
  // that is how it ended.
  std::chrono::steady_clock::time_point lastReceived;
  std::optional<asio::steady_timer> silenceTimer;
  bool endedBySilence = false;
};

// One wait serves many chunks: onData only moves lastReceived, and a wait that ends too early is
// armed again for the time left. With the head at 0 ms and data at 700 ms, the wait ends at 1000
// ms after 300 ms of silence and is set to 1700 ms.
void armSilence(const std::shared_ptr<PendingRequest>& pending) {
  pending->silenceTimer->expires_at(pending->lastReceived + HttpClient::kUnframedBodySilence);
  pending->silenceTimer->async_wait([weak = std::weak_ptr<PendingRequest>(pending)](const std::error_code& ec) {
    auto pending = weak.lock();
    // A wait that had already expired when onComplete reset the timer can still come here without
    // an error; the empty silenceTimer stops it.
    if (ec || !pending || !pending->silenceTimer) return;
    if (std::chrono::steady_clock::now() - pending->lastReceived < HttpClient::kUnframedBodySilence) {
      armSilence(pending);
      return;
    }
    // Complete with what came; the cancel runs onComplete, which delivers.
    pending->endedBySilence = true;
    pending->multi->cancel(pending->transfer);
  });
}

void deliver(const std::shared_ptr<PendingRequest>& pending, std::error_code error,
             std::optional<HttpResponseHead> head, std::optional<std::vector<uint8_t>> body) {
  auto completion = std::move(pending->completion);
  if (!completion) return;
  // The operation owns the head and body, so the pointers the completion gets are good only while
  // it runs; it must copy what it keeps.
  pending->queue->addOperationWithBlock(
      [completion = std::move(completion), error, head = std::move(head), body = std::move(body)] {
        completion(error, head ? &*head : nullptr, body ? &*body : nullptr);
      });
}

void startOnLoop(HttpRequest request, std::shared_ptr<PendingRequest> pending) {
  if (request.url.empty()) {
    deliver(pending, curlError(CURLE_URL_MALFORMAT), std::nullopt, std::nullopt);
    return;
  }
  TransferHandlers handlers;
  handlers.onResponse = [pending](const HttpResponseHead& head) {
    // A length of 8388608 passes and 8388609 does not. This handler returns nothing that could
    // stop the transfer, so the flag makes the first onData refuse.
    if (head.contentLength && *head.contentLength > HttpClient::kMaxBodyLength) pending->tooLarge = true;
    if (isUnframed(head)) {
      pending->lastReceived = std::chrono::steady_clock::now();
      pending->silenceTimer.emplace(*pending->loop);
      armSilence(pending);
    }
  };
  handlers.onData = [pending](const char* data, size_t length) {
    // The stored body never exceeds the limit, so the subtraction cannot wrap. With 8388600 bytes
    // stored, 8 more fit and 9 are refused.
    if (pending->tooLarge || length > HttpClient::kMaxBodyLength - pending->body.size()) {
      pending->tooLarge = true;
      return false;
    }
    pending->body.insert(pending->body.end(), data, data + length);
    pending->lastReceived = std::chrono::steady_clock::now();
    return true;
  };
  handlers.onComplete = [pending](std::error_code ec, const HttpResponseHead& head) {
    pending->silenceTimer.reset();  // its wait ends, and it holds the request weakly
    std::optional<HttpResponseHead> response;
    if (head.status > 0) response = head;
    // The limit is checked first, so a refused body is reported as too large whatever code the
    // transfer ended with.
    if (pending->tooLarge) {
      deliver(pending, bodyTooLargeError(), std::move(response), std::nullopt);
    } else if (ec && !pending->endedBySilence) {
      deliver(pending, ec, std::move(response), std::nullopt);
    } else {
      deliver(pending, {}, std::move(response), std::move(pending->body));
    }
  };
  pending->transfer = pending->multi->start(std::move(request), receiverOptions(), std::move(handlers));
}

}  // namespace

HttpClient::HttpClient(CurlMulti& multi, asio::io_context& loop)
    : multi_(multi), loop_(loop), mainLoop_(&loop == &mainContext()), owner_(std::this_thread::get_id()) {}

bool HttpClient::onLoopThread() const {
  // For a loop other than the main one, the thread that built the client counts even while the
  // loop is not running.
  return mainLoop_ ? isMainThread() : (owner_ == std::this_thread::get_id() || loop_.get_executor().running_in_this_thread());
}

HttpClient& HttpClient::forMainLoop() {
  static auto* client = new HttpClient(CurlMulti::forMainLoop(), mainContext());
  return *client;
}

void HttpClient::sendAsynchronousRequest(HttpRequest request, OperationQueue& queue, Completion completion) {
  auto pending = std::make_shared<PendingRequest>();
  pending->multi = &multi_;
  pending->loop = &loop_;
  pending->queue = &queue;
  pending->completion = std::move(completion);
  if (onLoopThread()) {
    startOnLoop(std::move(request), std::move(pending));
  } else {
    asio::post(loop_, [request = std::move(request), pending = std::move(pending)]() mutable {
      startOnLoop(std::move(request), std::move(pending));
    });
  }
}

}  // namespace platform
