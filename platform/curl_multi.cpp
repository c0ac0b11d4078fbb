// libcurl's multi-socket interface on the main loop.
//
// Three kinds of state, kept apart:
// - global: the multi handle and the one timer that carries curl's timeout;
// - per transfer: a Transfer owning its easy handle, header list, error
//   buffer and handlers, found again through CURLOPT_PRIVATE;
// - per socket: an entry holding the directions curl wants and a
//   stream_descriptor over curl's fd.  The descriptor is released, never
//   closed: the fd belongs to curl.
//
// Rules this file keeps (they come from libcurl's documentation):
// - never remove or add a handle inside a libcurl callback: a cancel asked
//   for from a header or write callback makes that callback return an abort
//   value, or is carried out once the callback has returned;
// - never call back into curl from inside its timer callback: a zero timeout
//   only expires the loop timer, which calls curl from the loop;
// - finished transfers are collected with curl_multi_info_read after every
//   socket_action; the result is copied before the handle is removed;
// - the socket callback may drop an entry while socket_action runs, so wait
//   handlers hold their entry by shared_ptr and check its removed flag;
// - curl reads a ready socket again and again within one socket_action (as
//   long as data keeps coming, up to a hundred reads of a whole buffer), so
//   fast transfers could hold the loop for as long as their data lasts.
//   All of curl's work takes one turn per pass of the loop: a turn begins
//   with the first piece of work (a socket's readiness, the timer, a
//   resume) and posts a handler that ends it, which runs once the loop has
//   served what was queued meanwhile (the bus among it).  Once the turn
//   has lasted kTurn, each transfer that gets body data pauses (its write
//   callback answers CURL_WRITEFUNC_PAUSE, so curl keeps that data), and
//   ready sockets and timer expiries wait; the handler that ends the turn
//   begins the next one with what waited, in order, for another kTurn.
//   (A turn for each socket or resume instead would let sixteen transfers
//   hold the loop sixteen turns long.)
// - a transfer its owner paused (pauseReceiving) is paused the same way, at
//   its next write, and continues only once neither its owner nor a turn
//   holds it.
#include "platform/curl_multi.h"

#include "platform/http_head_parser.h"
#include "platform/main_loop.h"

#include <curl/curl.h>
#include <poll.h>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cassert>
#include <cerrno>
#include <charconv>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

// Codes of the multi interface share the category, offset past the easy
// codes.
constexpr int kMultiCodeOffset = 1000;

// How long curl's work may hold the loop in one pass before the rest waits
// until the loop has served what else is queued.
constexpr auto kTurn = std::chrono::microseconds(500);

class CurlCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int code) const override {
    if (code >= kMultiCodeOffset) return curl_multi_strerror(static_cast<CURLMcode>(code - kMultiCodeOffset));
    return curl_easy_strerror(static_cast<CURLcode>(code));
  }
};

std::error_code curlError(CURLcode code) { return {static_cast<int>(code), curlErrorCategory()}; }
std::error_code multiError(CURLMcode code) { return {kMultiCodeOffset + static_cast<int>(code), curlErrorCategory()}; }
// asio's own: handlers compare with asio::error::operation_aborted.
std::error_code abortedError() { return asio::error::operation_aborted; }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

const std::error_category& curlErrorCategory() {
  static const CurlCategory category;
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
    allowed = equalsIgnoringCase(trimHeaderText(rest.substr(0, comma)), schemeText);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!allowed) return refuse("the scheme \"" + schemeText + "\" is not one of " + std::string(allowedSchemes));
  if (!hasHost) return refuse("the URL has no host");
  return true;
}

struct CurlMulti::Impl {
  struct Transfer {
    TransferId id = 0;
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
    bool pausedForTurn = false;  // waits in waitingForTurn for the next turn
    bool pausedByOwner = false;  // pauseReceiving: its body is held back
    bool receivePaused = false;  // a write answered CURL_WRITEFUNC_PAUSE; curl waits for CONT
    std::error_code setupError;  // the transfer could not be set up
    Impl* impl = nullptr;
    // When anything (a header line, body bytes) last arrived.
    std::chrono::steady_clock::time_point lastReceived;
    std::optional<asio::steady_timer> idleTimer;
  };

