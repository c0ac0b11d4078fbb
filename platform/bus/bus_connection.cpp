#include "platform/bus/bus_connection.h"

#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/core/text.h"
#include "platform/files/device_root.h"
#include "platform/files/file_manager.h"

#include <systemd/sd-bus.h>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace platform {

namespace {

// How many sd_bus_process steps one pass takes before it lets the loop run
// other work; the rest of the drain follows in a posted continuation.
constexpr int kProcessBatch = 64;
constexpr auto kReconnectDelay = std::chrono::seconds(1);

// D-Bus address values escape everything outside [-0-9A-Za-z_/.\*] as %xx.
std::string escapeAddressValue(const std::string& value) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

uint64_t monotonicMicroseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

std::string runtimeBusAddressFile() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return {};
  return std::string(runtime) + "/ferrox/bus-address";
}

std::string sessionBusAddress() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st;
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + escapeAddressValue(socket);
  }
  auto trimmedAddress = [](std::string_view address) { return std::string(trimmed(address, kWhiteSpace)); };
  // The user's own runtime directory, outside the device root: read by
  // path, at most one line of it.
  if (const std::string file = runtimeBusAddressFile(); !file.empty()) {
    std::ifstream in(file);
    std::string address;
    if (in && std::getline(in, address) && !trimmedAddress(address).empty()) return trimmedAddress(address);
  }
  if (auto bytes = readFile(kBusAddressFile))
    return trimmedAddress(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return {};
}

void BusDeleter::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

BusPtr openSessionBus(std::string* error) {
  const std::string address = sessionBusAddress();
  if (address.empty()) {
    if (error) *error = "no session bus: DBUS_SESSION_BUS_ADDRESS is not set, and no private bus address was found";
    return nullptr;
  }
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) {
    if (error) *error = std::string("cannot create a bus connection: ") + std::strerror(-r);
    return nullptr;
  }
  BusPtr bus(raw);
  r = sd_bus_set_address(raw, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) {
    if (error) *error = "cannot connect to the session bus at " + address + ": " + std::strerror(-r);
    return nullptr;
  }
  return bus;
}

sd_bus* threadSessionBus(std::string* error) {
  thread_local BusPtr bus;
  if (bus && sd_bus_is_open(bus.get()) <= 0) bus.reset();
  if (!bus) bus = openSessionBus(error);
  return bus.get();
}

