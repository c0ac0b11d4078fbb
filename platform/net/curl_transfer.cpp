#include "platform/net/curl_transfer.h"

#include "platform/core/text.h"
#include "platform/net/http_head_parser.h"

#include <asio/error.hpp>

#include <string>

namespace platform {

namespace curl {

namespace {
// Curl's codes, easy and multi, as errors.

class CurlCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int code) const override {
    if (code >= kMultiCodeOffset) return curl_multi_strerror(static_cast<CURLMcode>(code - kMultiCodeOffset));
    return curl_easy_strerror(static_cast<CURLcode>(code));
  }
};

}  // namespace

std::error_code curlError(CURLcode code) { return {static_cast<int>(code), curlErrorCategory()}; }
std::error_code multiError(CURLMcode code) { return {kMultiCodeOffset + static_cast<int>(code), curlErrorCategory()}; }
std::error_code abortedError() { return asio::error::operation_aborted; }

std::error_code configure(Transfer& t, curl_write_callback onHeader, curl_write_callback onWrite) {
  CURL* easy = curl_easy_init();
  if (!easy) return curlError(CURLE_OUT_OF_MEMORY);
  t.easy.reset(easy);
  const HttpRequest& r = t.request;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.errorBuffer);
  set(CURLOPT_NOSIGNAL, 1L);
  // A proxy's CONNECT answer is not the server's response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, onWrite);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_PROTOCOLS_STR, t.options.allowedProtocols.c_str());
  set(CURLOPT_REDIR_PROTOCOLS_STR, t.options.allowedProtocols.c_str());
  set(CURLOPT_FOLLOWLOCATION, t.options.followRedirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, t.options.maxRedirects);
  if (t.options.receiveBufferSize > 0) set(CURLOPT_BUFFERSIZE, static_cast<long>(t.options.receiveBufferSize));
  if (t.options.acceptEncoding) set(CURLOPT_ACCEPT_ENCODING, t.options.acceptEncoding->c_str());
  // The timeout is a limit on silence, not on the whole transfer: the
  // connection must be made within it, and the idle timer (see armIdle)
  // ends a transfer that then receives nothing for that long.  curl's
  // low-speed limit is not used: it averages over several seconds, so a
  // stall after some data would only be noticed seconds late.
  // A request may give the connection a shorter limit of its own.
  const std::chrono::milliseconds connectLimit =
      r.connectTimeout.count() > 0 && (r.timeout.count() <= 0 || r.connectTimeout < r.timeout) ? r.connectTimeout
                                                                                               : r.timeout;
  if (connectLimit.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));

  if (r.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.method == "POST" || !r.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      set(CURLOPT_POSTFIELDS, r.body.data());
    }
  }

  curl_slist* list = nullptr;
  bool failed = false;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next)
      failed = true;
    else
      list = next;
  };
  for (const auto& [name, value] : r.headers)
    append(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends an empty value
  // curl would hold a body back for a "100 Continue" that few servers send.
  if (!r.body.empty() && !r.valueForField("Expect")) append("Expect:");
  t.headerList.reset(list);
  if (failed) return curlError(CURLE_OUT_OF_MEMORY);
  if (list) set(CURLOPT_HTTPHEADER, list);
  return rc == CURLE_OK ? std::error_code() : curlError(rc);
}

}  // namespace curl

using curl::curlError;

const std::error_category& curlErrorCategory() {
  static const curl::CurlCategory category;
  return category;
}

bool isTransientTransferError(std::error_code error) {
  if (error.category() != curlErrorCategory()) return false;
  switch (static_cast<CURLcode>(error.value())) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

std::error_code authenticationRequiredError() { return curlError(CURLE_LOGIN_DENIED); }

bool isAllowedUrl(std::string_view url, std::string_view allowedSchemes, std::string* reason) {
  auto refuse = [&](std::string text) {
    if (reason) *reason = std::move(text);
    return false;
  };
  const std::string text(url);
  if (text.empty()) return refuse("the URL is empty");
  if (text.find('\0') != std::string::npos) return refuse("the URL holds a NUL character");
  CURLU* parsed = curl_url();
  if (!parsed) return refuse("out of memory");
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(parsed, curl_url_cleanup);
  // Any scheme parses here; which ones are allowed is decided below.
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return refuse(std::string("the URL does not parse: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return refuse("the URL has no scheme");
  const std::string schemeText = scheme;
  curl_free(scheme);
  char* host = nullptr;
  const bool hasHost = curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  curl_free(host);

  bool allowed = false;
  std::string_view rest = allowedSchemes;
  while (!rest.empty() && !allowed) {
    const size_t comma = rest.find(',');
    allowed = equalsIgnoringCase(trimmed(rest.substr(0, comma), kWhiteSpace), schemeText);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!allowed) return refuse("the scheme \"" + schemeText + "\" is not one of " + std::string(allowedSchemes));
  if (!hasHost) return refuse("the URL has no host");
  return true;
}

}  // namespace platform