  struct SocketEntry {
    SocketEntry(asio::io_context& ctx, curl_socket_t s) : fd(s), descriptor(ctx) {}
    curl_socket_t fd;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    asio::posix::stream_descriptor descriptor;
    bool readWaiting = false;
    bool writeWaiting = false;
    bool removed = false;
    int deferredFlags = 0;  // readiness that waits for the next turn
  };

  Impl() : ctx(mainContext()), timer(ctx) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    multi = newMulti();
  }

  ~Impl() {
    timer.cancel();
    for (auto& [id, t] : transfers)
      if (t->attached) curl_multi_remove_handle(multi, t->easy.get());
    // The socket callback may still fire during cleanup; the table is there.
    curl_multi_cleanup(multi);
    for (auto& [fd, entry] : sockets) dropEntry(*entry);
    sockets.clear();
    transfers.clear();
  }

  CURLM* newMulti() {
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    return m;
  }

  // ---- Transfers --------------------------------------------------------

  TransferId start(HttpRequest request, TransferOptions options, TransferHandlers handlers) {
    auto t = std::make_unique<Transfer>();
    t->id = nextId++;
    t->request = std::move(request);
    t->options = std::move(options);
    t->handlers = std::move(handlers);
    t->impl = this;
    const TransferId id = t->id;
    t->setupError = refusing ? abortedError() : configure(*t);
    transfers.emplace(id, std::move(t));
    // Added from the loop, never from inside a callback; a transfer that
    // could not be set up completes from the loop too, so that start()
    // always returns before any handler runs.
    asio::post(ctx, [this, id] { attach(id); });
    return id;
  }

  std::error_code configure(Transfer& t) {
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
    set(CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &Impl::onWrite);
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

  void attach(TransferId id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;  // cancelled before it was added
    Transfer& t = *it->second;
    if (t.setupError) {
      finish(id, CURLE_OK, t.setupError);
      return;
    }
    const CURLMcode rc = curl_multi_add_handle(multi, t.easy.get());
    if (rc != CURLM_OK) {
      finish(id, CURLE_OK, multiError(rc));
      return;
    }
    t.attached = true;
    if (t.request.timeout.count() > 0) {
      t.lastReceived = std::chrono::steady_clock::now();
      t.idleTimer.emplace(ctx);
      armIdle(t);
    }
  }

  // The deadline actor of one transfer: it fires when the transfer has been
  // silent for its timeout, or re-arms for the time left.
  void armIdle(Transfer& t) {
    t.idleTimer->expires_at(t.lastReceived + t.request.timeout);
    t.idleTimer->async_wait([this, id = t.id](const std::error_code& ec) {
      if (ec) return;
      auto it = transfers.find(id);
      if (it == transfers.end()) return;
      Transfer& transfer = *it->second;
      // Held back by its owner: the silence is not the server's.
      if (transfer.pausedByOwner) transfer.lastReceived = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - transfer.lastReceived >= transfer.request.timeout)
        finish(id, CURLE_OK, curlError(CURLE_OPERATION_TIMEDOUT));
      else
        armIdle(transfer);
    });
  }

  void cancel(TransferId id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    Transfer& t = *it->second;
    t.cancelRequested = true;
    if (callbackDepth > 0) {
      // Inside a header or write callback: that transfer's callbacks now
      // return an abort value, and the removal happens from the loop.
      asio::post(ctx, [this, id] { cancel(id); });
      return;
    }
    finish(id, CURLE_OK, abortedError());
  }

  void pauseReceiving(TransferId id) {
    auto it = transfers.find(id);
    if (it != transfers.end()) it->second->pausedByOwner = true;  // its next write pauses it
  }

  void resumeReceiving(TransferId id) {
    auto it = transfers.find(id);
    if (it == transfers.end() || !it->second->pausedByOwner) return;
    Transfer& t = *it->second;
    t.pausedByOwner = false;
    t.lastReceived = std::chrono::steady_clock::now();
    if (!t.receivePaused) return;
    // curl is not called back from inside its own callbacks.
    if (callbackDepth > 0)
      asio::post(ctx, [this, id] { continueReceiving(id); });
    else
      continueReceiving(id);
  }

  void cancelAll() {
    refusing = true;
    std::vector<TransferId> ids;
    for (const auto& [id, t] : transfers) ids.push_back(id);
    // A completion may start (refused) transfers or cancel others: each id
    // is looked up again.
    for (TransferId id : ids) cancel(id);
  }

  // Removes the transfer from curl and from the table, then completes it.
  void finish(TransferId id, CURLcode result, std::error_code forced = {}) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    if (t->attached) curl_multi_remove_handle(multi, t->easy.get());
    t->attached = false;

    std::error_code ec = forced;
    if (t->cancelRequested)
      ec = abortedError();
    else if (!ec && t->authRequested)
      ec = authenticationRequiredError();
    else if (!ec && t->dataRefused)
      ec = abortedError();
    else if (!ec && result != CURLE_OK)
      ec = curlError(result);
    if (!t->finalResponse && t->head.effectiveUrl.empty()) t->head.effectiveUrl = t->request.url;

    if (t->inBatch && t->handlers.onDataBatchEnd) t->handlers.onDataBatchEnd();
    auto onComplete = std::move(t->handlers.onComplete);
    HttpResponseHead head = std::move(t->head);
    t.reset();
    if (onComplete) onComplete(ec, head);
  }

  // ---- curl's callbacks -------------------------------------------------

  // Marks the time user handlers run inside a libcurl callback.
  struct InCallback {
    explicit InCallback(Impl* i) : impl(i) { ++impl->callbackDepth; }
    ~InCallback() { --impl->callbackDepth; }
    Impl* impl;
  };

  static size_t onHeader(char* buffer, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t length = size * count;
    t->lastReceived = std::chrono::steady_clock::now();
    if (t->cancelRequested || t->dataRefused) return 0;
    // Once the final head is in, further header lines are trailers.
    if (t->finalResponse) return length;
    // A status line starts a new response (after a redirect, a 100, a
    // challenge); only the empty line ends the head.
    if (addHeaderLine(t->head, std::string_view(buffer, length)) != HeadLine::End) return length;
    InCallback inCallback(t->impl);
    return t->impl->endOfHead(*t) ? length : 0;
  }

  // A response's header section is complete.  False aborts the transfer.
  bool endOfHead(Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    t.head.status = status;
    char* effective = nullptr;
    if (curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      t.head.effectiveUrl = effective;
    if (status >= 100 && status < 200) return true;  // interim; the real head follows
    // A redirect that curl follows: its head and body are not the answer.
    if (t.options.followRedirects && status >= 300 && status < 400 && headerValue(t.head, "Location")) return true;
    if (status == 401 || status == 407) {
      if (t.handlers.onAuthenticationRequest) t.handlers.onAuthenticationRequest(t.head);
      if (t.options.failOnAuthenticationRequest) {
        t.authRequested = true;
        return false;
      }
    }
    t.head.contentLength = announcedLength(t.head);
    t.finalResponse = true;
    if (t.handlers.onResponse) t.handlers.onResponse(t.head);
    return !t.cancelRequested;
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t length = size * count;
    t->lastReceived = std::chrono::steady_clock::now();
    if (t->cancelRequested || t->dataRefused) return CURL_WRITEFUNC_ERROR;
    if (!t->finalResponse) return length;  // the body of a response that is not the answer
    // curl keeps these bytes and hands them over again when continued.
    if (t->pausedByOwner) {
      t->receivePaused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->impl->turnUsedUp()) {
      t->impl->pauseForTurn(*t);
      t->receivePaused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->handlers.onData) {
      InCallback inCallback(t->impl);
      if (!t->handlers.onData(data, length)) {
        t->dataRefused = true;
        return CURL_WRITEFUNC_ERROR;
      }
      if (!t->inBatch && t->handlers.onDataBatchEnd) {
        t->inBatch = true;
        t->impl->batch.push_back(t->id);
      }
    }
    return t->cancelRequested ? CURL_WRITEFUNC_ERROR : length;
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* impl = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      impl->removeSocket(s);
      return 0;
    }
    std::shared_ptr<SocketEntry> entry;
    if (auto it = impl->sockets.find(s); it != impl->sockets.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<SocketEntry>(impl->ctx, s);
      std::error_code ec;
      entry->descriptor.assign(s, ec);
      if (ec) return -1;
      impl->sockets.emplace(s, entry);
      curl_multi_assign(impl->multi, s, entry.get());
    }
    entry->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
    impl->arm(entry);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* impl = static_cast<Impl*>(userp);
    const uint64_t generation = ++impl->timerGeneration;
    if (timeoutMs < 0) {
      impl->timer.cancel();
      return 0;
    }
    // Zero too goes through the loop: curl is never called from here.
    impl->timer.expires_after(std::chrono::milliseconds(timeoutMs));
    impl->timer.async_wait([impl, generation](const std::error_code& ec) {
      if (ec || generation != impl->timerGeneration) return;
      if (impl->turnUsedUp()) {
        impl->timerDeferred = true;
        return;
      }
      impl->socketAction(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // ---- Turns ------------------------------------------------------------

  // Begins a turn unless one is under way; its end is posted at once.
  void beginWork() {
    if (turnOpen) return;
    turnOpen = true;
    turnStart = std::chrono::steady_clock::now();
    asio::post(ctx, [this] { endTurn(); });
  }

  bool turnUsedUp() const { return turnOpen && std::chrono::steady_clock::now() - turnStart >= kTurn; }

  void pauseForTurn(Transfer& t) {
    if (t.pausedForTurn) return;
    t.pausedForTurn = true;
    waitingForTurn.push_back(t.id);
  }

  // The loop has served what was queued during the turn: what waited for a
  // turn gets the next one, in the order it came, for as long as it lasts.
  void endTurn() {
    turnOpen = false;
    if (!timerDeferred && deferredSockets.empty() && waitingForTurn.empty()) return;
    beginWork();
    if (timerDeferred) {
      timerDeferred = false;
      socketAction(CURL_SOCKET_TIMEOUT, 0);
    }
    while (!deferredSockets.empty() && !turnUsedUp()) {
      std::shared_ptr<SocketEntry> entry = std::move(deferredSockets.front());
      deferredSockets.pop_front();
      const int flags = entry->deferredFlags;
      entry->deferredFlags = 0;
      if (entry->removed) continue;
      socketAction(entry->fd, flags);
      if (!entry->removed) arm(entry);
    }
    while (!waitingForTurn.empty() && !turnUsedUp()) {
      const TransferId id = waitingForTurn.front();
      waitingForTurn.pop_front();
      auto it = transfers.find(id);
      if (it == transfers.end() || !it->second->pausedForTurn) continue;  // ended meanwhile
      it->second->pausedForTurn = false;
      continueReceiving(id);
    }
  }

  // From the loop, outside curl, once neither a turn nor the owner holds
  // the transfer: the data curl kept is handed over inside
  // curl_easy_pause, then curl goes on from its own timer.
  void continueReceiving(TransferId id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;  // ended meanwhile
    Transfer& t = *it->second;
    if (t.pausedForTurn || t.pausedByOwner || !t.receivePaused) return;
    if (turnUsedUp()) {
      pauseForTurn(t);
      return;
    }
    t.receivePaused = false;
    beginWork();
    const CURLcode rc = curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
    endBatches();
    if (rc != CURLE_OK) finish(id, rc);
    collectFinished();
  }

  // ---- Sockets ----------------------------------------------------------

  void dropEntry(SocketEntry& entry) {
    entry.removed = true;
    // Pending waits end with operation_aborted; the fd stays open for curl.
    entry.descriptor.release();
  }

  void removeSocket(curl_socket_t s) {
    auto it = sockets.find(s);
    if (it == sockets.end()) return;
    std::shared_ptr<SocketEntry> entry = std::move(it->second);
    sockets.erase(it);
    curl_multi_assign(multi, s, nullptr);
    dropEntry(*entry);
  }

  // Arms one wait for each wanted direction that has none.
  void arm(const std::shared_ptr<SocketEntry>& entry) {
    if ((entry->want & CURL_POLL_IN) && !entry->readWaiting) startWait(entry, CURL_POLL_IN);
    if ((entry->want & CURL_POLL_OUT) && !entry->writeWaiting) startWait(entry, CURL_POLL_OUT);
  }

  void startWait(const std::shared_ptr<SocketEntry>& entry, int direction) {
    const bool read = direction == CURL_POLL_IN;
    (read ? entry->readWaiting : entry->writeWaiting) = true;
    // The loop's reactor is edge-triggered: a socket that is ready already
    // (data left from before, a reused connection that is writable) would
    // wait for an edge that never comes.  Such a socket is served at once.
    pollfd p{entry->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      asio::post(ctx, [this, entry, direction] { onReady(entry, direction, {}); });
      return;
    }
    entry->descriptor.async_wait(
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        [this, entry, direction](const std::error_code& ec) { onReady(entry, direction, ec); });
  }

  void onReady(const std::shared_ptr<SocketEntry>& entry, int direction, const std::error_code& ec) {
    const bool read = direction == CURL_POLL_IN;
    (read ? entry->readWaiting : entry->writeWaiting) = false;
    if (entry->removed || ec == asio::error::operation_aborted) return;
    if (!(entry->want & direction)) return;  // curl stopped wanting it meanwhile
    int flags = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (ec) flags |= CURL_CSELECT_ERR;
    if (turnUsedUp()) {
      // Served in the next turn, and watched again after that.
      if (entry->deferredFlags == 0) deferredSockets.push_back(entry);
      entry->deferredFlags |= flags;
      return;
    }
    socketAction(entry->fd, flags);
    // socket_action may have dropped the entry, or armed it itself.
    if (!entry->removed) arm(entry);
  }

  void socketAction(curl_socket_t s, int flags) {
    beginWork();
    int running = 0;
    const CURLMcode rc = curl_multi_socket_action(multi, s, flags, &running);
    if (rc != CURLM_OK) {
      rebuild(rc);
      return;
    }
    endBatches();
    collectFinished();
  }

  // Tells every transfer that received body data in this round that the
  // round is over.
  void endBatches() {
    if (batch.empty()) return;
    std::vector<TransferId> ids;
    ids.swap(batch);
    for (TransferId id : ids) {
      auto it = transfers.find(id);
      if (it == transfers.end() || !it->second->inBatch) continue;
      it->second->inBatch = false;
      // A copy: the handler may cancel, and so destroy, its transfer.
      auto handler = it->second->handlers.onDataBatchEnd;
      handler();
    }
  }

  void collectFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The message does not outlive the handle's removal: copy first.
      const CURLcode result = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (t) finish(t->id, result);
    }
  }

  // After socket_action failed the multi's state is unknown: every transfer
  // fails and a new multi handle takes its place.
  void rebuild(CURLMcode rc) {
    std::vector<TransferId> ids;
    for (auto& [id, t] : transfers) {
      ids.push_back(id);
      if (t->attached) curl_multi_remove_handle(multi, t->easy.get());
      t->attached = false;
    }
    timer.cancel();
    ++timerGeneration;
    timerDeferred = false;
    curl_multi_cleanup(multi);
    for (auto& [fd, entry] : sockets) dropEntry(*entry);
    sockets.clear();
    deferredSockets.clear();
    multi = newMulti();
    for (TransferId id : ids) finish(id, CURLE_OK, multiError(rc));
  }

  asio::io_context& ctx;
  asio::steady_timer timer;
  uint64_t timerGeneration = 0;
  CURLM* multi = nullptr;
  TransferId nextId = 1;
  int callbackDepth = 0;
  bool refusing = false;                                     // after cancelAll(): no new transfers
  bool turnOpen = false;                                     // a turn is under way; its end is queued
  std::chrono::steady_clock::time_point turnStart;           // when it began
  bool timerDeferred = false;                                // curl's timer expired after the turn was used up
  std::deque<std::shared_ptr<SocketEntry>> deferredSockets;  // ready after the turn was used up
  std::deque<TransferId> waitingForTurn;                     // paused for a turn, in order
  std::vector<TransferId> batch;                             // transfers with onData calls in this round
  std::unordered_map<TransferId, std::unique_ptr<Transfer>> transfers;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>> sockets;
};

CurlMulti& CurlMulti::forMainLoop() {
  // Never destroyed, like the loop itself: handlers may still be queued.
  static CurlMulti* instance = new CurlMulti();
  return *instance;
}

CurlMulti::CurlMulti() : impl_(std::make_unique<Impl>()) {}
CurlMulti::~CurlMulti() = default;

CurlMulti::TransferId CurlMulti::start(HttpRequest request, TransferOptions options, TransferHandlers handlers) {
  assert(isMainThread());
  return impl_->start(std::move(request), std::move(options), std::move(handlers));
}

void CurlMulti::cancel(TransferId id) {
  assert(isMainThread());
  impl_->cancel(id);
}

void CurlMulti::cancelAll() {
  assert(isMainThread());
  assert(impl_->callbackDepth == 0);
  impl_->cancelAll();
}

void CurlMulti::pauseReceiving(TransferId id) {
  assert(isMainThread());
  impl_->pauseReceiving(id);
}

void CurlMulti::resumeReceiving(TransferId id) {
  assert(isMainThread());
  impl_->resumeReceiving(id);
}

size_t CurlMulti::activeTransfers() const { return impl_->transfers.size(); }

}  // namespace platform
