#include "platform/bus/bus_call_queue.h"

#include "platform/bus/bus_connection.h"
#include "platform/core/log.h"
#include "platform/core/memory_release.h"

#include <systemd/sd-bus.h>
#include <asio/post.hpp>

#include <algorithm>
#include <cassert>

namespace platform {

namespace {
// A backlog this large leaves freed memory behind in the allocator's
// arenas; it is handed back once the queue is empty again.
constexpr size_t kTrimAfter = 1024;
}  // namespace

void BusCallQueue::MessageUnref::operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }

BusCallQueue::BusCallQueue(BusConnection& connection, std::function<void(sd_bus_message*)> serve, std::string busyError)
    : connection_(connection), serve_(std::move(serve)), busyError_(std::move(busyError)), pace_(connection.loop()) {}

BusCallQueue::~BusCallQueue() {
  *alive_ = false;
  pace_.cancel();
}

void BusCallQueue::refill(std::chrono::steady_clock::time_point now) {
  const double earned = std::chrono::duration<double>(now - refilled_).count() * static_cast<double>(kCallsPerSecond);
  tokens_ = std::min(static_cast<double>(kCallBurst), tokens_ + earned);
  refilled_ = now;
}

void BusCallQueue::push(sd_bus_message* call) {
  assert(connection_.onLoopThread());
  const char* sender = sd_bus_message_get_sender(call);
  const std::string key = sender ? sender : "";  // a peer connection has no sender name
  auto& calls = bySender_[key];
  if (calls.size() >= kMaxCallsPerSender) {
    const auto now = std::chrono::steady_clock::now();
    busyTokens_ = std::min(static_cast<double>(kBusyRepliesPerSecond),
                           busyTokens_ + std::chrono::duration<double>(now - busyRefilled_).count() *
                                             static_cast<double>(kBusyRepliesPerSecond));
    busyRefilled_ = now;
    if (!sd_bus_message_get_expect_reply(call)) {
      ++dropped_;  // nobody waits for its answer
    } else if (busyTokens_ >= 1) {
      busyTokens_ -= 1;
      ++refused_;
      sd_bus_reply_method_errorf(call, busyError_.c_str(), "too many calls from %s are waiting (%zu); try again later",
                                 sender ? sender : "this client", kMaxCallsPerSender);
    } else {
      if (droppedInFlood_++ == 0)
        LogWarning(
            "message bus: a flood of calls (more than %lu waiting from %@); calls beyond are dropped unanswered "
            "until it ends",
            static_cast<unsigned long>(kMaxCallsPerSender), key);
      ++dropped_;
    }
    return;
  }
  if (calls.empty()) fresh_.push_back(key);
  calls.emplace_back(sd_bus_message_ref(call));
  ++waiting_;
  if (waiting_ > peak_) peak_ = waiting_;
  scheduleTurn();
}

void BusCallQueue::clear() {
  bySender_.clear();
  fresh_.clear();
  order_.clear();
  waiting_ = 0;
}

void BusCallQueue::dropSender(const std::string& sender) {
  auto it = bySender_.find(sender);
  if (it == bySender_.end()) return;
  waiting_ -= it->second.size();
  bySender_.erase(it);
  // Its place in the turns is skipped when it comes.
}

void BusCallQueue::scheduleTurn() {
  if (turnPosted_) return;
  turnPosted_ = true;
  // Posted behind what the loop has already: the connection is read (and
  // new senders queued) between two turns.
  asio::post(connection_.loop(), [this, alive = alive_] {
    if (!*alive) return;
    turnPosted_ = false;
    turn();
  });
}

void BusCallQueue::turn() {
  refill(std::chrono::steady_clock::now());
  size_t served = 0;
  bool waitForToken = false;
  while (served < kCallsPerTurn && !(fresh_.empty() && order_.empty())) {
    auto& from = fresh_.empty() ? order_ : fresh_;
    auto it = bySender_.find(from.front());
    if (it == bySender_.end() || it->second.empty()) {  // it left
      from.pop_front();
      continue;
    }
    // Only calls that wait for an answer are paced (a one-way message
    // costs the daemon no answer, and the progress messages a listener
    // gets come that way, many a second).
    const bool paced = sd_bus_message_get_expect_reply(it->second.front().get()) > 0;
    if (paced && tokens_ < 1) {
      waitForToken = true;
      break;
    }
    const std::string sender = std::move(from.front());
    from.pop_front();
    if (paced) {
      tokens_ -= 1;
      ++served;
    }
    Call call = std::move(it->second.front());
    it->second.pop_front();
    --waiting_;
    if (it->second.empty())
      bySender_.erase(it);
    else
      order_.push_back(sender);
    serve_(call.get());
  }
  // The replies were queued outside a processing pass.
  connection_.rearm();
  if (!fresh_.empty() || !order_.empty()) {
    if (!waitForToken) {
      scheduleTurn();
      return;
    }
    // Out of tokens: the next turn when one is earned.
    turnPosted_ = true;
    const auto wait = std::chrono::duration<double>((1 - tokens_) / static_cast<double>(kCallsPerSecond));
    pace_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    pace_.async_wait([this, alive = alive_](const std::error_code& ec) {
      if (ec || !*alive) return;
      turnPosted_ = false;
      turn();
    });
    return;
  }
  if (droppedInFlood_ > 0)
    LogWarning("message bus: the flood of calls ended; %lu calls were dropped unanswered",
               static_cast<unsigned long>(droppedInFlood_));
  if (peak_ >= kTrimAfter) releaseFreeMemory();
  peak_ = 0;
  droppedInFlood_ = 0;
}

}  // namespace platform
