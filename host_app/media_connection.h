// One connection of the media web server: its socket, the bytes received,
// the reply being written and a deadline.  Every pending handler holds the
// connection; the manager holds the live set.  All of it runs on the
// server's one thread.
//
// Time limits: a connection waiting for a request with nothing sent is
// closed after kIdleTimeout; a request head must be whole within
// kHeadTimeout of when the wait for it began, however slowly its bytes
// come; a write that makes no progress for kWriteTimeout ends the
// connection.
#pragma once

#include "host_app/media_reply.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>

namespace hostapp {

class MediaConnectionManager;

inline constexpr auto kIdleTimeout = std::chrono::seconds(5);
inline constexpr auto kHeadTimeout = std::chrono::seconds(10);
inline constexpr auto kWriteTimeout = std::chrono::seconds(30);

class MediaConnection : public std::enable_shared_from_this<MediaConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  MediaConnection(asio::ip::tcp::socket socket, MediaConnectionManager& manager);
  MediaConnection(const MediaConnection&) = delete;
  MediaConnection& operator=(const MediaConnection&) = delete;

  void start();
  // Closes the socket; pending handlers end with operation_aborted.
  void stop();

  // Waiting for a request rather than answering one, and since when: the
  // first to go when the server has no room for a new connection.
  bool awaitingRequest() const { return state_ == State::awaitingRequest; }
  Clock::time_point waitingSince() const { return waitingSince_; }

 private:
  enum class State { awaitingRequest, replying, stopped };

  void awaitRequest();
  void takeHead();
  void readMore();
  void onRead(const std::error_code& ec, size_t n);
  void answer(MediaReply reply);
  void writeNext();
  void onWritten(const std::error_code& ec);
  void finishReply();
  void setDeadline(Clock::time_point when);
  void onDeadline();

  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  MediaConnectionManager& manager_;
  State state_ = State::awaitingRequest;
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
};

}  // namespace hostapp
