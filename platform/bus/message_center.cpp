/*
 * Gives a process a named address on the message bus: callers send a message name and an optional
 * dictionary, and the operation registered for that name produces the reply. A call enters through
 * onMethodCall, waits in the call queue, is decoded by serveCall and reaches its operation through
 * deliver. Sending builds the same call, one-way on the connection's loop or blocking on a bus of
 * the calling thread. Serving starts with runServerOnCurrentThread, whose connect hook sets up
 * object and name for each new connection. The registration tables are shared under a mutex; the
 * bus state is not locked.
 */
#include "platform/bus/message_center.h"

#include "platform/bus/bus_call_queue.h"
#include "platform/bus/bus_connection.h"
#include "platform/bus/bus_object.h"
#include "platform/bus/bus_signals.h"
#include "platform/bus/bus_value.h"
#include "platform/core/log.h"

#include <systemd/sd-bus.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

namespace platform {

namespace {

constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";

// What busctl introspect and gdbus show: the center's interface, then the
// signal interfaces declared on its object and the BusObjects served there,
// then the standard ones.
// SendMessage also takes the name alone ("s"), which introspection data
// cannot express.
constexpr const char* kIntrospectionHead =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"org.brel.MessageCenter\">\n"
    "  <method name=\"SendMessage\">\n"
    "   <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"userInfo\" type=\"a{sv}\" direction=\"in\"/>\n"
    "   <arg name=\"reply\" type=\"a{sv}\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n";
// Added to the answer only when typed interfaces are served at the center's path, because the
// center's own interface has no properties.
constexpr const char* kPropertiesIntrospection =
    " <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "  <method name=\"Get\">\n"
    "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"GetAll\">\n"
    "   <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <signal name=\"PropertiesChanged\">\n"
    "   <arg name=\"interface_name\" type=\"s\"/>\n"
    "   <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
    "   <arg name=\"invalidated_properties\" type=\"as\"/>\n"
    "  </signal>\n"
    " </interface>\n";
constexpr const char* kIntrospectionTail =
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\">\n"
    "   <arg name=\"xml\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "  <method name=\"Ping\"/>\n"
    "  <method name=\"GetMachineId\">\n"
    "   <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    "</node>\n";

// "org.brel.ferrox" -> "/org/brel/ferrox"; characters an object path cannot
// hold become "_".
std::string objectPathForCenter(const std::string& name) {
  // "org.my-app." first becomes "/org/my_app/"; the loop at the end then trims the slash, since an
  // object path must not end in one. The size check keeps the lone "/" that an empty name gives.
  std::string path = "/";
  for (char c : name) {
    if (c == '.')
      path += '/';
    else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_')
      path += c;
    else
      path += '_';
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Gives back the one reference that sd-bus hands over with a new message or a reply, so early
// returns do not leak it.
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Takes an errno with either sign, as sd-bus returns them negated.
std::string errnoText(int r) { return std::strerror(r < 0 ? -r : r); }

}  // namespace

struct MessageCenter::Impl {
  // Guards the three containers below, and nothing else in this struct.
  mutable std::mutex mutex;
  // In order of registration; registering a name again moves it to the end.
  std::vector<Registration> registrations;
  // One operation per message name, changed together with registrations so that the two agree.
  std::map<std::string, Operation> operations;
  // Read only to answer Introspect; sending a signal does not consult it.
  std::vector<BusSignalInterface> signalInterfaces;

  // Main thread only.
  std::string objectPath;
  // Makes a second runServerOnCurrentThread do nothing, so the connect hook is added once.
  bool serverStarted = false;
  // Pending until the bus answers the name request. Refused also covers a lost or absent
  // connection and an object that could not be added.
  NameOwnership ownership = NameOwnership::Pending;
  std::unique_ptr<BusCallQueue> calls;                // SendMessage calls waiting, served in turn
  std::unique_ptr<BusSignalSubscription> departures;  // clients leaving the bus: their calls go
  // Who owns the center's name, followed from the first message sent to
  // it: a message to a name nobody owns is not sent at all (the bus would
  // drop it after the work of routing it; a download sends one per chunk).
  std::unique_ptr<BusNameOwner> receiver;
  // The object and the name request of the current connection; they go
  // with the center, as does its reconnection hook (alive).
  sd_bus_slot* objectSlot = nullptr;
  // Kept so that releasing it cancels a request still waiting for its answer; the callback holds a
  // raw pointer to the center.
  sd_bus_slot* nameSlot = nullptr;
  // The connect hook holds this weakly and returns at once when it has expired, so the hook may
  // stay with the connection after the center is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Clears the pointers too, so calling it again is harmless and the next connection starts with
  // empty slots.
  void dropSlots() {
    if (objectSlot) sd_bus_slot_unref(objectSlot);
    if (nameSlot) sd_bus_slot_unref(nameSlot);
    objectSlot = nameSlot = nullptr;
  }

  // Returns 1 for a call it has taken and 0 for one that is not its own, which sd-bus then goes on
  // to handle.
  static int onMethodCall(sd_bus_message* m, void* userdata, sd_bus_error* error);
  // Answers one SendMessage call.
  static void serveSendMessage(MessageCenter* center, sd_bus_message* m);
  // Returns 1 when the call is dealt with, or the result of sending an error reply; a negative
  // value means that no answer could be sent.
  static int serveCall(MessageCenter* center, sd_bus_message* m);
  static int onNameRequest(sd_bus_message* m, void* userdata, sd_bus_error* error);
};

MessageCenter::MessageCenter(std::string name, BusConnection& connection)
    : name_(std::move(name)), connection_(connection), impl_(std::make_unique<Impl>()) {
  // Set here and not changed afterwards, which is why sendMessageName can copy it on any thread
  // without the mutex.
  impl_->objectPath = objectPathForCenter(name_);
}

// The slots go first, because their callbacks carry a raw pointer to this center. The name is
// released only if the bus had granted it and only on the loop's thread, where the connection may
// be used.
MessageCenter::~MessageCenter() {
  *impl_->alive = false;
  impl_->dropSlots();
  // Its object is gone from the bus with the slot; the name goes too.
  if (impl_->ownership == NameOwnership::Owned && connection_.onLoopThread()) {
    if (sd_bus* bus = connection_.bus()) {
      sd_bus_release_name_async(bus, nullptr, name_.c_str(), nullptr, nullptr);
      connection_.rearm();
    }
  }
}

// Returns the same center for the same name from any thread. The lock is held across lookup and
// creation, so two callers cannot each make one. Neither the map nor its centers are deleted here,
// so a returned pointer stays usable until the process ends, even while static objects are being
// destroyed.
MessageCenter* MessageCenter::centerNamed(const std::string& name) {
  static std::mutex mutex;
  static auto* centers = new std::map<std::string, MessageCenter*>;
  std::lock_guard lock(mutex);
  auto it = centers->find(name);
  if (it != centers->end()) return it->second;
  auto* center = new MessageCenter(name, BusConnection::mainConnection());
  centers->emplace(name, center);
  return center;
}

std::string MessageCenter::objectPath() const { return impl_->objectPath; }

MessageCenter::NameOwnership MessageCenter::nameOwnership() const { return impl_->ownership; }

void MessageCenter::runServerOnCurrentThread() {
  if (impl_->serverStarted) return;
  impl_->serverStarted = true;
  // Must exist before the hook and the object below, since both the hook and onMethodCall use it
  // without a null check.
  impl_->calls = std::make_unique<BusCallQueue>(
      connection_, [this](sd_bus_message* m) { Impl::serveSendMessage(this, m); }, name_ + ".Error.Busy");
  if (connection_.bus()) {
    BusSignalMatch left;
    left.sender = "org.freedesktop.DBus";
    left.path = "/org/freedesktop/DBus";
    left.interface = "org.freedesktop.DBus";
    left.member = "NameOwnerChanged";
    left.arguments.push_back({2, ""});  // no new owner
    impl_->departures = std::make_unique<BusSignalSubscription>(
        connection_, left, [this](const std::string&, const std::vector<BusSignalValue>& args) {
          // The first argument is the name that lost its owner. Only unique names, such as
          // ":1.42", stand for a client connection; a well-known name can be given up by a client
          // that stays, whose waiting calls must remain.
          const std::string* name = args.empty() ? nullptr : std::get_if<std::string>(&args[0]);
          if (name && !name->empty() && (*name)[0] == ':') impl_->calls->dropSender(*name);
        });
  }
  // Set up on every (re)connection: the object, then the name.
  connection_.onConnect([this, alive = std::weak_ptr<bool>(impl_->alive)](sd_bus* bus) {
    if (alive.expired()) return;
    impl_->calls->clear();  // the calls of a connection that went
    // Slots belong to the connection they were made on, so the old ones are released before new
    // ones are stored in their place.
    impl_->dropSlots();
    if (!bus) {  // lost; the name is requested again on reconnection
      impl_->ownership = NameOwnership::Refused;
      return;
    }
    // Holds until onNameRequest reports the bus's decision.
    impl_->ownership = NameOwnership::Pending;
    // The object comes before the name: once the name is owned, callers can reach this process and
    // must find the object there. If adding it fails, the name is not requested at all.
    int r = sd_bus_add_object(bus, &impl_->objectSlot, impl_->objectPath.c_str(), &Impl::onMethodCall, this);
    if (r < 0) {
      LogError("message center %@: cannot serve %@: %@", name_, impl_->objectPath, errnoText(r));
      impl_->ownership = NameOwnership::Refused;
      return;
    }
    // Without flags sd-bus asks not to be queued behind a present owner, so the answer is a plain
    // yes or no. The call returns at once and onNameRequest gets the answer.
    r = sd_bus_request_name_async(bus, &impl_->nameSlot, name_.c_str(), 0, &Impl::onNameRequest, this);
    if (r < 0) {
      LogError("message center %@: cannot request the bus name: %@", name_, errnoText(r));
      impl_->ownership = NameOwnership::Refused;
    }
  });
  // With no bus there is no request that could be answered, so the state must not stay at Pending.
  if (!connection_.bus()) impl_->ownership = NameOwnership::Refused;
}

// Turns the bus's answer into Owned or Refused. An error reply, an unreadable one and a name held
// by somebody else all end as Refused, each with a log line.
int MessageCenter::Impl::onNameRequest(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* center = static_cast<MessageCenter*>(userdata);
  if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
    LogError("message center %@: cannot own the bus name: %@", center->name_,
             std::string(e->message ? e->message : e->name));
    center->impl_->ownership = NameOwnership::Refused;
    return 0;
  }
  // The reply to RequestName without flags: 1 primary owner, 3 exists, 4 already owner.
  uint32_t result = 0;
  // 0 is not a code the bus uses here, so an unreadable reply falls into the refused branch below.
  if (sd_bus_message_read_basic(m, 'u', &result) < 0) result = 0;
  if (result == 1 || result == 4) {
    center->impl_->ownership = NameOwnership::Owned;
  } else {
    LogError("message center %@: the bus name is owned by another process", center->name_);
    center->impl_->ownership = NameOwnership::Refused;
  }
  return 0;
}

// Answers Introspect on the spot and queues SendMessage. Anything else returns 0.
int MessageCenter::Impl::onMethodCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* center = static_cast<MessageCenter*>(userdata);
  uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  const char* interface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  if (!member) return 0;

  // Answered here rather than by sd-bus, because the XML has to combine the center, its declared
  // signals and the objects served at and below the same path.
  if (interface && std::strcmp(interface, kIntrospectable) == 0 && std::strcmp(member, "Introspect") == 0) {
    if (std::strcmp(sd_bus_message_get_path(m), center->impl_->objectPath.c_str()) != 0) return 0;
    std::string xml = kIntrospectionHead;
    {
      // Held only while the declared signals are read, not during the calls into the object code
      // that follow.
      std::lock_guard lock(center->impl_->mutex);
      for (const BusSignalInterface& interface : center->impl_->signalInterfaces) xml += introspectionXML(interface);
    }
    // The typed interfaces and the object manager served at the same
    // path, then the child objects of the trees below it.
    const std::string typed = busObjectsIntrospection(center->impl_->objectPath);
    if (!typed.empty()) xml += typed + kPropertiesIntrospection;
    xml += busObjectsChildren(center->impl_->objectPath);
    xml += kIntrospectionTail;
    return sd_bus_reply_method_return(m, "s", xml.c_str());
  }
  // D-Bus allows a call without an interface; then the member name alone decides.
  if ((interface && std::strcmp(interface, kMessageCenterInterface) != 0) ||
      std::strcmp(member, kMessageCenterMethod) != 0)
    return 0;  // sd-bus answers UnknownMethod
  if (std::strcmp(sd_bus_message_get_path(m), center->impl_->objectPath.c_str()) != 0) return 0;

