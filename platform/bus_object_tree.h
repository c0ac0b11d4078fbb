// Objects on the main loop's bus connection, the freedesktop way: an
// interface of read-only properties (Get, GetAll, PropertiesChanged) and of
// methods that answer with a value or a named error, served either on one
// object or on every object of a tree below a path (one registration for
// the whole tree, however many objects it holds: the owner says which
// exist), and the ObjectManager that announces a tree's objects coming and
// going.  Set up again after every reconnection of the main connection.
// All of it on the main thread.
//
// And the client side: a blocking method call on a connection of the
// calling thread's own, its reply read as property-list values.
//
// platform/bus_object.h serves one object with string and real arguments
// and answers that may come later (the AirPlay interface); this one serves
// trees of objects with integer properties and dictionary arguments, and
// answers at once.
#pragma once

#include "platform/plist_value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// A property's value, by its type: s, t, u, x, b.
using BusProperty = std::variant<std::string, uint64_t, uint32_t, int64_t, bool>;

struct BusPropertyShape {
  std::string name;
  char type;  // 's', 't', 'u', 'x' or 'b'
};
struct BusMethodShape {
  std::string name;
  std::string in;   // "" or "a{sv}"
  std::string out;  // "", "o" or "s"
  std::string inName;
  std::string outName;
};
struct BusInterfaceShape {
  std::string name;
  std::vector<BusPropertyShape> properties;
  std::vector<BusMethodShape> methods;
};

struct BusMethodCall {
  std::string path;    // the object called
  std::string method;  // its member
  const PlistDict* arguments = nullptr;  // the a{sv} argument of a method taking one
};
// A method's answer: a value (for out "o" or "s"), or a named error with a
// message saying what was wrong.
struct BusCallResult {
  std::string errorName;  // empty: success
  std::string errorMessage;
  std::string value;
  static BusCallResult ok(std::string value = {}) { return {{}, {}, std::move(value)}; }
  static BusCallResult error(std::string name, std::string message) { return {std::move(name), std::move(message), {}}; }
};

class BusObjects {
 public:
  struct Handlers {
    // Which objects there are (a tree only): whether path is one, and all
    // of them (for the ObjectManager and introspection).
    std::function<bool(const std::string& path)> exists;
    std::function<std::vector<std::string>()> paths;
    // A property of an existing object; none fails the read.
    std::function<std::optional<BusProperty>(const std::string& path, const std::string& property)> property;
    std::function<BusCallResult(const BusMethodCall& call)> call;
  };
  enum class Kind { single, tree };

  // single: interface on the object at path.  tree: interface on every
  // object below path that handlers.exists names.
  BusObjects(Kind kind, std::string path, BusInterfaceShape interface, Handlers handlers);
  ~BusObjects();
  BusObjects(const BusObjects&) = delete;
  BusObjects& operator=(const BusObjects&) = delete;

  const std::string& interfaceName() const;

  // PropertiesChanged for these properties of the object at path (their
  // values read now).  Nothing without a connection.
  void propertiesChanged(const std::string& path, const std::vector<std::string>& names);
  // InterfacesAdded (the object's properties read now) and
  // InterfacesRemoved, from the ObjectManager above path.
  void interfacesAdded(const std::string& path);
  void interfacesRemoved(const std::string& path);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// org.freedesktop.DBus.ObjectManager at path, for the objects below it.
class BusObjectManager {
 public:
  explicit BusObjectManager(std::string path);
  ~BusObjectManager();
  BusObjectManager(const BusObjectManager&) = delete;
  BusObjectManager& operator=(const BusObjectManager&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The interfaces an object at path serves that its own introspection
// handler (a message center's) must list, and the child nodes below it.
// For introspection data written by hand beside sd-bus's own.
std::string busInterfacesIntrospection(const std::string& path);

// Client side: calls method on the object, blocking on a connection of the
// calling thread's own (not for a service's main thread), with arguments
// (a string is sent as "s", a dictionary as "a{sv}").  The reply's first value as a
// property-list value (an object path as a string; a{oa{sa{sv}}} as nested
// dictionaries), a null value when it has none.  On failure none, with
// errorName the D-Bus error's name (or "" when the call never got an
// answer) and error a readable reason.
struct BusCallFailure {
  std::string name;
  std::string message;
};
using BusArgument = std::variant<std::string, PlistDict>;
std::optional<PlistValue> callBusMethod(const std::string& destination, const std::string& path,
                                        const std::string& interface, const std::string& method,
                                        const std::vector<BusArgument>& arguments, std::chrono::milliseconds timeout,
                                        BusCallFailure* failure);

}  // namespace platform
