// Named message centers on the D-Bus session bus.  A center named N is the
// bus name N; a server center owns that name and answers messages sent to
// it; a client sends to the name.  A message is a name, a payload
// dictionary and, when the sender waits for one, a reply dictionary.
//
// On the bus: object path "/" + N with "." turned into "/" (for
// "org.brel.ferrox": "/org/brel/ferrox"), interface "org.brel.MessageCenter",
// method "SendMessage" with signature "sa{sv}" (message name, payload) or
// "s" (message name, no payload), returning "a{sv}" (the reply, empty when
// the operation gave none).  A name nobody registered is answered the same
// way, empty.  Any other signature, or a payload holding a value that has no
// property-list form, is answered with org.freedesktop.DBus.Error.InvalidArgs
// and a message saying what was wrong; the center keeps serving.  So is a
// payload larger than kMaxPayloadBytes, with one log line.
#pragma once

#include "platform/bus/bus_signals.h"
#include "platform/plist/plist_value.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class BusConnection;

inline constexpr const char* kMessageCenterInterface = "org.brel.MessageCenter";
inline constexpr const char* kMessageCenterMethod = "SendMessage";
// The error text of sendMessageAndReceiveReply when nobody owns the name.
inline constexpr const char* kNoServiceOnBus = "no service on the bus";
// The largest payload a served center takes (its values' bytes, about).
inline constexpr size_t kMaxPayloadBytes = 1 << 20;

class MessageCenter {
 public:
  // An operation invoked for a registered message: the message name and
  // the payload (null when none came); a dictionary returned is the reply.
  using Operation = std::function<std::optional<PlistDict>(const std::string& name, const PlistDict* userInfo)>;

  struct Registration {
    std::string messageName;
    const void* target;  // the object the operation is invoked on
  };

  // A center of that name on connection (a served one answers on the
  // connection's loop).
  MessageCenter(std::string name, BusConnection& connection);
  ~MessageCenter();
  MessageCenter(const MessageCenter&) = delete;
  MessageCenter& operator=(const MessageCenter&) = delete;

  // The process's center of that name on the main connection; created on
  // first use, alive for the process.
  static MessageCenter* centerNamed(const std::string& name);

  const std::string& name() const { return name_; }
  BusConnection& connection() const { return connection_; }
  // The center's object path on the bus.
  std::string objectPath() const;

  // Serves the center from its connection's loop (on that loop's thread):
  // owns the bus name and delivers each registered message there, one at a
  // time.
  void runServerOnCurrentThread();
  // Where the request for the bus name stands (it is asynchronous): pending
  // until the bus answers, then owned or refused (another process owns it,
  // or no bus).  On the connection's loop thread.
  enum class NameOwnership { Pending, Owned, Refused };
  NameOwnership nameOwnership() const;
  bool ownsName() const { return nameOwnership() == NameOwnership::Owned; }

  // Routes messageName to operation on target.  A later registration of the
  // same name replaces the earlier one.
  void registerForMessageName(const std::string& messageName, const void* target, Operation operation);
  std::vector<Registration> registrations() const;

  // Declares the signals of an interface on the center's object, so that
  // introspection lists them (a later declaration of the same interface
  // replaces it).  Safe from any thread.
  void declareSignals(BusSignalInterface interface);
  // Sends a signal from the center's object (see emitBusSignal).  Safe from
  // any thread.
  void emitSignal(const std::string& interface, const std::string& member, std::vector<BusSignalValue> values);

  // One-way: sends and returns at once.  A name nobody owns is not an
  // error: while the bus says nobody owns it, nothing is sent (the name's
  // owner is followed from the first message on).  Safe from any thread
  // (sent from the connection's loop).
  void sendMessageName(const std::string& messageName, const PlistDict& userInfo);

  // Sends and waits for the reply, for clients (the CLI, tests).  Runs the
  // calling thread's own bus connection, not the center's, so it must not be
  // called on the main thread of a process that serves the center asked.
  // A null userInfo sends the name alone (signature "s").  None on failure,
  // with error set to a readable reason ("no service on the bus", a D-Bus
  // error name and message, a time-out).
  std::optional<PlistDict> sendMessageAndReceiveReply(const std::string& messageName, const PlistDict* userInfo,
                                                      std::chrono::milliseconds timeout, std::string* error);

  // Delivers a message as the bus would: finds the registration and runs
  // its operation.  None when the name is not registered.  On the
  // connection's loop thread.
  std::optional<std::optional<PlistDict>> deliver(const std::string& messageName, const PlistDict* userInfo);

 private:
  struct Impl;
  std::string name_;
  BusConnection& connection_;
  std::unique_ptr<Impl> impl_;
};

// Closes the bus connection of the main loop (at shutdown).
void closeMessageBus();

}  // namespace platform
