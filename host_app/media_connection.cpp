#include "host_app/media_connection.h"

#include "host_app/media_connection_manager.h"
#include "platform/core/log.h"

#include <asio/buffer.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hostapp {

namespace {
// File bytes read and written per step.
constexpr size_t kChunk = 64 * 1024;
}  // namespace

MediaConnection::MediaConnection(asio::ip::tcp::socket socket, MediaConnectionManager& manager)
    : socket_(std::move(socket)), deadline_(socket_.get_executor()), manager_(manager) {}

void MediaConnection::start() { awaitRequest(); }

void MediaConnection::startRefusing() {
  refusing_ = true;
  state_ = State::awaitingRequest;
  waitingSince_ = Clock::now();
  setDeadline(waitingSince_ + kRefusalTimeout);
  takeHead();
}

void MediaConnection::refuseNow() {
  state_ = State::stopped;
  std::error_code ec;
  socket_.non_blocking(true, ec);
  const MediaReply reply = errorReply(503, true);
  std::string bytes = reply.head;
  for (const auto& part : reply.body) bytes += part.text;
  // Small enough for any socket's send buffer.
  socket_.write_some(asio::buffer(bytes), ec);
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // What came already is read, so that the close sends no reset.
  for (size_t n = 1; n > 0 && !ec;) n = socket_.read_some(asio::buffer(chunk_), ec);
  socket_.close(ec);
}

size_t MediaConnection::descriptorsHeld() const {
  return (socket_.is_open() ? 1 : 0) + (reply_.file && *reply_.file ? 1 : 0);
}

std::optional<MediaConnection::Clock::time_point> MediaConnection::evictableSince(Clock::time_point now) const {
  if (refusing_) return std::nullopt;
  if (state_ == State::awaitingRequest) return waitingSince_;
  if (state_ == State::replying && writing_ && now - lastProgress_ >= kStallGrace) return lastProgress_;
  return std::nullopt;
}

void MediaConnection::stop() {
  if (state_ == State::stopped) return;
  state_ = State::stopped;
  std::error_code ec;
  socket_.close(ec);
  deadline_.cancel();
  reply_ = MediaReply();
  manager_.remove(shared_from_this());
}

void MediaConnection::awaitRequest() {
  state_ = State::awaitingRequest;
  waitingSince_ = Clock::now();
  // Bytes of a next request may be here already (pipelined).
  setDeadline(waitingSince_ + (received_.empty() ? kIdleTimeout : kHeadTimeout));
  takeHead();
}

void MediaConnection::takeHead() {
  const auto end = endOfRequestHead(received_, searched_);
  if (!end) {
    searched_ = received_.size();
    if (received_.size() > kMaxRequestHead) {
      platform::LogWarning("media web server: a request head of more than %lu bytes; connection closed",
                    static_cast<unsigned long>(kMaxRequestHead));
      answer(errorReply(431, true));
      return;
    }
    readMore();
    return;
  }
  const std::string head = received_.substr(0, *end);
  received_.erase(0, *end);
  searched_ = 0;
  if (head.size() > kMaxRequestHead) {
    platform::LogWarning("media web server: a request head of more than %lu bytes; connection closed",
                  static_cast<unsigned long>(kMaxRequestHead));
    answer(errorReply(431, true));
    return;
  }
  std::string error;
  const auto request = parseRequestHead(head, &error);
  if (!request) {
    platform::LogWarning("media web server: bad request (%@); connection closed", error);
    answer(errorReply(400, true));
    return;
  }
  // Its file, if it names one, is one descriptor more.
  if (refusing_ || !manager_.makeRoomFor(*this)) {
    answer(errorReply(503, true));
    return;
  }
  MediaReply reply = replyFor(*request);
  if (!reply.refusal.empty())
    platform::LogWarning("media web server: %@ %@: %@", request->method, request->target, reply.refusal);
  answer(std::move(reply));
}

void MediaConnection::readMore() {
  socket_.async_read_some(asio::buffer(chunk_),
                          [self = shared_from_this()](const std::error_code& ec, size_t n) { self->onRead(ec, n); });
}

