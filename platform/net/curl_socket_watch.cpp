#include "platform/net/curl_socket_watch.h"

#include <poll.h>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace platform::curl {

int SocketWatch::update(CURLM* multi, curl_socket_t s, int what) {
  if (what == CURL_POLL_REMOVE) {
    remove(multi, s);
    return 0;
  }
  std::shared_ptr<SocketEntry> entry;
  if (auto it = sockets_.find(s); it != sockets_.end()) {
    entry = it->second;
  } else {
    entry = std::make_shared<SocketEntry>(ctx_, s);
    std::error_code ec;
    entry->descriptor.assign(s, ec);
    if (ec) return -1;
    sockets_.emplace(s, entry);
    curl_multi_assign(multi, s, entry.get());
  }
  entry->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
  arm(entry);
  return 0;
}

void SocketWatch::clear() {
  for (auto& [fd, entry] : sockets_) {
    entry->removed = true;
    // Pending waits end with operation_aborted; the fd stays open for curl.
    entry->descriptor.release();
  }
  sockets_.clear();
}

void SocketWatch::remove(CURLM* multi, curl_socket_t s) {
  auto it = sockets_.find(s);
  if (it == sockets_.end()) return;
  std::shared_ptr<SocketEntry> entry = std::move(it->second);
  sockets_.erase(it);
  curl_multi_assign(multi, s, nullptr);
  entry->removed = true;
  entry->descriptor.release();
}

void SocketWatch::arm(const std::shared_ptr<SocketEntry>& entry) {
  if ((entry->want & CURL_POLL_IN) && !entry->readWaiting) startWait(entry, CURL_POLL_IN);
  if ((entry->want & CURL_POLL_OUT) && !entry->writeWaiting) startWait(entry, CURL_POLL_OUT);
}

void SocketWatch::startWait(const std::shared_ptr<SocketEntry>& entry, int direction) {
  const bool read = direction == CURL_POLL_IN;
  (read ? entry->readWaiting : entry->writeWaiting) = true;
  // The loop's reactor is edge-triggered: a socket that is ready already
  // (data left from before, a reused connection that is writable) would
  // wait for an edge that never comes.  Such a socket is served at once.
  pollfd p{entry->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
  if (::poll(&p, 1, 0) > 0) {
    asio::post(ctx_, [this, entry, direction] { onWaited(entry, direction, {}); });
    return;
  }
  entry->descriptor.async_wait(
      read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
      [this, entry, direction](const std::error_code& ec) { onWaited(entry, direction, ec); });
}

void SocketWatch::onWaited(const std::shared_ptr<SocketEntry>& entry, int direction, const std::error_code& ec) {
  const bool read = direction == CURL_POLL_IN;
  (read ? entry->readWaiting : entry->writeWaiting) = false;
  if (entry->removed || ec == asio::error::operation_aborted) return;
  if (!(entry->want & direction)) return;  // curl stopped wanting it meanwhile
  int flags = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  if (ec) flags |= CURL_CSELECT_ERR;
  ready_(entry, flags);
}

}  // namespace platform::curl
