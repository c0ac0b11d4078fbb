// libcurl's multi-socket interface on one loop: the multi handle, the
// transfer table, and the turns curl's work takes.  Each concern of its own
// is in a file of its own: a transfer's easy handle and options
// (curl_transfer.h), the socket watching (curl_socket_watch.h) and curl's
// timer (curl_timer.h).
//
// Rules this file keeps (they come from libcurl's documentation):
// - never remove or add a handle inside a libcurl callback: a cancel asked
//   for from a header or write callback makes that callback return an abort
//   value, or is carried out once the callback has returned;
// - never call back into curl from inside its timer callback (the timer
//   expires from the loop);
// - finished transfers are collected with curl_multi_info_read after every
//   socket_action; the result is copied before the handle is removed;
// - curl reads a ready socket again and again within one socket_action (as
//   long as data keeps coming, up to a hundred reads of a whole buffer), so
//   fast transfers could hold the loop for as long as their data lasts.
//   All of curl's work takes one turn per pass of the loop: a turn begins
//   with the first piece of work (a socket's readiness, the timer, a
//   resume) and posts a handler that ends it, which runs once the loop has
//   served what was queued meanwhile (the bus among it).  Once the turn
//   has lasted its length, each transfer that gets body data pauses (its write
//   callback answers CURL_WRITEFUNC_PAUSE, so curl keeps that data), and
//   ready sockets and timer expiries wait; the handler that ends the turn
//   begins the next one with what waited, in order, for another turn.
//   On the main loop a turn lasts 500 us; a loop of transfers alone (a lane
//   of the transfer engine) gives longer turns, as nothing else waits there
//   but its other transfers.
//   (A turn for each socket or resume instead would let sixteen transfers
//   hold the loop sixteen turns long.)
// - a transfer its owner paused (pauseReceiving) is paused the same way, at
//   its next write, and continues only once neither its owner nor a turn
//   holds it.
#include "platform/net/curl_multi.h"

#include "platform/core/main_loop.h"
#include "platform/net/curl_socket_watch.h"
#include "platform/net/curl_timer.h"
#include "platform/net/curl_transfer.h"
#include "platform/net/http_head_parser.h"

#include <curl/curl.h>
#include <asio/error.hpp>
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

// How long curl's work may hold the main loop in one pass before the rest
// waits until the loop has served what else is queued.
constexpr auto kMainLoopTurn = std::chrono::microseconds(500);

using curl::abortedError;
using curl::curlError;
using curl::multiError;
using curl::SocketEntry;
using curl::Transfer;

}  // namespace

