// One transfer of the curl multi (curl_multi.h), and what turns curl's
// codes into errors.  A Transfer owns its easy handle, header list and
// error buffer, and carries the request, options and handlers it was
// started with; CURLOPT_PRIVATE (and the header and write data) point back
// to it.  The multi's transfer table owns the transfers.  Private to the
// curl files of this folder.
#pragma once

#include "platform/net/curl_multi.h"
#include "platform/net/http_request.h"

#include <curl/curl.h>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

namespace platform::curl {

// Codes of the multi interface share the category, offset past the easy
// codes.
inline constexpr int kMultiCodeOffset = 1000;

std::error_code curlError(CURLcode code);
std::error_code multiError(CURLMcode code);
// asio's own: handlers compare with asio::error::operation_aborted.
std::error_code abortedError();

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  CurlMulti::TransferId id = 0;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  HttpRequest request;  // holds the URL and body curl points at
  TransferOptions options;
  TransferHandlers handlers;
  HttpResponseHead head;       // the response being read
  bool finalResponse = false;  // head is the final one; its body is delivered
  bool authRequested = false;  // ended because the server asked for credentials
  bool dataRefused = false;    // onData asked to stop
  bool cancelRequested = false;
  bool attached = false;       // added to the multi handle
  bool inBatch = false;        // onData ran in the current round
  bool pausedForTurn = false;  // waits for the next turn
  bool pausedByOwner = false;  // pauseReceiving: its body is held back
  bool receivePaused = false;  // a write answered CURL_WRITEFUNC_PAUSE; curl waits for CONT
  std::error_code setupError;  // the transfer could not be set up
  void* owner = nullptr;       // the multi's state, for curl's callbacks
  // When anything (a header line, body bytes) last arrived.
  std::chrono::steady_clock::time_point lastReceived;
  std::optional<asio::steady_timer> idleTimer;
};

// Makes t's easy handle and sets every option of its request: the URL,
// method, body and headers, the schemes allowed, redirects, the receive
// buffer, the content coding, the connect timeout, and the two callbacks
// (with t as their data).
std::error_code configure(Transfer& t, curl_write_callback onHeader, curl_write_callback onWrite);

}  // namespace platform::curl
