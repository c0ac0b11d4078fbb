// One connection of the media web server: its socket, the bytes received,
// the reply being written and a deadline.  Every pending handler holds the
// connection; the manager holds the live set.  All of it runs on the
// server's one thread.
//
// Time limits: a connection waiting for a request with nothing sent is
// closed after kIdleTimeout; a request head must be whole within
// kHeadTimeout of when the wait for it began, however slowly its bytes
// come; a write that makes no progress for kWriteTimeout ends the
// connection.  Its descriptors (the socket, and the file a reply reads)
// count against the manager's budget.
#pragma once

#include "host_app/media_reply.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace hostapp {

class MediaConnectionManager;

inline constexpr auto kIdleTimeout = std::chrono::seconds(5);
inline constexpr auto kHeadTimeout = std::chrono::seconds(10);
inline constexpr auto kWriteTimeout = std::chrono::seconds(30);
inline constexpr auto kRefusalTimeout = std::chrono::seconds(1);

class MediaConnection : public std::enable_shared_from_this<MediaConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  MediaConnection(asio::ip::tcp::socket socket, MediaConnectionManager& manager);
  MediaConnection(const MediaConnection&) = delete;
  MediaConnection& operator=(const MediaConnection&) = delete;

  void start();
  // Closes the socket; pending handlers end with operation_aborted.
  void stop();

  // For a connection the server has no room for: reads its request head
  // (for at most kRefusalTimeout), answers 503 and closes; its descriptor
  // is not counted.  refuseNow: answers at once without reading and closes
  // (an answer a client still sending may lose).
  void startRefusing();
  void refuseNow();

  // The descriptors it holds: its socket while open, and its reply's file.
  size_t descriptorsHeld() const;
  // Since when it may be made to go for another: while it waits for a
  // request, since that wait began; while its reply has made no write
  // progress for kStallGrace, since its last progress.  None otherwise.
  std::optional<Clock::time_point> evictableSince(Clock::time_point now) const;

 private:
  enum class State { awaitingRequest, replying, stopped };

  void awaitRequest();
  void takeHead();
  void readMore();
  void onRead(const std::error_code& ec, size_t n);
  void answer(MediaReply reply);
  void writeNext();
  void writeSome();
  void onWritten(const std::error_code& ec, size_t n);
  void finishReply();
  void setDeadline(Clock::time_point when);
  void onDeadline();

  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  MediaConnectionManager& manager_;
  State state_ = State::awaitingRequest;
  bool refusing_ = false;  // answers 503 to whatever it reads
  Clock::time_point waitingSince_;
  bool deadlineWatched_ = false;

  std::string received_;  // bytes not yet taken as a head
  size_t searched_ = 0;   // how many of them were searched for its end
  std::array<char, 4096> chunk_{};

  MediaReply reply_;
  bool headSent_ = false;
  size_t part_ = 0;  // the body part being written
  bool partTextSent_ = false;
  uint64_t partSent_ = 0;  // of its file bytes
  std::string out_;        // what the write under way sends
  size_t outSent_ = 0;     // of it
  bool writing_ = false;   // a write waits on the client
  Clock::time_point lastProgress_;
};

}  // namespace hostapp
