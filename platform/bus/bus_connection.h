// The session-bus connection of the main loop, and how clients find the bus.
//
// The main connection is non-blocking and driven by the main loop: its fd is
// watched for what sd-bus wants (read, write) and a steady timer carries its
// time-out.  It is opened on first use, on the main thread, and rebuilt after
// a disconnect for the servers that asked to be told (onConnect).
#pragma once

#include <functional>
#include <memory>
#include <string>

struct sd_bus;

namespace asio {
class io_context;
}

namespace platform {

// Where a host that started a private bus leaves its address: under the
// user's runtime directory when XDG_RUNTIME_DIR is set (a machine path),
// else under the device root (a device path).
inline constexpr const char* kBusAddressFile = "/var/run/ferrox/bus-address";
// $XDG_RUNTIME_DIR/ferrox/bus-address, or empty without XDG_RUNTIME_DIR.
std::string runtimeBusAddressFile();

// The session bus address: $DBUS_SESSION_BUS_ADDRESS, else the user's
// $XDG_RUNTIME_DIR/bus socket, else the address in runtimeBusAddressFile(),
// else the one in kBusAddressFile under the device root.  Empty when there
// is none.
std::string sessionBusAddress();

struct BusDeleter {
  void operator()(sd_bus* bus) const;
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

// A new connection to the session bus (started; for blocking clients).
// Null with error set when no bus can be reached.
BusPtr openSessionBus(std::string* error);

// The calling thread's own session-bus connection for blocking calls (so a
// wait for a reply never involves the main loop), opened at its first use
// and again once it has closed (a reset or lost connection).  Null with error set when no bus can be
// reached.
sd_bus* threadSessionBus(std::string* error);

class BusConnection {
 public:
  static BusConnection& mainConnection();

  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // The connection, opened on demand; null when no bus can be reached or
  // after close().  Main thread only.
  sd_bus* bus();
  // Re-arms the waits for what the connection wants now: call after sending
  // outside a processing pass.
  void rearm();
  // Runs fn with the connection now (when connected) and after every
  // reconnection, and with null when the connection is lost.  For objects
  // and names that must be set up again.
  void onConnect(std::function<void(sd_bus*)> fn);
  // Flushes what is queued and closes the connection for good.
  void close();

  // The loop that drives the connection, and whether the calling thread is
  // the one that runs it (the only thread that may use the connection;
  // work for it from elsewhere is posted to the loop).
  asio::io_context& loop() const;
  bool onLoopThread() const;

  // Asks the bus for a well-known name at once and waits for the answer:
  // for start-up, before the main loop runs (it blocks).  A name another
  // connection owns is not queued for: the answer is takenByAnother.
  enum class NameRequest { owned, takenByAnother, failed };
  NameRequest requestNameNow(const std::string& name, std::string* error);

 private:
  BusConnection();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