  // Answered in its sender's turn (bus_call_queue.h).
  center->impl_->calls->push(m);
  // Tells sd-bus that the call is handled, although the reply is sent later, when the queue hands
  // the message to serveSendMessage.
  return 1;
}

// Last stop for a failed answer: there is nobody left to tell, so it is only logged.
void MessageCenter::Impl::serveSendMessage(MessageCenter* center, sd_bus_message* m) {
  const int r = serveCall(center, m);
  if (r < 0) LogError("message center %@: cannot answer a call: %@", center->name_, errnoText(r));
}

int MessageCenter::Impl::serveCall(MessageCenter* center, sd_bus_message* m) {
  // Asks for the signature of the whole message, so that extra arguments are noticed as well.
  const char* signature = sd_bus_message_get_signature(m, 1);
  const std::string sig = signature ? signature : "";
  // Compared exactly before anything is read: "sa{ss}" is refused here, although readDictionary
  // could map it.
  if (sig != "s" && sig != "sa{sv}")
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS,
                                      "SendMessage takes (s) or (sa{sv}): a message name and an optional "
                                      "payload dictionary; got (%s)",
                                      sig.c_str());

  const char* messageName = nullptr;
  int r = sd_bus_message_read_basic(m, 's', &messageName);
  if (r < 0) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "cannot read the message name");
  const std::string name = messageName ? messageName : "";

  // Stays empty for a call with the name alone, so the operation gets a null pointer and can tell
  // "no payload" from an empty dictionary.
  std::optional<PlistDict> payload;
  if (sig == "sa{sv}") {
    PlistDict dict;
    std::string error;
    // The size limit has its own return code, so an oversized payload is logged and answered apart
    // from a malformed one.
    const int read = bus::readDictionary(m, &dict, &error, kMaxPayloadBytes);
    if (read == -EMSGSIZE) {
      LogWarning("message center %@: %@ refused: its payload is larger than 1 MiB", center->name_, name);
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "payload: larger than %zu bytes",
                                        kMaxPayloadBytes);
    }
    if (read < 0) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "payload: %s", error.c_str());
    payload = std::move(dict);
  }

  // An unregistered name is answered like an operation without a reply.
  std::optional<PlistDict> reply;
  // An exception from an operation must not leave this function; it becomes an error reply. The
  // caller learns only that the message failed, while the exception's text goes to the log.
  try {
    // The outer optional says whether an operation was found, the inner one whether it gave a
    // reply. Without either, reply stays empty and an empty dictionary is sent.
    if (auto delivered = center->deliver(name, payload ? &*payload : nullptr)) reply = std::move(*delivered);
  } catch (const std::exception& e) {
    LogError("message center %@: %@ failed: %@", center->name_, name, std::string(e.what()));
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "%s failed", name.c_str());
  } catch (...) {
    LogError("message center %@: %@ failed", center->name_, name);
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "%s failed", name.c_str());
  }

  // A one-way message, as sendOneWay makes, ends here: its operation has run and its result is
  // dropped.
  if (!sd_bus_message_get_expect_reply(m)) return 1;
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  MessagePtr out(raw);
  std::string error;
  // A reply that fails halfway is dropped with out, and a separate error reply is made from the
  // call, so the caller does not wait until its timeout.
  if (bus::appendDictionary(raw, reply ? *reply : PlistDict(), &error) < 0) {
    LogError("message center %@: cannot send the reply to %@: %@", center->name_, name, error);
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "the reply cannot be sent: %s", error.c_str());
  }
  // With a null bus, sd-bus sends on the connection the message was created for, which is the one
  // the call came in on.
  r = sd_bus_send(nullptr, raw, nullptr);
  return r < 0 ? r : 1;
}

