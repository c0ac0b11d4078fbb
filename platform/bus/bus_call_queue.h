// Method calls a served object has taken, answered one sender after
// another, so that a client that floods the service with calls does not
// hold up another's.
//
// The bus daemon hands a service the calls of all its clients in one
// stream, and it is the daemon, routing every call and every reply, that a
// flood of calls saturates first: a quiet client's call then waits in the
// daemon behind the flood, before the service ever sees it, however the
// service orders what it reads.  (Measured: ten clients with 1,000 calls
// outstanding each keep the daemon at 94 % of a core and the service at
// 12 %; a call of another client waited a second.)  The service's lever is
// how fast it answers: a flooding client's next calls follow its replies.
// So calls are taken off the connection as they come into a queue per
// sender and answered at most kCallsPerSecond in all (after a burst of
// kCallBurst; one-way messages, which need no answer, are not counted
// and never wait for the pace), one per sender in turn, at most
// kCallsPerTurn calls per turn of
// the main loop, which then reads the connection again.  A flood's calls
// then wait here, against its own window of outstanding calls, rather than
// in the daemon ahead of everyone's.  A sender with nothing waiting goes
// ahead of those with a backlog: a client that waits for each answer gets
// it at the next call answered.
//
// At most kMaxCallsPerSender wait for one sender.  A call beyond them is
// answered at once with the busy error, up to kBusyRepliesPerSecond such
// answers in all; beyond that it is dropped unanswered (its caller's own
// time-out ends it), with one log line per flood: a client that sends
// without waiting for answers (100,000 calls at once) would otherwise have
// the service and the daemon spend the flood answering it, and memory grow
// with the answers the daemon has not taken yet.
#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct sd_bus_message;

namespace platform {

class BusConnection;

inline constexpr size_t kCallsPerTurn = 16;
inline constexpr size_t kCallsPerSecond = 1000;
inline constexpr size_t kCallBurst = 200;
inline constexpr size_t kMaxCallsPerSender = 1024;
inline constexpr size_t kBusyRepliesPerSecond = 200;

class BusCallQueue {
 public:
  // serve answers one call taken from connection; busyError names the
  // error a call beyond the sender's bound is answered with.  On the
  // connection's loop thread.
  BusCallQueue(BusConnection& connection, std::function<void(sd_bus_message*)> serve, std::string busyError);
  ~BusCallQueue();
  BusCallQueue(const BusCallQueue&) = delete;
  BusCallQueue& operator=(const BusCallQueue&) = delete;

  // Takes a call (a reference of its own) to be served in a later turn.
  void push(sd_bus_message* call);
  // Drops every waiting call unanswered (their connection went).
  void clear();
  // Drops the calls of a sender that left the bus.
  void dropSender(const std::string& sender);
  // Calls refused with the busy error, and dropped, since the queue began.
  size_t refused() const { return refused_; }
  size_t dropped() const { return dropped_; }
  size_t waiting() const { return waiting_; }
  size_t senders() const { return bySender_.size(); }

 private:
  struct MessageUnref {
    void operator()(sd_bus_message* m) const;
  };
  using Call = std::unique_ptr<sd_bus_message, MessageUnref>;

  void scheduleTurn();
  void turn();
  // Adds the tokens earned since the last refill.
  void refill(std::chrono::steady_clock::time_point now);

  BusConnection& connection_;
  std::function<void(sd_bus_message*)> serve_;
  std::string busyError_;
  std::map<std::string, std::deque<Call>> bySender_;
  std::deque<std::string> fresh_;  // senders whose first waiting call came while they had none: served first
  std::deque<std::string> order_;  // senders with a backlog, the next to be served first
  size_t waiting_ = 0;
  size_t peak_ = 0;  // the most that waited since the queue was last empty
  size_t refused_ = 0, dropped_ = 0;
  size_t droppedInFlood_ = 0;  // since the queue was last empty
  double busyTokens_ = kBusyRepliesPerSecond;
  std::chrono::steady_clock::time_point busyRefilled_ = std::chrono::steady_clock::now();
  bool turnPosted_ = false;
  double tokens_ = kCallBurst;  // calls that may be answered now
  std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
  asio::steady_timer pace_;  // the next turn, when the tokens ran out
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform
