#include "platform/net/http_client.h"

#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/core/text.h"
#include "platform/net/curl_multi.h"
#include "platform/net/http_head_parser.h"

#include <curl/curl.h>
#include <strings.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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

void armSilence(const std::shared_ptr<PendingRequest>& pending) {
  pending->silenceTimer->expires_at(pending->lastReceived + HttpClient::kUnframedBodySilence);
  pending->silenceTimer->async_wait([weak = std::weak_ptr<PendingRequest>(pending)](const std::error_code& ec) {
    auto pending = weak.lock();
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
    if (head.contentLength && *head.contentLength > HttpClient::kMaxBodyLength) pending->tooLarge = true;
    if (isUnframed(head)) {
      pending->lastReceived = std::chrono::steady_clock::now();
      pending->silenceTimer.emplace(*pending->loop);
      armSilence(pending);
    }
  };
  handlers.onData = [pending](const char* data, size_t length) {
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

// ---- the synchronous path: an easy handle of its own ---------------------

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct SyncState {
  std::vector<uint8_t> body;
  bool tooLarge = false;
  HttpResponseHead head;
  CURL* easy = nullptr;
  // The final head has ended (not an interim one's), and whether it left
  // the body unframed.
  bool headEnded = false;
  bool unframed = false;
  std::chrono::steady_clock::time_point headEndedAt;
};

size_t onSyncBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<SyncState*>(user);
  const size_t length = size * count;
  if (length > HttpClient::kMaxBodyLength - state->body.size()) {
    state->tooLarge = true;
    return 0;  // aborts the transfer
  }
  state->body.insert(state->body.end(), data, data + length);
  return length;
}

// The final head (not an interim response's) has ended.
void onSyncHeadEnd(SyncState& state) {
  long status = 0;
  curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return;
  state.headEnded = true;
  state.unframed = isUnframed(state.head);
  state.headEndedAt = std::chrono::steady_clock::now();
}

size_t onSyncHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<SyncState*>(user);
  const size_t length = size * count;
  // A status line (after an interim response) starts the head afresh.
  const HeadLine kind = addHeaderLine(state->head, std::string_view(data, length));
  if (kind == HeadLine::StatusLine) state->headEnded = false;
  if (kind == HeadLine::End) onSyncHeadEnd(*state);
  if (kind != HeadLine::Field) return length;
  const auto& [name, value] = state->head.headers.back();
  if (equalsIgnoringCase(name, "Content-Length")) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    if (end != value.c_str()) {
      state->head.contentLength = n;
      if (n > HttpClient::kMaxBodyLength) {
        state->tooLarge = true;
        return 0;
      }
    }
  }
  return length;
}

// Runs the transfer on a multi handle of its own, so that the wait between
// steps is the caller's: an unframed body that has been silent long enough
// ends the transfer as complete (endedBySilence).
CURLcode performWaiting(CURL* easy, SyncState& state, bool& endedBySilence) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  bool done = false;
  size_t bodySeen = 0;
  auto lastReceived = std::chrono::steady_clock::now();
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      result = msg->data.result;
      done = true;
    }
    if (done || running == 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (state.body.size() != bodySeen) {
      bodySeen = state.body.size();
      lastReceived = now;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (state.headEnded && state.unframed) {
      const auto silentSince = std::max(lastReceived, state.headEndedAt);
      if (now - silentSince >= HttpClient::kUnframedBodySilence) {
        endedBySilence = true;
        break;
      }
      wait = std::chrono::ceil<std::chrono::milliseconds>(silentSince + HttpClient::kUnframedBodySilence - now);
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

HttpClient::HttpClient(CurlMulti& multi, asio::io_context& loop)
    : multi_(multi), loop_(loop), mainLoop_(&loop == &mainContext()), owner_(std::this_thread::get_id()) {}

bool HttpClient::onLoopThread() const {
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

HttpClient::Result HttpClient::sendSynchronousRequest(const HttpRequest& request) {
  Result result;
  if (request.url.empty()) {
    result.error = curlError(CURLE_URL_MALFORMAT);
    return result;
  }
  initCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    result.error = curlError(CURLE_FAILED_INIT);
    return result;
  }
  CURL* h = easy.get();
  SyncState state;
  state.easy = h;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) break;
    headers.release();
    headers.reset(grown);
  }
  const long timeoutMs = static_cast<long>(std::max<int64_t>(request.timeout.count(), 1));
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onSyncBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onSyncHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  // The timeout is one of inactivity, as for the asynchronous requests:
  // connecting, then receiving nothing at all, for that long.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeoutMs + 999) / 1000));
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  bool endedBySilence = false;
  const CURLcode code = performWaiting(h, state, endedBySilence);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) {
    state.head.status = status;
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      state.head.effectiveUrl = effective;
    result.response = state.head;
  }
  if (state.tooLarge) {
    result.error = bodyTooLargeError();
  } else if (code != CURLE_OK && !endedBySilence) {
    result.error = curlError(code);
  } else {
    result.body = std::move(state.body);
  }
  return result;
}

}  // namespace platform