// The last registration for a name wins. Registering A, B and then A again leaves the order B, A,
// with the new target and operation for A. The target is only recorded for registrations();
// deliver does not pass it to the operation.
void MessageCenter::registerForMessageName(const std::string& messageName, const void* target, Operation operation) {
  std::lock_guard lock(impl_->mutex);
  for (auto it = impl_->registrations.begin(); it != impl_->registrations.end(); ++it) {
    if (it->messageName == messageName) {
      impl_->registrations.erase(it);
      break;
    }
  }
  impl_->registrations.push_back({messageName, target});
  impl_->operations[messageName] = std::move(operation);
}

// Returns a copy taken under the lock, so the caller can walk it while other threads register.
std::vector<MessageCenter::Registration> MessageCenter::registrations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registrations;
}

// An interface declared again under the same name replaces the earlier one in place, so Introspect
// lists it once and in its first position.
void MessageCenter::declareSignals(BusSignalInterface interface) {
  std::lock_guard lock(impl_->mutex);
  for (auto& declared : impl_->signalInterfaces) {
    if (declared.name == interface.name) {
      declared = std::move(interface);
      return;
    }
  }
  impl_->signalInterfaces.push_back(std::move(interface));
}

// Sends from the center's own object path. The interface and member are not compared with what
// declareSignals was given, so keeping the two in step is up to the caller.
void MessageCenter::emitSignal(const std::string& interface, const std::string& member,
                               std::vector<BusSignalValue> values) {
  emitBusSignal(connection_, impl_->objectPath, interface, member, std::move(values));
}

