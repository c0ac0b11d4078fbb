// The HTTP client of the AirPlay requests: a request is sent
// asynchronously, with its completion run as an operation of a given queue.
//
// A request that sets no timeout has the platform default (60 s without
// anything received).  A response body larger than kMaxBodyLength fails the
// request.  Redirects are not followed: a receiver answers for itself.
//
// The body is delivered whatever the status, a request for credentials
// (401, 407) included.  A response whose head announces neither a length
// nor chunked framing ends with its connection; receivers send such
// replies and keep the connection open, so once its body has been silent
// for kUnframedBodySilence after the head, the response is complete with
// what came.
#pragma once

#include "platform/net/http_request.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace asio {
class io_context;
}  // namespace asio

namespace platform {

class CurlMulti;
class OperationQueue;

class HttpClient {
 public:
  static constexpr size_t kMaxBodyLength = 8 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kUnframedBodySilence{1000};

  // error: why the request failed (curl's category; a body over the limit
  // is curl's "maximum file size exceeded"), empty on success; response:
  // the head of the final response, when one arrived; body: the whole body,
  // null when the request failed.
  using Completion =
      std::function<void(std::error_code error, const HttpResponseHead* response, const std::vector<uint8_t>* body)>;

  // Requests go out on multi, whose transfers loop runs; both outlive the
  // client, which is built on the thread that runs loop.
  HttpClient(CurlMulti& multi, asio::io_context& loop);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The client on the process's main loop (for the host program and tests;
  // the service is handed its own).
  static HttpClient& forMainLoop();

  // Starts the request on the client's loop and returns at once.  Any
  // thread.  The completion runs once, as an operation added to queue.
  void sendAsynchronousRequest(HttpRequest request, OperationQueue& queue, Completion completion);

 private:
  // Whether the caller is on the loop's thread, where a request starts at
  // once (a later one cannot overtake it).
  bool onLoopThread() const;

  CurlMulti& multi_;
  asio::io_context& loop_;
  const bool mainLoop_;
  const std::thread::id owner_;
};

}  // namespace platform
