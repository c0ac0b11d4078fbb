// An object on the main loop's bus connection that serves one interface of
// methods and read-only properties through an sd-bus vtable, set up again
// after every reconnection.  Properties emit PropertiesChanged: changes
// announced in one turn of the loop go out as one signal.
//
// Methods answer through a BusMethodReply, now or later (a method that waits
// for the network answers when it is done); a reply never given is answered
// with org.freedesktop.DBus.Error.NoReply when the last copy goes.  All of it
// runs on the main thread.
#pragma once

#include "platform/bus_signals.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The answer to one method call; copies share it, and the first answer
// counts.
class BusMethodReply {
 public:
  BusMethodReply() = default;
  // The method succeeded, with these results (matching its out signature).
  void succeed(std::vector<BusSignalValue> results = {});
  // The method failed with a named error and a readable message.
  void fail(const std::string& errorName, const std::string& message);
  bool answered() const;

  struct Impl;
  explicit BusMethodReply(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

struct BusMethodSpec {
  std::string name;
  std::vector<BusSignalArgument> in;   // 's' and 'd' arguments
  std::vector<BusSignalArgument> out;  // likewise
  std::function<void(const std::vector<BusSignalValue>& arguments, BusMethodReply reply)> handler;
};

struct BusPropertySpec {
  std::string name;
  char type;  // 's' or 'd'
  std::function<BusSignalValue()> get;
};

struct BusInterfaceSpec {
  std::string name;
  std::vector<BusMethodSpec> methods;
  std::vector<BusPropertySpec> properties;
};

class BusObject {
 public:
  // Serves spec at path from now on (once the main connection is open).
  BusObject(std::string path, BusInterfaceSpec spec);
  // Removes the interface from the bus.
  ~BusObject();
  BusObject(const BusObject&) = delete;
  BusObject& operator=(const BusObject&) = delete;

  // Announces that these properties have new values; sent once the loop's
  // current turn is over, together with every other property announced
  // meanwhile.
  void propertiesChanged(const std::vector<std::string>& names);

  const std::string& path() const;
  // The interface as an introspection <interface> element.
  std::string introspectionXML() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The <interface> elements of every BusObject served at path, for an
// introspection answer that another handler of the path gives.
std::string busObjectsIntrospection(const std::string& path);

}  // namespace platform
