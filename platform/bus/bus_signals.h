// D-Bus signals on a bus connection (the one given, or the process's main
// connection): sending them from an object of this process, and following
// the ones other processes send.
//
// A signal is sent once, to the bus daemon, which forwards it only to the
// connections whose match rules ask for it: sending costs one message
// whether anybody listens or not, and never waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class BusConnection;

// The argument types signals here carry: strings ("s", and object paths and
// signatures when read) and reals ("d").
using BusSignalValue = std::variant<std::string, double>;

// What an interface's signals look like, for introspection.
struct BusSignalArgument {
  std::string name;
  char type;  // 's' or 'd'
};
struct BusSignalDescription {
  std::string member;
  std::vector<BusSignalArgument> arguments;
};
struct BusSignalInterface {
  std::string name;
  std::vector<BusSignalDescription> signals;
};

// The interface as an introspection <interface> element.
std::string introspectionXML(const BusSignalInterface& interface);

// Sends the signal from objectPath on connection.  Safe from any thread
// (sent from the connection's loop).  Without a connection nothing is
// sent; a signal that cannot be built or queued is logged.
void emitBusSignal(BusConnection& connection, const std::string& objectPath, const std::string& interface,
                   const std::string& member, std::vector<BusSignalValue> values);

// The unique name that owns a well-known name on a connection:
// asked of the bus at once (and again after every reconnection) and
// followed through the bus's NameOwnerChanged signals for it, so that a
// new owner (the service restarted) is followed too.  On the connection's
// loop thread.
class BusNameOwner {
 public:
  using ChangeHandler = std::function<void(const std::string& owner)>;
  // onChange: called whenever the owner changes (empty: nobody owns it).
  BusNameOwner(BusConnection& connection, std::string name, ChangeHandler onChange = {});
  ~BusNameOwner();
  BusNameOwner(const BusNameOwner&) = delete;
  BusNameOwner& operator=(const BusNameOwner&) = delete;

  const std::string& name() const;
  // The bus has said who owns it (since the last connection).
  bool known() const;
  // The owner's unique name; empty while nobody owns it or before known().
  const std::string& owner() const;
  // Whether sender (a message's sender, a unique name) is the owner: never
  // while nobody owns the name or the owner is not known yet.
  bool isOwner(const char* sender) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Which signals a subscription receives; empty fields match anything.
// arguments: (index, value) pairs that string arguments must equal.
//
// The sender is checked on every signal that arrives, not only by the
// bus: a signal sent straight to this connection (with it as destination)
// reaches it whatever its match rules say.  A unique name (":1.4") and the
// bus itself ("org.freedesktop.DBus") must equal the sender; any other
// well-known name matches only the unique name that owns it now (followed
// with a BusNameOwner), so another client cannot pass off a signal as the
// service's.
struct BusSignalMatch {
  std::string sender;  // a well-known name matches its current owner only
  std::string path;
  std::string pathNamespace;  // the path and every path below it
  std::string interface;
  std::string member;
  std::vector<std::pair<unsigned, std::string>> arguments;
};

// The match rule text for match (values quoted as the bus wants).
std::string matchRule(const BusSignalMatch& match);

// Follows the signals a match selects on a connection, from the moment the
// bus has installed the match (installed()) until destruction.  The handler
// runs on the connection's loop, with the signal's member and its
// arguments (arguments of other types are left out).  On that loop's
// thread.
class BusSignalSubscription {
 public:
  using Handler = std::function<void(const std::string& member, const std::vector<BusSignalValue>& arguments)>;
  enum class State {
    Pending,    // the bus has not answered the match yet (or who owns the sender's name)
    Installed,  // signals arrive
    Failed,     // no bus, or the bus refused the match (error())
    Lost,       // the connection to the bus was lost
  };

  BusSignalSubscription(BusConnection& connection, BusSignalMatch match, Handler handler);
  ~BusSignalSubscription();
  BusSignalSubscription(const BusSignalSubscription&) = delete;
  BusSignalSubscription& operator=(const BusSignalSubscription&) = delete;

  State state() const;
  const std::string& error() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Whether the process owning name answers a ping within timeout (its bus
// connection is served), asked on a connection of the calling thread's own:
// a blocking client call, not for the main thread of a service.  False with
// error set otherwise.
bool busPeerAnswers(const std::string& name, std::chrono::milliseconds timeout, std::string* error);

}  // namespace platform
