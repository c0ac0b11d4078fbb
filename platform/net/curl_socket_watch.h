// The sockets curl asks to have watched, for the curl multi
// (curl_multi.h).  Each socket's entry holds the directions curl wants and
// a stream_descriptor over curl's fd that is released, never closed: the fd
// belongs to curl.  One readiness wait per wanted direction, never two;
// the multi re-arms an entry after each socket_action while it is still
// there.  Handlers hold their entry by shared_ptr and check its removed
// flag, because socket_action may drop the entry while it runs.  Private
// to the curl files of this folder.
#pragma once

#include <curl/curl.h>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>
#include <system_error>
#include <unordered_map>

namespace platform::curl {

struct SocketEntry {
  SocketEntry(asio::io_context& ctx, curl_socket_t s) : fd(s), descriptor(ctx) {}
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  asio::posix::stream_descriptor descriptor;
  bool readWaiting = false;
  bool writeWaiting = false;
  bool removed = false;
  int deferredFlags = 0;  // readiness that waits for the next turn (the multi's)
};

class SocketWatch {
 public:
  // A watched socket is ready: flags are CURL_CSELECT_IN or _OUT, with
  // _ERR when the wait failed.  The entry is still wanted in that
  // direction and not removed.
  using Ready = std::function<void(const std::shared_ptr<SocketEntry>& entry, int flags)>;

  SocketWatch(asio::io_context& ctx, Ready ready) : ctx_(ctx), ready_(std::move(ready)) {}
  ~SocketWatch() { clear(); }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // curl's socket callback: what is CURL_POLL_IN, _OUT, _INOUT or
  // _REMOVE.  -1 when the descriptor cannot be watched.
  int update(CURLM* multi, curl_socket_t s, int what);
  // Arms one wait for each wanted direction that has none.
  void arm(const std::shared_ptr<SocketEntry>& entry);
  // Drops every entry (the multi is gone or rebuilt).
  void clear();

 private:
  void remove(CURLM* multi, curl_socket_t s);
  void startWait(const std::shared_ptr<SocketEntry>& entry, int direction);
  void onWaited(const std::shared_ptr<SocketEntry>& entry, int direction, const std::error_code& ec);

  asio::io_context& ctx_;
  Ready ready_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>> sockets_;
};

}  // namespace platform::curl
