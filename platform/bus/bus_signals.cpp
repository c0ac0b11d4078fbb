/*
 * Sends D-Bus signals, listens for them by match, follows who owns a well-known bus name, and
 * pings a peer. A subscription sends its match rule to the bus on each connect, then checks an
 * arriving signal against the match again locally before its handler sees it. When the match names
 * a sender by well-known name, the subscription holds a name owner, which itself listens through a
 * subscription to the bus's own signals and asks for the current owner. Apart from the blocking
 * ping, which uses a connection of the calling thread's own, this works on the connection's loop
 * thread.
 */
#include "platform/bus/bus_signals.h"

#include "platform/bus/bus_connection.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

#include <systemd/sd-bus.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// The bus daemon refuses longer match rules.
constexpr size_t kMaxMatchRuleLength = 1024;

// Takes sd-bus's negative results as well as a plain errno: -ETIMEDOUT and ETIMEDOUT give the same
// text.
std::string errnoText(int r) { return std::strerror(r < 0 ? -r : r); }

// A value in a match rule: quoted, a quote inside written as '\''.
std::string quoted(const std::string& value) {
  // For example it's becomes 'it'\''s': the quoting is closed, an escaped quote is written, and
  // the quoting opens again.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Reads the arguments of types this file carries; others are skipped.
std::vector<BusSignalValue> readArguments(sd_bus_message* m) {
  std::vector<BusSignalValue> out;
  while (true) {
    char type = 0;
    const char* contents = nullptr;
    // 0 is the end of the message and a negative result an error. Either way the values read so
    // far are returned, so a broken message gives a shorter list and not a failure.
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) break;
    if (type == 's' || type == 'o' || type == 'g') {
      const char* s = nullptr;
      if (sd_bus_message_read_basic(m, type, &s) < 0) break;
      out.emplace_back(std::string(s ? s : ""));
    } else if (type == 'd') {
      double d = 0;
      if (sd_bus_message_read_basic(m, 'd', &d) < 0) break;
      out.emplace_back(d);
    } else if (sd_bus_message_skip(m, nullptr) < 0) {
      break;
    }
  }
  return out;
}

}  // namespace

std::string introspectionXML(const BusSignalInterface& interface) {
  std::string xml = " <interface name=\"" + xmlAttributeEscaped(interface.name) + "\">\n";
  for (const BusSignalDescription& signal : interface.signals) {
    xml += "  <signal name=\"" + xmlAttributeEscaped(signal.member) + "\">\n";
    for (const BusSignalArgument& argument : signal.arguments)
      xml += "   <arg name=\"" + xmlAttributeEscaped(argument.name) + "\" type=\"" + std::string(1, argument.type) +
             "\"/>\n";
    xml += "  </signal>\n";
  }
  return xml + " </interface>\n";
}

void emitBusSignal(BusConnection& connection, const std::string& objectPath, const std::string& interface,
                   const std::string& member, std::vector<BusSignalValue> values) {
  // From another thread the call returns at once and runs again on the loop thread, with its own
  // copies of the strings and values. A failure there reaches only the log, as it does for a
  // direct call.
  if (!connection.onLoopThread()) {
    asio::post(connection.loop(), [&connection, objectPath, interface, member, values = std::move(values)]() mutable {
      emitBusSignal(connection, objectPath, interface, member, std::move(values));
    });
    return;
  }
  sd_bus* bus = connection.bus();
  // Without a bus the signal is dropped silently, not kept for a later connection.
  if (!bus) return;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_signal(bus, &raw, objectPath.c_str(), interface.c_str(), member.c_str());
  MessagePtr m(raw);
  std::string error;
  if (r < 0) error = errnoText(r);
  // The first value that cannot be appended ends the loop with r negative. That also skips the
  // send below, so a signal never goes out with part of its arguments.
  for (size_t i = 0; r >= 0 && i < values.size(); ++i) {
    if (const std::string* s = std::get_if<std::string>(&values[i])) {
      r = sd_bus_message_append_basic(raw, 's', s->c_str());
      if (r < 0) error = "argument " + std::to_string(i) + " is not valid UTF-8";
    } else {
      const double d = std::get<double>(values[i]);
      r = sd_bus_message_append_basic(raw, 'd', &d);
      if (r < 0) error = errnoText(r);
    }
  }
  if (r >= 0) {
    r = sd_bus_send(bus, raw, nullptr);
    if (r < 0) error = errnoText(r);
  }
  if (r < 0) {
    LogError("cannot send the signal %@.%@: %@", interface, member, error);
    return;
  }
  // sd_bus_send may leave the message queued when the socket cannot take it, which changes what
  // the connection has to wait for.
  connection.rearm();
}