namespace {

// One-way SendMessage to the center name at objectPath.  On the
// connection's loop thread.
void sendOneWay(BusConnection& connection, const std::string& center, const std::string& objectPath,
                const std::string& messageName, const PlistDict& userInfo) {
  sd_bus* bus = connection.bus();
  // Without a connection the message is dropped silently; a one-way sender gets no result in any
  // case.
  if (!bus) return;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, center.c_str(), objectPath.c_str(), kMessageCenterInterface,
                                         kMessageCenterMethod);
  if (r < 0) {
    LogError("message center %@: cannot send %@: %@", center, messageName, errnoText(r));
    return;
  }
  MessagePtr m(raw);
  // One-way, and never starts a service for the name.
  sd_bus_message_set_expect_reply(raw, 0);
  sd_bus_message_set_auto_start(raw, 0);
  // Collects the reason from whichever step fails below, so that one log line serves them all.
  std::string error;
  r = sd_bus_message_append_basic(raw, 's', messageName.c_str());
  if (r < 0)
    error = "the message name is not valid UTF-8";
  else
    r = bus::appendDictionary(raw, userInfo, &error);
  // Runs only if both arguments were appended; a partly built message is released by m instead of
  // being sent.
  if (r >= 0) {
    r = sd_bus_send(bus, raw, nullptr);
    if (r < 0) error = errnoText(r);
  }
  if (r < 0) {
    LogError("message center %@: cannot send %@: %@", center, messageName, error);
    return;
  }
  connection.rearm();
}

}  // namespace

// Returns nothing to the caller: failures are only logged. On the loop's thread the message goes
// out directly, unless the bus has said that nobody owns the name. From other threads it is posted
// to the loop and skips that check, because receiver belongs to the loop's thread.
void MessageCenter::sendMessageName(const std::string& messageName, const PlistDict& userInfo) {
  if (connection_.onLoopThread()) {
    // Created with the first message, so a center that sends nothing this way does not follow its
    // own name.
    if (!impl_->receiver) impl_->receiver = std::make_unique<BusNameOwner>(connection_, name_);
    // Until the bus has answered who owns it, the message goes.
    if (impl_->receiver->known() && impl_->receiver->owner().empty()) return;
    return sendOneWay(connection_, name_, impl_->objectPath, messageName, userInfo);
  }
  // What the message needs is copied: the center may be gone when it runs.
  asio::post(connection_.loop(),
             [&connection = connection_, center = name_, objectPath = impl_->objectPath, messageName, userInfo] {
               // The connection is captured by reference, unlike the rest, so it must outlive the
               // posted work.
               sendOneWay(connection, center, objectPath, messageName, userInfo);
             });
}

