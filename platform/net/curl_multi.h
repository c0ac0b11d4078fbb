// HTTP transfers on libcurl's multi interface, driven by one loop: curl's
// sockets are watched by that loop and its timer is a loop timer, so every
// callback below runs on the loop's thread.  The main loop has one (for the
// AirPlay client's requests); each thread of the transfer engine
// (transfer_engine.h) has one of its own.
#pragma once

#include "platform/net/http_request.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}  // namespace asio
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

struct TransferOptions {
  bool followRedirects = true;
  long maxRedirects = 20;
  // Schemes allowed for the request and for every redirect.
  std::string allowedProtocols = "http,https";
  // The receive buffer curl is given (0: curl's default).
  size_t receiveBufferSize = 0;
  // Fail, rather than answer, when the server asks for credentials.
  bool failOnAuthenticationRequest = true;
  // When set, sent as Accept-Encoding ("" offers every coding curl
  // decodes), and a body sent with a content coding curl knows (gzip,
  // deflate...) reaches onData decoded, whatever was offered.  Unset: no
  // header, and bodies arrive as sent.
  std::optional<std::string> acceptEncoding;
};

struct TransferHandlers {
  // The final response's header section arrived (not a redirect's, not a
  // credential request's).
  std::function<void(const HttpResponseHead& head)> onResponse;
  // A chunk of the final response's body.  Return false to abort the
  // transfer, which then completes with operation_aborted.
  std::function<bool(const char* data, size_t length)> onData;
  // The transfer ended: ec is empty when the whole body arrived.  Runs
  // exactly once, after the transfer has been removed from curl.
  std::function<void(std::error_code ec, const HttpResponseHead& head)> onComplete;
  // Optional: the server asked for credentials (a 401 or 407 response,
  // whose head is passed).  With failOnAuthenticationRequest the transfer
  // then ends with authenticationRequiredError().
  std::function<void(const HttpResponseHead& challenge)> onAuthenticationRequest;
  // Optional: the reads of one round have ended.  curl hands the body to
  // onData in pieces of at most 16 KiB, however much one read brought in;
  // this runs once curl has returned to the loop after a round in which
  // onData was called (and before onComplete), so a handler can treat what
  // came in one round as one chunk.  Runs outside curl: it may cancel.
  std::function<void()> onDataBatchEnd;
};

// Errors of transfers: curl's codes in their own category.
const std::error_category& curlErrorCategory();
// Whether a transfer's error is one a later try may well not meet: the
// connection reset or dropped, a send or receive that failed, nothing or
// part of the answer received, a time-out.  (A refused connection, a name
// that does not resolve, a TLS failure are not.)
bool isTransientTransferError(std::error_code error);
// The error a transfer ends with when the server asked for credentials and
// failOnAuthenticationRequest was set (curl's "login denied").
std::error_code authenticationRequiredError();

// Whether url is an absolute URL that curl can parse, with a host and one
// of the comma-separated schemes (compared case-insensitively).  On false,
// reason (when given) says what is wrong.
bool isAllowedUrl(std::string_view url, std::string_view allowedSchemes = "http,https", std::string* reason = nullptr);

class CurlMulti {
 public:
  using TransferId = uint64_t;

  // The instance of the main loop.
  static CurlMulti& forMainLoop();
  // Transfers driven by loop; onOwnerThread tells whether the caller runs
  // on the thread that runs it (every method below asserts it).  curl's
  // work holds the loop for at most turn in one pass before what else is
  // queued there runs (see curl_multi.cpp).
  CurlMulti(asio::io_context& loop, std::function<bool()> onOwnerThread, std::chrono::microseconds turn);

  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  ~CurlMulti();

  // Starts a transfer; returns at once.  The loop's thread, like all
  // below (the main thread for forMainLoop()).
  TransferId start(HttpRequest request, TransferOptions options, TransferHandlers handlers);
  // Ends a transfer; its onComplete runs with operation_aborted.
  void cancel(TransferId id);
  // Holds a transfer's body back until resumeReceiving: onData is not
  // called meanwhile (curl keeps what it has and stops reading the
  // socket), and the time paused does not count towards the silence
  // limit.  For a handler that cannot take more yet (its writes are
  // behind).  Main thread; also from inside the transfer's handlers.
  void pauseReceiving(TransferId id);
  void resumeReceiving(TransferId id);
  // At shutdown: cancels every transfer, and from then on refuses new ones
  // (they complete with operation_aborted, from the loop).  Main thread,
  // outside curl's callbacks.
  void cancelAll();
  size_t activeTransfers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