// Empty fields are left out and so match anything. Sender a.b, member Changed and argument 0 equal
// to x give type='signal',sender='a.b',member='Changed',arg0='x'. An argument whose wanted value
// is empty is left out as well, but onSignal still compares it.
std::string matchRule(const BusSignalMatch& match) {
  std::string rule = "type='signal'";
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) rule += std::string(",") + key + "=" + quoted(value);
  };
  add("sender", match.sender);
  add("path", match.path);
  add("path_namespace", match.pathNamespace);
  add("interface", match.interface);
  add("member", match.member);
  for (const auto& [index, value] : match.arguments) add(("arg" + std::to_string(index)).c_str(), value);
  return rule;
}

namespace {

// The bus signs its messages with this name itself, so it needs no owner lookup. This also ends a
// recursion: a BusNameOwner subscribes with this sender, and that subscription must not create
// another BusNameOwner.
constexpr const char* kBusName = "org.freedesktop.DBus";

// A sender named by a well-known name other than the bus's own: it is
// compared with the name's owner.
bool needsOwner(const std::string& sender) { return !sender.empty() && sender[0] != ':' && sender != kBusName; }

}  // namespace

// What is known of one name's owner. known tells "not answered yet" from "nobody owns it", which
// is known with an empty owner. sd-bus holds a plain pointer to this as userdata, so the query
// slot has to be released before the object goes.
struct BusNameOwner::Impl : std::enable_shared_from_this<Impl> {
  std::string name;
  ChangeHandler onChange;
  std::unique_ptr<BusSignalSubscription> changes;
  bool known = false;
  std::string owner;
  sd_bus_slot* query = nullptr;  // the GetNameOwner under way
  bool gone = false;

  // The handler runs only when the owner differs from the last one. A first answer of "nobody"
  // therefore sets known without calling it, and so does a reconnection that finds the same owner.
  // Callers hold a shared pointer, which keeps owner valid while the handler runs.
  void set(const std::string& now) {
    known = true;
    if (now == owner) return;
    owner = now;
    if (onChange) {
      ChangeHandler handler = onChange;  // it may destroy this
      handler(owner);
    }
  }

  void dropQuery() {
    if (query) sd_bus_slot_unref(query);
    query = nullptr;
  }

  // Sent after the NameOwnerChanged match (the bus takes a connection's
  // messages in order): every change after the answer comes as a signal.
  void ask(sd_bus* bus) {
    // A query left from an earlier connection is cancelled, so its answer cannot arrive late.
    // Until the new one is answered known is false and isOwner accepts nobody, though owner still
    // holds the last value.
    dropQuery();
    known = false;
    if (gone || !bus) return;
    const int r = sd_bus_call_method_async(bus, &query, kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner",
                                           &Impl::onAnswer, this, "s", name.c_str());
    if (r < 0) {
      query = nullptr;
      LogError("cannot ask the bus who owns %@: %@", name, errnoText(r));
      set("");
    }
  }

  static int onAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(userdata);
    // set may run a handler that destroys the BusNameOwner. The query is cleared before that, so
    // that dropQuery in the destructor does not release the slot a second time.
    auto self = impl->shared_from_this();
    sd_bus_slot_unref(impl->query);
    impl->query = nullptr;
    const char* unique = nullptr;
    // An error (NameHasNoOwner above all) means nobody owns it for now.
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "s", &unique) < 0 || !unique)
      impl->set("");
    else
      impl->set(unique);
    return 0;
  }
};

BusNameOwner::BusNameOwner(BusConnection& connection, std::string name, ChangeHandler onChange)
    : impl_(std::make_shared<Impl>()) {
  assert(connection.onLoopThread());
  impl_->name = std::move(name);
  impl_->onChange = std::move(onChange);
  BusSignalMatch changes;
  changes.sender = kBusName;
  changes.path = "/org/freedesktop/DBus";
  changes.interface = kBusName;
  changes.member = "NameOwnerChanged";
  changes.arguments.push_back({0, impl_->name});
  // Weak, because the handler is stored inside the subscription that Impl owns: a shared pointer
  // here would be a cycle and Impl would never be freed.
  std::weak_ptr<Impl> weak = impl_;
  impl_->changes = std::make_unique<BusSignalSubscription>(
      connection, changes, [weak](const std::string&, const std::vector<BusSignalValue>& args) {
        auto impl = weak.lock();
        if (!impl || args.size() < 3) return;
        // NameOwnerChanged carries the name, the old owner and the new owner. When :1.5 gives up
        // a.b, argument 2 is "" and the owner becomes nobody.
        const std::string* now = std::get_if<std::string>(&args[2]);
        if (now) impl->set(*now);
      });
  // After the match above, on this connection and every later one.
  connection.onConnect([weak](sd_bus* bus) {
    if (auto impl = weak.lock()) impl->ask(bus);
  });
}