// Blocks the calling thread until the reply, an error or the timeout. It uses that thread's own
// bus rather than connection_, so it does not depend on the loop running. A returned dictionary,
// even an empty one, means success; nullopt means failure, with the reason in error if the caller
// gave one.
std::optional<PlistDict> MessageCenter::sendMessageAndReceiveReply(const std::string& messageName,
                                                                   const PlistDict* userInfo,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::string* error) {
  auto failWith = [&](std::string text) -> std::optional<PlistDict> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  std::string openError;
  sd_bus* const bus = threadSessionBus(&openError);
  if (!bus) return failWith(openError);

  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, name_.c_str(), impl_->objectPath.c_str(), kMessageCenterInterface,
                                         kMessageCenterMethod);
  if (r < 0) return failWith("cannot create the message: " + errnoText(r));
  MessagePtr m(raw);
  sd_bus_message_set_auto_start(raw, 0);
  r = sd_bus_message_append_basic(raw, 's', messageName.c_str());
  if (r < 0) return failWith("the message name is not valid UTF-8");
  // Without userInfo the message holds the name alone, which serveCall passes to the operation as
  // a null payload.
  if (userInfo) {
    std::string appendError;
    if (bus::appendDictionary(raw, *userInfo, &appendError) < 0) return failWith("payload: " + appendError);
  }

  sd_bus_error callError = SD_BUS_ERROR_NULL;
  sd_bus_message* rawReply = nullptr;
  // sd-bus counts in microseconds: 250 ms becomes 250000. Zero or a negative timeout is passed as
  // 0, which sd-bus takes as its default timeout, not as "do not wait".
  const uint64_t usec = timeout.count() > 0 ? static_cast<uint64_t>(timeout.count()) * 1000u : 0;
  r = sd_bus_call(bus, raw, usec, &callError, &rawReply);
  // Takes ownership before the checks, so every return below releases the reply; after a failed
  // call it is null and nothing is released.
  MessagePtr reply(rawReply);
  if (r < 0) {
    std::string text;
    // Both errors mean that nobody owns the name. They get a fixed text of their own, which a
    // caller can compare to tell "not running" from other failures.
    if (sd_bus_error_has_names(&callError, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
      text = kNoServiceOnBus;
    else if (r == -ETIMEDOUT || sd_bus_error_has_name(&callError, SD_BUS_ERROR_NO_REPLY))
      text = "no reply within " + std::to_string(timeout.count()) + " ms";
    else if (sd_bus_error_is_set(&callError))
      text = std::string(callError.name) + ": " + (callError.message ? callError.message : "");
    else
      text = errnoText(r);
    // Freed only after text is built, since the name and message belong to callError.
    sd_bus_error_free(&callError);
    return failWith(text);
  }
  sd_bus_error_free(&callError);
  const char* signature = sd_bus_message_get_signature(rawReply, 1);
  // The type must be exactly the one serveCall sends; a dictionary with other value types is
  // refused before it is read.
  if (!signature || std::strcmp(signature, "a{sv}") != 0)
    return failWith(std::string("unexpected reply signature (") + (signature ? signature : "") + ")");
  PlistDict dict;
  std::string readError;
  // No size limit is given here, unlike for payloads arriving at serveCall.
  if (bus::readDictionary(rawReply, &dict, &readError) < 0) return failWith("reply: " + readError);
  return dict;
}

// Gives an empty outer optional when no operation is registered for the name, and otherwise
// whatever the operation returns, which may itself be empty. Exceptions pass through to the
// caller.
std::optional<std::optional<PlistDict>> MessageCenter::deliver(const std::string& messageName,
                                                               const PlistDict* userInfo) {
  Operation op;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->operations.find(messageName);
    if (it == impl_->operations.end()) return std::nullopt;
    // Copied so that it can run after the lock is released: an operation may then register names
    // or declare signals itself without a deadlock, and one replaced meanwhile still finishes on
    // its copy.
    op = it->second;
  }
  return op(messageName, userInfo);
}

// Closes the connection shared by all centers that centerNamed creates.
void closeMessageBus() { BusConnection::mainConnection().close(); }

}  // namespace platform