void MediaConnection::onRead(const std::error_code& ec, size_t n) {
  if (state_ == State::stopped) return;
  if (ec) {  // the client went, or we stopped it
    stop();
    return;
  }
  // The first bytes of a head: from now on the whole head is due.
  if (received_.empty() && n > 0) setDeadline(waitingSince_ + (refusing_ ? kRefusalTimeout : kHeadTimeout));
  received_.append(chunk_.data(), n);
  takeHead();
}

void MediaConnection::answer(MediaReply reply) {
  state_ = State::replying;
  reply_ = std::move(reply);
  headSent_ = false;
  part_ = 0;
  partTextSent_ = false;
  partSent_ = 0;
  writeNext();
}

void MediaConnection::writeNext() {
  out_.clear();
  if (!headSent_) {
    out_ = reply_.head;
    headSent_ = true;
  }
  // Texts as they come, and one chunk of the file at most per write.
  while (part_ < reply_.body.size()) {
    const MediaReply::Part& part = reply_.body[part_];
    if (!partTextSent_) {
      out_ += part.text;
      partTextSent_ = true;
    }
    if (partSent_ < part.length) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(part.length - partSent_, kChunk));
      const size_t at = out_.size();
      out_.resize(at + want);
      ssize_t got;
      do {
        got = ::pread(reply_.file->get(), out_.data() + at, want, static_cast<off_t>(part.offset + partSent_));
      } while (got < 0 && errno == EINTR);
      // A file that shrank under us ends the reply short: the client sees
      // fewer bytes than announced and the connection ends.
      if (got <= 0) {
        stop();
        return;
      }
      out_.resize(at + static_cast<size_t>(got));
      partSent_ += static_cast<uint64_t>(got);
      if (partSent_ < part.length) break;
    }
    ++part_;
    partTextSent_ = false;
    partSent_ = 0;
    if (out_.size() >= kChunk) break;
  }
  if (out_.empty()) {
    finishReply();
    return;
  }
  outSent_ = 0;
  lastProgress_ = Clock::now();
  setDeadline(lastProgress_ + kWriteTimeout);
  writeSome();
}

// Written a piece at a time, so that each byte the client takes counts as
// progress (for the write deadline, and against being made to go).
void MediaConnection::writeSome() {
  writing_ = true;
  socket_.async_write_some(asio::buffer(out_.data() + outSent_, out_.size() - outSent_),
                           [self = shared_from_this()](const std::error_code& ec, size_t n) { self->onWritten(ec, n); });
}

void MediaConnection::onWritten(const std::error_code& ec, size_t n) {
  writing_ = false;
  if (state_ == State::stopped) return;
  if (ec) {
    stop();
    return;
  }
  if (n > 0) {
    lastProgress_ = Clock::now();
    setDeadline(lastProgress_ + kWriteTimeout);
  }
  outSent_ += n;
  if (outSent_ < out_.size()) {
    writeSome();
    return;
  }
  writeNext();
}

void MediaConnection::finishReply() {
  const bool close = reply_.close;
  reply_ = MediaReply();  // closes the file
  if (close) {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    stop();
    return;
  }
  awaitRequest();
}

// One wait at a time watches the deadline; moving the deadline wakes it
// (operation_aborted), and it looks again.
void MediaConnection::setDeadline(Clock::time_point when) {
  deadline_.expires_at(when);
  if (deadlineWatched_) return;
  deadlineWatched_ = true;
  deadline_.async_wait([self = shared_from_this()](const std::error_code&) { self->onDeadline(); });
}

void MediaConnection::onDeadline() {
  deadlineWatched_ = false;
  if (state_ == State::stopped) return;
  if (deadline_.expiry() <= Clock::now()) {
    // A slow or idle client: an ordinary end, not worth a log line each.
    stop();
    return;
  }
  deadlineWatched_ = true;
  deadline_.async_wait([self = shared_from_this()](const std::error_code&) { self->onDeadline(); });
}

}  // namespace hostapp