BusNameOwner::~BusNameOwner() {
  // A callback under way may keep Impl alive beyond this point. gone stops a further query and the
  // cleared handler stops further calls.
  impl_->gone = true;
  impl_->onChange = nullptr;
  impl_->dropQuery();
}

const std::string& BusNameOwner::name() const { return impl_->name; }
bool BusNameOwner::known() const { return impl_->known; }
const std::string& BusNameOwner::owner() const { return impl_->owner; }
// False while the owner is unknown or there is none, so a signal arriving before the first answer
// is refused, not let through unchecked.
bool BusNameOwner::isOwner(const char* sender) const {
  return impl_->known && !impl_->owner.empty() && sender && impl_->owner == sender;
}

struct BusSignalSubscription::Impl : std::enable_shared_from_this<Impl> {
  BusSignalMatch match;
  Handler handler;
  State state = State::Pending;
  std::string error;
  sd_bus_slot* slot = nullptr;
  bool gone = false;                    // the subscription was destroyed
  std::unique_ptr<BusNameOwner> owner;  // of match.sender, when a well-known name

  // Whether the signal comes from the sender the match names.
  bool fromSender(sd_bus_message* m) const {
    // Messages carry the sender's unique name, so a match on a.b is compared with the owner, say
    // :1.5, and not with the text a.b. Unique names and the bus's own name are compared directly.
    if (match.sender.empty()) return true;
    const char* sender = sd_bus_message_get_sender(m);
    if (owner) return owner->isOwner(sender);
    return sender && match.sender == sender;
  }

  // The rule the bus filters by.  Argument values that need escaping, or
  // that make the rule too long, are left to the local check in onSignal.
  std::string busRule() const {
    // Only ever drops conditions, so the bus may deliver more than was asked for but not less. If
    // the rule is still longer than the limit, the remaining arguments go too, and the other
    // fields stay.
    BusSignalMatch sent = match;
    sent.arguments.clear();
    for (const auto& argument : match.arguments)
      if (argument.second.find_first_of("'\\") == std::string::npos) sent.arguments.push_back(argument);
    std::string rule = matchRule(sent);
    if (rule.size() > kMaxMatchRuleLength) {
      sent.arguments.clear();
      rule = matchRule(sent);
    }
    return rule;
  }

  // Runs once for each change of the connection. The old slot goes first, since it belongs to the
  // previous bus. Losing the bus leaves a Failed state and its error readable, while a new bus
  // starts again from Pending even after a failure.
  void install(sd_bus* bus) {
    dropSlot();
    if (gone) return;
    if (!bus) {
      if (state != State::Failed) state = State::Lost;
      return;
    }
    state = State::Pending;
    const std::string rule = busRule();
    const int r = sd_bus_add_match_async(bus, &slot, rule.c_str(), &Impl::onSignal, &Impl::onInstalled, this);
    if (r < 0) {
      slot = nullptr;
      state = State::Failed;
      error = "cannot add the match " + rule + ": " + errnoText(r);
    }
  }

  void dropSlot() {
    if (slot) sd_bus_slot_unref(slot);
    slot = nullptr;
  }

  // The bus's reply to the match request. Until it comes the state stays Pending.
  static int onInstalled(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(userdata);
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      impl->state = State::Failed;
      impl->error = std::string("the bus refused the match: ") + (e->message ? e->message : e->name);
    } else {
      impl->state = State::Installed;
    }
    return 0;
  }

  // Checks the whole match, as the rule sent to the bus may be wider. Returning 0 in each case
  // lets sd-bus pass the message on to other matches.
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(userdata);
    const BusSignalMatch& match = impl->match;
    const char* member = sd_bus_message_get_member(m);
    const char* path = sd_bus_message_get_path(m);
    const char* interface = sd_bus_message_get_interface(m);
    if (!impl->fromSender(m)) return 0;
    if (!member || (!match.member.empty() && match.member != member)) return 0;
    if (!match.path.empty() && (!path || match.path != path)) return 0;
    if (!match.pathNamespace.empty()) {
      const std::string& ns = match.pathNamespace;
      // A plain prefix is not enough: /a/b covers /a/b and /a/b/c, but not /a/bc. The equal prefix
      // also proves that the path is long enough for the character after it to be read.
      if (!path || std::strncmp(path, ns.c_str(), ns.size()) != 0 ||
          (path[ns.size()] != '\0' && path[ns.size()] != '/'))
        return 0;
    }
    if (!match.interface.empty() && (!interface || match.interface != interface)) return 0;
    std::vector<BusSignalValue> arguments = readArguments(m);
    for (const auto& [index, value] : match.arguments) {
      // A signal with too few arguments, or with a number where a string is wanted, does not
      // match.
      if (index >= arguments.size()) return 0;
      const std::string* s = std::get_if<std::string>(&arguments[index]);
      if (!s || *s != value) return 0;
    }
    // The handler may destroy the subscription: keep the state alive.
    auto self = impl->shared_from_this();
    // Called through a copy, because the destructor clears the stored handler, which may be the
    // one running.
    Handler handler = self->handler;
    if (handler) handler(member, arguments);
    return 0;
  }
};

