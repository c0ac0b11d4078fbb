// Objects on a bus connection (the one they are given), the freedesktop way: one
// interface of methods and read-only properties (Get, GetAll,
// PropertiesChanged), served either on one object or on every object of a
// tree below a path (one registration for the whole tree, however many
// objects it holds: the owner says which exist), and the ObjectManager that
// announces a tree's objects coming and going.  Set up again after every
// reconnection of the connection.  All of it on the connection's loop
// thread.
//
// Methods answer through a BusMethodReply, now or later (a method that waits
// for the network or the disk answers when it is done), with results or a
// named error; a reply never given is answered with
// org.freedesktop.DBus.Error.NoReply when its last copy goes.  Properties
// announced as changed in one turn of the loop go out as one
// PropertiesChanged per object.
//
// And the client side: a blocking method call on a connection of the
// calling thread's own, its reply read as property-list values.
#pragma once

#include "platform/plist/plist_value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

class BusConnection;

// A property's or a result's value, by its type: s (and o), d, t, u, x, b.
// A value whose alternative does not match the declared type goes out as
// that type's zero ("" for a string).
using BusValue = std::variant<std::string, double, uint64_t, uint32_t, int64_t, bool>;

// The answer to one method call; copies share it, and the first answer
// counts.
class BusMethodReply {
 public:
  BusMethodReply() = default;
  // The method succeeded, with these results (matching its out arguments).
  void succeed(std::vector<BusValue> results = {});
  // The method failed with a named error and a readable message.
  void fail(const std::string& errorName, const std::string& message);
  bool answered() const;

  struct Impl;
  explicit BusMethodReply(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

struct BusMethodCall {
  std::string path;  // the object called
  // The in arguments, in order: a string (s, o) as a string, a real as a
  // real, an integer as an integer, a{sv} as a dictionary.
  std::vector<PlistValue> arguments;

  const std::string& text(size_t i) const;  // "" when not a string
  double number(size_t i) const;            // 0 when not a number
  const PlistDict* dictionary(size_t i) const;
};

struct BusArgumentDescription {
  std::string name;
  std::string type;  // a complete D-Bus type: "s", "d", "o", "a{sv}", ...
};

struct BusMethodDescription {
  std::string name;
  std::vector<BusArgumentDescription> in;
  std::vector<BusArgumentDescription> out;  // basic types only
  std::function<void(const BusMethodCall& call, BusMethodReply reply)> handler;
};

struct BusPropertyDescription {
  std::string name;
  char type;  // 's', 'd', 't', 'u', 'x' or 'b'
  // The value for the object at path (a tree asks only for objects that
  // exist).
  std::function<BusValue(const std::string& path)> get;
};

struct BusInterfaceDescription {
  std::string name;
  std::vector<BusMethodDescription> methods;
  std::vector<BusPropertyDescription> properties;
};

// Which objects a tree holds: whether path is one, and all of them (for
// the ObjectManager and introspection).
struct BusObjectTree {
  std::function<bool(const std::string& path)> exists;
  std::function<std::vector<std::string>()> paths;
};

class BusObject {
 public:
  // Serves description on the object at path on connection from now on
  // (once it is open).
  BusObject(BusConnection& connection, std::string path, BusInterfaceDescription description);
  // Serves description on every object below path that tree names.
  BusObject(BusConnection& connection, std::string path, BusInterfaceDescription description, BusObjectTree tree);
  // Removes the interface from the bus.
  ~BusObject();
  BusObject(const BusObject&) = delete;
  BusObject& operator=(const BusObject&) = delete;

  // Announces that these properties of the object at objectPath (the
  // object itself when served alone) have new values; sent once the loop's
  // current turn is over, together with every other property of that
  // object announced meanwhile, their values read then.
  void propertiesChanged(const std::vector<std::string>& names);
  void propertiesChanged(const std::string& objectPath, const std::vector<std::string>& names);
  // InterfacesAdded (the object's properties read now) and
  // InterfacesRemoved, from the ObjectManager above the tree.  A removed
  // object's changes not sent yet are dropped.
  void interfacesAdded(const std::string& objectPath);
  void interfacesRemoved(const std::string& objectPath);

  const std::string& path() const;
  const std::string& interfaceName() const;
  // The interface as an introspection <interface> element.
  std::string introspectionXML() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// org.freedesktop.DBus.ObjectManager at path, for the objects below it.
class BusObjectManager {
 public:
  BusObjectManager(BusConnection& connection, std::string path);
  ~BusObjectManager();
  BusObjectManager(const BusObjectManager&) = delete;
  BusObjectManager& operator=(const BusObjectManager&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// For introspection data written by hand beside sd-bus's own (a message
// center's object): the <interface> elements of every BusObject and
// BusObjectManager served at path, and the <node> elements of the trees
// right below it.
std::string busObjectsIntrospection(const std::string& path);
std::string busObjectsChildren(const std::string& path);

// Client side: calls method on the object, blocking on a connection of the
// calling thread's own (not for a service's main thread), with arguments
// (a string is sent as "s", a dictionary as "a{sv}").  The reply's first
// value as a property-list value (an object path as a string;
// a{oa{sa{sv}}} as nested dictionaries), a null value when it has none.
// On failure none, with failure's name the D-Bus error's name (or "" when
// the call never got an answer) and its message a readable reason.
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
