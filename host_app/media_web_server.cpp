#include "host_app/media_web_server.h"

#include "host_app/media_connection.h"
#include "host_app/media_connection_manager.h"
#include "hostapi/host_interfaces.h"
#include "platform/core/log.h"

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

namespace hostapp {

namespace {

// How many descriptors the connections may hold at once (a socket each,
// and a file each while it answers): what the descriptor limit leaves
// after a reserve for the rest of the process.
size_t descriptorBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 8192;
  const rlim_t reserve = 128;
  return static_cast<size_t>(std::clamp<rlim_t>(limit.rlim_cur > reserve ? limit.rlim_cur - reserve : 16, 16, 8192));
}

// One descriptor kept open for nothing, so that an accept that fails for
// want of descriptors can still take the connection: closed, the
// connection accepted into its place, and opened again once that
// connection has been answered or another made room.
class ReserveDescriptor {
 public:
  ReserveDescriptor() { reopen(); }
  ~ReserveDescriptor() { release(); }
  ReserveDescriptor(const ReserveDescriptor&) = delete;
  ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool reopen() {
    if (fd_ < 0) fd_ = ::eventfd(0, EFD_CLOEXEC);
    return fd_ >= 0;
  }

 private:
  int fd_ = -1;
};

// asio reports errno values in a category of its own.
bool outOfDescriptors(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || (ec.category() == asio::system_category() && ec.value() == ENFILE);
}

// A listening server: its own io_context, run by one thread.
class RunningServer {
 public:
  RunningServer() : acceptor_(io_), retry_(io_), connections_(descriptorBudget()) {
    connections_.setOnReleased([this] { onReleased(); });
  }
  ~RunningServer() { stop(); }

  // Binds and listens on 127.0.0.1:port (0: any free port); the port, or
  // 0 with *error set.
  int listen(int port, std::string* error) {
    std::error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
    // SO_REUSEADDR only, never SO_REUSEPORT: a second server (another
    // host, another device root) must not share the port.
    if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    const int bound = ec ? 0 : acceptor_.local_endpoint(ec).port();
    if (ec || bound <= 0) {
      *error = ec.message();
      return 0;
    }
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return bound;
  }

  void stop() {
    if (!thread_.joinable()) return;
    // Handlers see operation_aborted and let go; run() returns once none
    // is left.
    asio::post(io_, [this] {
      std::error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
      connections_.stopAll();
    });
    thread_.join();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (outOfDescriptors(ec) && reserve_.held()) {
        takeWithReserve();
        accept();
        return;
      }
      if (ec) {
        // Out of descriptors with no reserve, say: try again shortly
        // rather than spin.
        if (!acceptErrorLogged_) platform::LogError("media web server: cannot accept a connection: %@", ec.message());
        acceptErrorLogged_ = true;
        retrying_ = true;
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](const std::error_code&) {
          // Expired, or woken early because a descriptor came free.
          retrying_ = false;
          if (!acceptor_.is_open()) return;
          reserve_.reopen();
          accept();
        });
        return;
      }
      acceptErrorLogged_ = false;
      reserve_.reopen();
      connections_.start(std::make_shared<MediaConnection>(std::move(socket), connections_));
      accept();
    });
  }

  // The process ran out of descriptors (the rest of it holds more than its
  // share): the reserve makes room for the waiting connection, which gets
  // the place of the longest idle connection, or else a 503.
  void takeWithReserve() {
    reserve_.release();
    std::error_code ec;
    asio::ip::tcp::socket socket(io_);
    acceptor_.non_blocking(true, ec);
    if (!ec) acceptor_.accept(socket, ec);
    std::error_code ignored;
    acceptor_.non_blocking(false, ignored);
    if (!ec) {
      auto connection = std::make_shared<MediaConnection>(std::move(socket), connections_);
      if (connections_.evictOne()) {
        connections_.start(connection);
      } else {
        connections_.refuse(connection);
      }
    }
    if (!reserveLogged_)
      platform::LogWarning(
          "media web server: the process is out of descriptors; the longest idle connection makes room, "
          "else a new one is answered 503");
    reserveLogged_ = true;
    // Only once a descriptor is free again (a connection let its go); until
    // then an accept that fails waits.
    reserve_.reopen();
  }

  // A connection let its descriptors go: the reserve is taken again, and
  // an accept waiting for want of descriptors tries now.
  void onReleased() {
    if (reserve_.held() || !reserve_.reopen()) return;
    if (retrying_) retry_.cancel();
  }

  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  MediaConnectionManager connections_;
  ReserveDescriptor reserve_;
  bool acceptErrorLogged_ = false;
  bool reserveLogged_ = false;
  bool retrying_ = false;  // an accept waits on retry_
  std::thread thread_;
};

struct ServerState {
  std::mutex mutex;  // serialises start and stop
  std::unique_ptr<RunningServer> server;
  int configuredPort = hostapi::kMediaWebServerPort;
  int boundPort = 0;
  std::string failure = "it was not started";  // why it does not listen
};

ServerState& state() {
  // Never destroyed: a server still running at exit must not meet a
  // destroyed state on its thread.
  static ServerState* s = new ServerState();
  return *s;
}

}  // namespace

void startMediaWebServer() {
  ServerState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.server) return;
  auto server = std::make_unique<RunningServer>();
  std::string error;
  const int bound = server->listen(s.configuredPort, &error);
  if (!bound) {
    s.failure = "cannot listen on 127.0.0.1:" + std::to_string(s.configuredPort) + ": " + error;
    platform::LogError("media web server: %@", s.failure);
    return;
  }
  s.server = std::move(server);
  s.boundPort = bound;
  s.failure.clear();
}

void stopMediaWebServer() {
  ServerState& s = state();
  // Joined under the lock (its thread never takes it), so that a start
  // that follows finds the port free again.
  std::lock_guard lock(s.mutex);
  if (s.server) s.failure = "it was stopped";
  s.server.reset();
  s.boundPort = 0;
}

bool mediaWebServerRunning() {
  ServerState& s = state();
  std::lock_guard lock(s.mutex);
  return s.server != nullptr;
}

int mediaWebServerPort() {
  ServerState& s = state();
  std::lock_guard lock(s.mutex);
  return s.server ? s.boundPort : s.configuredPort;
}

std::optional<std::string> mediaWebServerURL(std::string* whyNot) {
  ServerState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.server) {
    if (whyNot) *whyNot = s.failure;
    return std::nullopt;
  }
  return "http://127.0.0.1:" + std::to_string(s.boundPort) + hostapi::kMediaWebServerPath;
}

void setMediaWebServerPortForTesting(int port) {
  ServerState& s = state();
  std::lock_guard lock(s.mutex);
  s.configuredPort = port;
}

}  // namespace hostapp