BusSignalSubscription::BusSignalSubscription(BusConnection& connection, BusSignalMatch match, Handler handler)
    : impl_(std::make_shared<Impl>()) {
  assert(connection.onLoopThread());
  impl_->match = std::move(match);
  impl_->handler = std::move(handler);
  // Final for this subscription: nothing is registered with the connection, so a bus that appears
  // later does not revive it.
  if (!connection.bus()) {
    impl_->state = State::Failed;
    impl_->error = "no session bus";
    return;
  }
  if (needsOwner(impl_->match.sender)) impl_->owner = std::make_unique<BusNameOwner>(connection, impl_->match.sender);
  // Installed now and again after every reconnection, while alive.
  std::weak_ptr<Impl> weak = impl_;
  // The callback may outlive the subscription; the weak pointer then makes it do nothing.
  connection.onConnect([weak](sd_bus* bus) {
    if (auto impl = weak.lock()) impl->install(bus);
  });
}

BusSignalSubscription::~BusSignalSubscription() {
  impl_->gone = true;
  impl_->handler = nullptr;
  impl_->dropSlot();
  // Released here and not left to Impl, which a running onSignal may still hold; the name is then
  // no longer followed.
  impl_->owner.reset();
}

// A name known to have no owner still counts as Installed: its signals pass as soon as somebody
// takes it.
BusSignalSubscription::State BusSignalSubscription::state() const {
  // Signals are taken only once it is known whose they may be.
  if (impl_->state == State::Installed && impl_->owner && !impl_->owner->known()) return State::Pending;
  return impl_->state;
}
const std::string& BusSignalSubscription::error() const { return impl_->error; }

// Blocks the caller for up to the timeout. True only for a successful reply; an error reply counts
// as no answer, and its name and message go to error if one was given.
bool busPeerAnswers(const std::string& name, std::chrono::milliseconds timeout, std::string* error) {
  thread_local BusPtr bus;
  // The connection is kept for the thread's later calls and replaced once it is no longer open.
  if (bus && sd_bus_is_open(bus.get()) <= 0) bus.reset();
  if (!bus) {
    std::string openError;
    bus = openSessionBus(&openError);
    if (!bus) {
      if (error) *error = openError;
      return false;
    }
  }
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, name.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping");
  MessagePtr m(raw);
  if (r < 0) {
    if (error) *error = "cannot create the message: " + errnoText(r);
    return false;
  }
  // Otherwise the bus could start an activatable service just because it was asked about, and the
  // question would change its own answer.
  sd_bus_message_set_auto_start(raw, 0);
  sd_bus_error callError = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // sd-bus counts in microseconds: 250 ms becomes 250000. A timeout of 0 means sd-bus's default
  // one, not an immediate return.
  r = sd_bus_call(bus.get(), raw, static_cast<uint64_t>(timeout.count()) * 1000u, &callError, &reply);
  sd_bus_message_unref(reply);
  if (r < 0 && error) {
    // The order goes from the most specific reason to the plain errno text. A timeout can show up
    // as the call's result or as a NoReply error, and both give the same message.
    if (sd_bus_error_has_names(&callError, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
      *error = "nobody owns " + name;
    else if (r == -ETIMEDOUT || sd_bus_error_has_name(&callError, SD_BUS_ERROR_NO_REPLY))
      *error = "no answer within " + std::to_string(timeout.count()) + " ms";
    else if (sd_bus_error_is_set(&callError))
      *error = std::string(callError.name) + ": " + (callError.message ? callError.message : "");
    else
      *error = errnoText(r);
  }
  sd_bus_error_free(&callError);
  return r >= 0;
}

}  // namespace platform