struct BusConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl() : timer(mainContext()), reconnectTimer(mainContext()) {}

  sd_bus* bus = nullptr;
  // A duplicate of the connection's descriptor, the loop's own: sd-bus
  // closes its descriptor itself when the connection ends (inside a
  // processing pass), and that number may be another file's before the
  // watch is dropped; the duplicate's stays ours until it is closed here.
  std::unique_ptr<asio::posix::stream_descriptor> fd;
  asio::steady_timer timer;                            // sd-bus's own time-out
  asio::steady_timer reconnectTimer;
  uint64_t timerDeadline = UINT64_MAX;
  uint64_t generation = 0;  // waits of an earlier connection see another value and do nothing
  bool readArmed = false;
  bool writeArmed = false;
  bool processing = false;
  bool continuationPosted = false;
  bool closeRequested = false;
  bool closed = false;
  bool reconnectPending = false;
  bool reportedUnavailable = false;
  std::vector<std::function<void(sd_bus*)>> hooks;

  bool open() {
    std::string error;
    BusPtr opened = openSessionBus(&error);
    if (!opened) {
      if (!reportedUnavailable) LogError("message bus: %@", error);
      reportedUnavailable = true;
      return false;
    }
    const int watched = ::fcntl(sd_bus_get_fd(opened.get()), F_DUPFD_CLOEXEC, 0);
    if (watched < 0) {
      LogError("message bus: cannot watch the connection: %@", std::string(std::strerror(errno)));
      return false;
    }
    auto descriptor = std::make_unique<asio::posix::stream_descriptor>(mainContext());
    std::error_code ec;
    descriptor->assign(watched, ec);
    if (ec) {
      LogError("message bus: cannot watch the connection: %@", ec.message());
      ::close(watched);
      return false;
    }
    reportedUnavailable = false;
    bus = opened.release();
    fd = std::move(descriptor);
    ++generation;
    readArmed = writeArmed = false;
    timerDeadline = UINT64_MAX;
    for (auto& hook : hooks) hook(bus);
    arm();
    return true;
  }

  // Stops watching and lets go of the connection (flushing it when asked).
  void drop(bool flush) {
    ++generation;
    if (fd) {
      std::error_code ec;
      fd->cancel(ec);
      fd->close(ec);
      fd.reset();
    }
    timer.cancel();
    timerDeadline = UINT64_MAX;
    readArmed = writeArmed = false;
    if (bus) {
      if (flush) sd_bus_flush(bus);
      sd_bus_close_unref(bus);
      bus = nullptr;
    }
  }

  void lost(int r) {
    LogError("message bus: connection lost: %@", std::string(std::strerror(-r)));
    drop(false);
    for (auto& hook : hooks) hook(nullptr);
    scheduleReconnect();
  }

  void scheduleReconnect() {
    if (closed || hooks.empty() || reconnectPending) return;
    reconnectPending = true;
    reconnectTimer.expires_after(kReconnectDelay);
    reconnectTimer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      self->reconnectPending = false;
      if (ec || self->closed || self->bus) return;
      if (!self->open()) self->scheduleReconnect();
    });
  }

  void process() {
    if (!bus || processing) return;
    processing = true;
    int r = 0;
    for (int i = 0; i < kProcessBatch; ++i) {
      r = sd_bus_process(bus, nullptr);
      if (r <= 0) break;
    }
    processing = false;
    if (closeRequested) {
      finishClose();
      return;
    }
    if (!bus) return;
    if (r < 0) {
      lost(r);
      return;
    }
    if (r > 0 && !continuationPosted) {
      continuationPosted = true;
      asio::post(mainContext(), [self = shared_from_this()] {
        self->continuationPosted = false;
        self->process();
      });
    }
    arm();
  }

  // Arms one wait per direction sd-bus wants, and the timer for its time-out.
  void arm() {
    if (!bus || processing) return;
    const int events = sd_bus_get_events(bus);
    if (events < 0) {
      lost(events);
      return;
    }
    const uint64_t gen = generation;
    auto self = shared_from_this();
    if ((events & POLLIN) && !readArmed) {
      readArmed = true;
      fd->async_wait(asio::posix::stream_descriptor::wait_read, [self, gen](const std::error_code& ec) {
        if (gen != self->generation) return;
        self->readArmed = false;
        if (!ec) self->process();
      });
    }
    if ((events & POLLOUT) && !writeArmed) {
      writeArmed = true;
      fd->async_wait(asio::posix::stream_descriptor::wait_write, [self, gen](const std::error_code& ec) {
        if (gen != self->generation) return;
        self->writeArmed = false;
        if (!ec) self->process();
      });
    }
    uint64_t deadline = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &deadline) < 0) deadline = UINT64_MAX;
    if (deadline == UINT64_MAX) {
      if (timerDeadline != UINT64_MAX) {
        timer.cancel();
        timerDeadline = UINT64_MAX;
      }
    } else if (deadline != timerDeadline) {
      timerDeadline = deadline;
      const uint64_t now = monotonicMicroseconds();
      // Microseconds are sd-bus's own unit, so nothing is rounded down here.
      timer.expires_after(std::chrono::microseconds(deadline > now ? deadline - now : 0));
      timer.async_wait([self, gen](const std::error_code& ec) {
        if (ec || gen != self->generation) return;
        self->timerDeadline = UINT64_MAX;
        self->process();
      });
    }
  }

  void finishClose() {
    closeRequested = false;
    closed = true;
    reconnectTimer.cancel();
    drop(true);
  }
};

BusConnection::BusConnection() : impl_(std::make_shared<Impl>()) {}

BusConnection& BusConnection::mainConnection() {
  // Never destroyed: waits may still be queued on the main loop at exit.
  static auto* connection = new BusConnection();
  return *connection;
}

sd_bus* BusConnection::bus() {
  if (impl_->closed || impl_->closeRequested) return nullptr;
  if (!impl_->bus) impl_->open();
  return impl_->bus;
}

void BusConnection::rearm() { impl_->arm(); }

// The main connection is the one connection there is: the main loop's.
asio::io_context& BusConnection::loop() const { return mainContext(); }

bool BusConnection::onLoopThread() const { return isMainThread(); }

void BusConnection::onConnect(std::function<void(sd_bus*)> fn) {
  impl_->hooks.push_back(fn);
  if (impl_->closed) return;
  if (impl_->bus) {
    fn(impl_->bus);
    impl_->arm();
  } else if (!impl_->open()) {
    impl_->scheduleReconnect();
  }
}

BusConnection::NameRequest BusConnection::requestNameNow(const std::string& name, std::string* error) {
  sd_bus* b = bus();
  if (!b) {
    if (error) *error = "no session bus";
    return NameRequest::failed;
  }
  // Without SD_BUS_NAME_QUEUE the request carries DO_NOT_QUEUE.
  const int r = sd_bus_request_name(b, name.c_str(), 0);
  impl_->arm();
  if (r > 0 || r == -EALREADY) return NameRequest::owned;
  if (r == 0 || r == -EEXIST) return NameRequest::takenByAnother;  // 0: queued, which it is not asked to be
  if (error) *error = std::strerror(-r);
  return NameRequest::failed;
}

void BusConnection::close() {
  if (impl_->closed) return;
  // From inside a delivery the connection is still being processed: close
  // it once the pass is over.
  if (impl_->processing) {
    impl_->closeRequested = true;
    return;
  }
  impl_->finishClose();
}

}  // namespace platform