struct CurlMulti::Impl {
  Impl(asio::io_context& loop, std::function<bool()> owner, std::chrono::microseconds turn)
      : turnLength(turn),
        ctx(loop),
        timer(ctx, [this] { onTimerExpired(); }),
        watch(ctx, [this](const std::shared_ptr<SocketEntry>& entry, int flags) { onReady(entry, flags); }),
        onOwnerThread(std::move(owner)) {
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
    watch.clear();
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
    t->owner = this;
    const TransferId id = t->id;
    t->setupError = refusing ? abortedError() : curl::configure(*t, &Impl::onHeader, &Impl::onWrite);
    transfers.emplace(id, std::move(t));
    // Added from the loop, never from inside a callback; a transfer that
    // could not be set up completes from the loop too, so that start()
    // always returns before any handler runs.
    asio::post(ctx, [this, id] { attach(id); });
    return id;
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
    auto* impl = static_cast<Impl*>(t->owner);
    const size_t length = size * count;
    t->lastReceived = std::chrono::steady_clock::now();
    if (t->cancelRequested || t->dataRefused) return 0;
    // Once the final head is in, further header lines are trailers.
    if (t->finalResponse) return length;
    // A status line starts a new response (after a redirect, a 100, a
    // challenge); only the empty line ends the head.
    if (addHeaderLine(t->head, std::string_view(buffer, length)) != HeadLine::End) return length;
    InCallback inCallback(impl);
    return impl->endOfHead(*t) ? length : 0;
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
    auto* impl = static_cast<Impl*>(t->owner);
    const size_t length = size * count;
    t->lastReceived = std::chrono::steady_clock::now();
    if (t->cancelRequested || t->dataRefused) return CURL_WRITEFUNC_ERROR;
    if (!t->finalResponse) return length;  // the body of a response that is not the answer
    // curl keeps these bytes and hands them over again when continued.
    if (t->pausedByOwner) {
      t->receivePaused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (impl->turnUsedUp()) {
      impl->pauseForTurn(*t);
      t->receivePaused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->handlers.onData) {
      InCallback inCallback(impl);
      if (!t->handlers.onData(data, length)) {
        t->dataRefused = true;
        return CURL_WRITEFUNC_ERROR;
      }
      if (!t->inBatch && t->handlers.onDataBatchEnd) {
        t->inBatch = true;
        impl->batch.push_back(t->id);
      }
    }
    return t->cancelRequested ? CURL_WRITEFUNC_ERROR : length;
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* impl = static_cast<Impl*>(userp);
    return impl->watch.update(impl->multi, s, what);
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    static_cast<Impl*>(userp)->timer.set(timeoutMs);
    return 0;
  }

  void onTimerExpired() {
    if (turnUsedUp()) {
      timerDeferred = true;
      return;
    }
    socketAction(CURL_SOCKET_TIMEOUT, 0);
  }

  // ---- Turns ------------------------------------------------------------

  // Begins a turn unless one is under way; its end is posted at once.
  void beginWork() {
    if (turnOpen) return;
    turnOpen = true;
    turnStart = std::chrono::steady_clock::now();
    asio::post(ctx, [this] { endTurn(); });
  }

  bool turnUsedUp() const { return turnOpen && std::chrono::steady_clock::now() - turnStart >= turnLength; }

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
      if (!entry->removed) watch.arm(entry);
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

  // ---- Sockets --------------------------------------------------------

  // A watched socket is ready (curl_socket_watch.h).
  void onReady(const std::shared_ptr<SocketEntry>& entry, int flags) {
    if (turnUsedUp()) {
      // Served in the next turn, and watched again after that.
      if (entry->deferredFlags == 0) deferredSockets.push_back(entry);
      entry->deferredFlags |= flags;
      return;
    }
    socketAction(entry->fd, flags);
    // socket_action may have dropped the entry, or armed it itself.
    if (!entry->removed) watch.arm(entry);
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
    timerDeferred = false;
    curl_multi_cleanup(multi);
    watch.clear();
    deferredSockets.clear();
    multi = newMulti();
    for (TransferId id : ids) finish(id, CURLE_OK, multiError(rc));
  }

  const std::chrono::microseconds turnLength;
  asio::io_context& ctx;
  curl::CurlTimer timer;
  curl::SocketWatch watch;
  std::function<bool()> onOwnerThread;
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
};

CurlMulti& CurlMulti::forMainLoop() {
  // Never destroyed, like the loop itself: handlers may still be queued.
  static CurlMulti* instance = new CurlMulti(mainContext(), [] { return isMainThread(); }, kMainLoopTurn);
  return *instance;
}

CurlMulti::CurlMulti(asio::io_context& loop, std::function<bool()> onOwnerThread, std::chrono::microseconds turn)
    : impl_(std::make_unique<Impl>(loop, std::move(onOwnerThread), turn)) {}
CurlMulti::~CurlMulti() = default;

CurlMulti::TransferId CurlMulti::start(HttpRequest request, TransferOptions options, TransferHandlers handlers) {
  assert(impl_->onOwnerThread());
  return impl_->start(std::move(request), std::move(options), std::move(handlers));
}

void CurlMulti::cancel(TransferId id) {
  assert(impl_->onOwnerThread());
  impl_->cancel(id);
}

void CurlMulti::cancelAll() {
  assert(impl_->onOwnerThread());
  assert(impl_->callbackDepth == 0);
  impl_->cancelAll();
}

void CurlMulti::pauseReceiving(TransferId id) {
  assert(impl_->onOwnerThread());
  impl_->pauseReceiving(id);
}

void CurlMulti::resumeReceiving(TransferId id) {
  assert(impl_->onOwnerThread());
  impl_->resumeReceiving(id);
}

size_t CurlMulti::activeTransfers() const { return impl_->transfers.size(); }

}  // namespace platform
