// One object is one vtable; a tree is one fallback vtable with a find
// callback and a node enumerator, so that sd-bus keeps one registration
// whatever the number of objects and asks the owner which exist.  Every
// callback finds the BusObject::Impl through its userdata; the slots go
// with it (main thread), so no callback outlives it.
#include "platform/bus/bus_object.h"

#include "platform/bus/bus_connection.h"
#include "platform/bus/bus_value.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

#include <systemd/sd-bus.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace platform {

namespace {

struct SlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

std::string errnoText(int r) { return std::strerror(r < 0 ? -r : r); }

// Arguments are read up to this size (a dictionary of options, say).
constexpr size_t kMaxArgumentBytes = 1 << 20;

// Types are joined without separators, as D-Bus writes a signature: arguments of types s, u and
// a{sv} give "sua{sv}".
std::string signatureOf(const std::vector<BusArgumentDescription>& arguments) {
  std::string signature;
  for (const auto& a : arguments) signature += a.type;
  return signature;
}

// sd-bus wants the argument names as one text of NUL-terminated names.
std::string namesOf(const std::vector<BusArgumentDescription>& arguments) {
  std::string names;
  for (const auto& a : arguments) {
    names += a.name;
    // Even an empty name adds its NUL, which keeps the names in step with the arguments. Names
    // "id" and "count" give the nine bytes id, NUL, count, NUL.
    names += '\0';
  }
  return names;
}

// Converts whichever alternative the value holds to T; text is not parsed and gives zero, whatever
// it says.
template <typename T>
T numberOf(const BusValue& value) {
  return std::visit(
      [](const auto& v) -> T {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>)
          return T{};
        else
          return static_cast<T>(v);
      },
      value);
}

// Appends one value of one basic type. sd-bus takes numbers by address and reads as many bytes as
// the type says, so each case first converts to a variable of the matching width. A container type
// ends in -EINVAL, so method results and properties are limited to the types listed here.
int appendValue(sd_bus_message* m, char type, const BusValue& value) {
  switch (type) {
    case 's':
    case 'o': {
      const std::string* s = std::get_if<std::string>(&value);
      // A value that holds no text still has to give something valid for its type: an empty object
      // path is not valid D-Bus, so 'o' falls back to "/".
      return sd_bus_message_append_basic(m, type, s ? s->c_str() : (type == 'o' ? "/" : ""));
    }
    case 'd': {
      const double v = numberOf<double>(value);
      return sd_bus_message_append_basic(m, 'd', &v);
    }
    case 't': {
      const uint64_t v = numberOf<uint64_t>(value);
      return sd_bus_message_append_basic(m, 't', &v);
    }
    case 'u': {
      const uint32_t v = numberOf<uint32_t>(value);
      return sd_bus_message_append_basic(m, 'u', &v);
    }
    case 'x': {
      const int64_t v = numberOf<int64_t>(value);
      return sd_bus_message_append_basic(m, 'x', &v);
    }
    case 'b': {
      // sd-bus reads a 'b' through a pointer to int; the address of a bool would make it read past
      // the variable.
      const int v = numberOf<bool>(value) ? 1 : 0;
      return sd_bus_message_append_basic(m, 'b', &v);
    }
    default:
      return -EINVAL;
  }
}

// Describes the same interface that build() turns into a vtable. Properties are given as read-only
// and announcing their changes, which matches the entry and flag build() uses for them, so a
// change to one of the two needs the same change in the other.
std::string interfaceXML(const BusInterfaceDescription& description) {
  std::string xml = " <interface name=\"" + xmlAttributeEscaped(description.name) + "\">\n";
  for (const BusMethodDescription& method : description.methods) {
    if (method.in.empty() && method.out.empty()) {
      xml += "  <method name=\"" + xmlAttributeEscaped(method.name) + "\"/>\n";
      continue;
    }
    xml += "  <method name=\"" + xmlAttributeEscaped(method.name) + "\">\n";
    auto arguments = [&](const std::vector<BusArgumentDescription>& list, const char* direction) {
      for (const auto& a : list)
        xml += "   <arg name=\"" + xmlAttributeEscaped(a.name) + "\" type=\"" + xmlAttributeEscaped(a.type) +
               "\" direction=\"" + direction + "\"/>\n";
    };
    arguments(method.in, "in");
    arguments(method.out, "out");
    xml += "  </method>\n";
  }
  for (const BusPropertyDescription& property : description.properties) {
    xml += "  <property name=\"" + xmlAttributeEscaped(property.name) + "\" type=\"" + std::string(1, property.type) +
           "\" access=\"read\">\n";
    xml += "   <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"true\"/>\n";
    xml += "  </property>\n";
  }
  return xml + " </interface>\n";
}

// sd-bus itself implements this interface once BusObjectManager registers it, so there is no
// description to generate the text from.
constexpr const char* kObjectManagerXML =
    " <interface name=\"org.freedesktop.DBus.ObjectManager\">\n"
    "  <method name=\"GetManagedObjects\">\n"
    "   <arg name=\"objects\" type=\"a{oa{sa{sv}}}\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <signal name=\"InterfacesAdded\">\n"
    "   <arg name=\"object\" type=\"o\"/>\n"
    "   <arg name=\"interfaces\" type=\"a{sa{sv}}\"/>\n"
    "  </signal>\n"
    "  <signal name=\"InterfacesRemoved\">\n"
    "   <arg name=\"object\" type=\"o\"/>\n"
    "   <arg name=\"interfaces\" type=\"as\"/>\n"
    "  </signal>\n"
    " </interface>\n";

// Introspection fragments for hand-written handlers (busObjectsIntrospection).
struct IntrospectionRegistry {
  // Guards both tables; readers copy the text out while they hold it.
  std::mutex mutex;
  std::multimap<std::string, std::pair<const void*, std::string>> interfaces;  // path -> (owner, xml)
  std::multimap<std::string, std::pair<const void*, std::string>> children;    // path -> (owner, node)
};
// Never destroyed, so an object that goes away during process exit can still call forget().
IntrospectionRegistry& registry() {
  static auto* r = new IntrospectionRegistry;
  return *r;
}
// The owner is only compared, never dereferenced. It is not the key of either table, so both are
// walked whole; erase() returns the entry after the removed one, which keeps the iterator valid.
void forget(const void* owner) {
  IntrospectionRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto* table : {&r.interfaces, &r.children})
    for (auto it = table->begin(); it != table->end();)
      it = it->second.first == owner ? table->erase(it) : std::next(it);
}

// Splits a path at its last slash: "/a/b/c" gives the parent "/a/b" and the child "c". A slash at
// position 0 is the root's own and must stay in the parent, so "/a" gives "/" and "a", and "/"
// gives "/" with an empty child.
std::string parentOf(const std::string& path, std::string* child) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    *child = path.size() > 1 ? path.substr(1) : std::string();
    return "/";
  }
  *child = path.substr(slash + 1);
  return path.substr(0, slash);
}

}  // namespace

// ---- calls and replies ---------------------------------------------------

const std::string& BusMethodCall::text(size_t i) const {
  // Returned by reference for a missing argument or one that is not text, so it has to outlive the
  // call.
  static const std::string empty;
  const std::string* s = i < arguments.size() ? arguments[i].asString() : nullptr;
  return s ? *s : empty;
}

// Accepts reals and integers alike. A missing argument or another type gives 0, which a handler
// cannot tell from a 0 that was sent; integers beyond 2^53 may be rounded by the double.
double BusMethodCall::number(size_t i) const {
  if (i >= arguments.size()) return 0;
  if (const PlistReal* r = arguments[i].asReal()) return r->value;
  if (const PlistInteger* n = arguments[i].asInteger())
    return n->isUnsigned ? static_cast<double>(n->unsignedValue()) : static_cast<double>(n->value);
  return 0;
}

// Null means either that the argument is missing or that it is not a dictionary.
const PlistDict* BusMethodCall::dictionary(size_t i) const {
  return i < arguments.size() ? arguments[i].asDict() : nullptr;
}

// The state behind one pending answer. It holds its own reference to the call and no pointer to
// the BusObject, so a handler may keep the reply and answer after its callback has returned. A
// non-null call means unanswered; the first answer clears it and later ones do nothing.
struct BusMethodReply::Impl {
  BusConnection* connection = nullptr;
  sd_bus_message* call = nullptr;  // referenced until answered
  std::string out;                 // the out signature
  std::string member;

  ~Impl() {
    // When nobody answered before the state goes, the caller gets an error now instead of waiting
    // for its time-out.
    if (call) fail(SD_BUS_ERROR_NO_REPLY, member + " gave no answer");
  }
  // Ends the pending state. The answer may have been queued outside a processing pass, where
  // nothing else would make the loop wait for the socket to become writable, hence the rearm;
  // inside a pass it has no effect, as the pass arms at its end.
  void release() {
    sd_bus_message_unref(call);
    call = nullptr;
    connection->rearm();
  }
  void fail(const std::string& name, const std::string& message) {
    if (!call) return;
    // A caller that asked for no reply is sent no error either, but its call is released all the
    // same.
    if (sd_bus_message_get_expect_reply(call)) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_error_set(&error, name.c_str(), message.c_str());
      const int r = sd_bus_reply_method_error(call, &error);
      sd_bus_error_free(&error);
      if (r < 0) LogError("bus: cannot answer %@ with %@: %@", member, name, errnoText(r));
    }
    release();
  }
};

// Answers with one value for each type in the out signature. Surplus results are ignored and
// missing ones are filled from a default BusValue: with the signature "su" and a single result,
// the 'u' is sent as 0.
void BusMethodReply::succeed(std::vector<BusValue> results) {
  if (!impl_ || !impl_->call) return;
  sd_bus_message* call = impl_->call;
  if (!sd_bus_message_get_expect_reply(call)) return impl_->release();
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  for (size_t i = 0; r >= 0 && i < impl_->out.size(); ++i)
    r = appendValue(reply, impl_->out[i], i < results.size() ? results[i] : BusValue{});
  // With a null bus, sd-bus sends the message on the connection it was created for, that of the
  // call.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  if (r < 0) LogError("bus: cannot answer %@: %@", impl_->member, errnoText(r));
  impl_->release();
}

void BusMethodReply::fail(const std::string& errorName, const std::string& message) {
  if (impl_) impl_->fail(errorName, message);
}

bool BusMethodReply::answered() const { return !impl_ || !impl_->call; }

// ---- serving -------------------------------------------------------------

struct BusObject::Impl {
  BusConnection* connection = nullptr;
  std::string path;
  BusInterfaceDescription description;
  // Set for a tree of objects below path; without it this serves the single object at path.
  std::optional<BusObjectTree> tree;
  // The vtable's texts live here, as long as the vtable (a deque keeps
  // them in place as it grows).
  std::deque<std::string> texts;
  // sd-bus keeps using this array after registration, and every reconnection registers it again,
  // so it is filled once, by build(), and must not grow afterwards.
  std::vector<sd_bus_vtable> vtable;
  std::vector<SlotPtr> slots;
  bool connected = false;
  // Set when the BusObject is destroyed and never cleared: an Impl that something still holds then
  // neither registers again nor starts announcing changes.
  bool gone = false;
  // Changes announced and not sent yet, by object.
  std::map<std::string, std::set<std::string>> pendingChanges;
  // True while a posted emitPending() is on its way, so that further changes join it instead of
  // posting another.
  bool emitPosted = false;

  // Stores the text and returns a pointer that stays good for the life of the Impl, as texts only
  // grows at its end.
  const char* keep(std::string s) { return texts.emplace_back(std::move(s)).c_str(); }
  void build();
  void attach(sd_bus* bus);
  void emitPending();
  // A tree without an exists callback has no objects at all, not even one at its own path.
  bool exists(const std::string& objectPath) const {
    return tree ? tree->exists && tree->exists(objectPath) : objectPath == path;
  }

  static int find(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*);
  static int enumerate(sd_bus*, const char*, void* userdata, char*** nodes, sd_bus_error*);
  static int onMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onGet(sd_bus* bus, const char* path, const char* interface, const char* property, sd_bus_message* reply,
                   void* userdata, sd_bus_error* error);
};

// Turns the description into the table sd-bus works from. The offsets are all 0, so onMethod() and
// onGet() receive the userdata unchanged, which is the Impl itself, both for a single object and
// for what find() hands back.
void BusObject::Impl::build() {
  vtable.push_back(SD_BUS_VTABLE_START(0));
  for (const BusMethodDescription& method : description.methods) {
    const char* in = keep(signatureOf(method.in));
    const char* out = keep(signatureOf(method.out));
    sd_bus_vtable entry =
        SD_BUS_METHOD_WITH_OFFSET(keep(method.name), in, out, &Impl::onMethod, 0, SD_BUS_VTABLE_UNPRIVILEGED);
    // The in names, then the out names, one after another.
    entry.x.method.names = keep(namesOf(method.in) + namesOf(method.out));
    vtable.push_back(entry);
  }
  for (const BusPropertyDescription& property : description.properties)
    vtable.push_back(SD_BUS_PROPERTY(keep(property.name), keep(std::string(1, property.type)), &Impl::onGet, 0,
                                     SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE));
  vtable.push_back(SD_BUS_VTABLE_END);
}

// Registers with a new connection, or only lets go of the old one when bus is null. The old slots
// go first, because they belong to the connection that ended.
void BusObject::Impl::attach(sd_bus* bus) {
  slots.clear();
  connected = bus != nullptr && !gone;
  if (!connected) return;
  sd_bus_slot* slot = nullptr;
  int r;
  if (!tree) {
    r = sd_bus_add_object_vtable(bus, &slot, path.c_str(), description.name.c_str(), vtable.data(), this);
  } else {
    r = sd_bus_add_fallback_vtable(bus, &slot, path.c_str(), description.name.c_str(), vtable.data(), &Impl::find,
                                   this);
    if (r >= 0) {
      // The first slot is stored before the enumerator is registered, so that a failure there also
      // undoes the fallback vtable through slots.clear(). The pointer is then cleared for the
      // second registration to fill.
      slots.emplace_back(slot);
      slot = nullptr;
      r = sd_bus_add_node_enumerator(bus, &slot, path.c_str(), &Impl::enumerate, this);
    }
  }
  if (r < 0) {
    LogError("bus: cannot serve %@ at %@: %@", description.name, path, errnoText(r));
    slots.clear();
    return;
  }
  slots.emplace_back(slot);
}

// Called by sd-bus for paths at or below the tree's root. Returning 0 says there is no such
// object, and 1 that there is; all objects share one Impl, so the callbacks tell them apart by
// path.
int BusObject::Impl::find(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
  auto* self = static_cast<Impl*>(userdata);
  if (!self->exists(path)) return 0;
  *found = self;
  return 1;
}

int BusObject::Impl::enumerate(sd_bus*, const char*, void* userdata, char*** nodes, sd_bus_error*) {
  auto* self = static_cast<Impl*>(userdata);
  const std::vector<std::string> paths =
      self->tree && self->tree->paths ? self->tree->paths() : std::vector<std::string>();
  // sd-bus takes over the array and its strings and frees them with free(), hence calloc and
  // strdup. The extra element, zeroed by calloc, is the null that ends the list: two paths need
  // three pointers.
  char** list = static_cast<char**>(std::calloc(paths.size() + 1, sizeof(char*)));
  if (!list) return -ENOMEM;
  for (size_t i = 0; i < paths.size(); ++i) {
    list[i] = ::strdup(paths[i].c_str());
    if (!list[i]) {
      // The list is handed over only when complete, so the copies made so far are freed here.
      for (size_t j = 0; j < i; ++j) std::free(list[j]);
      std::free(list);
      return -ENOMEM;
    }
  }
  *nodes = list;
  return 0;
}

// Serves every method of the interface: finds its description by member name, reads the arguments
// in their declared order and passes them to the handler with a reply object. Returning 1 tells
// sd-bus that the call is taken care of, although the answer may come later.
int BusObject::Impl::onMethod(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<Impl*>(userdata);
  const char* member = sd_bus_message_get_member(m);
  const BusMethodDescription* method = nullptr;
  for (const BusMethodDescription& candidate : self->description.methods)
    if (member && candidate.name == member) method = &candidate;
  // sd_bus_error_setf returns a negative errno, and that makes sd-bus send the error as the
  // answer; no reply object exists yet at this point.
  if (!method) return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_METHOD, "no method %s", member ? member : "");
  BusMethodCall call;
  call.path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
  for (const BusArgumentDescription& argument : method->in) {
    PlistValue value;
    std::string readError;
    if (bus::readValue(m, &value, &readError, kMaxArgumentBytes) < 0)
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s: %s", argument.name.c_str(), readError.c_str());
    call.arguments.push_back(std::move(value));
  }
  auto impl = std::make_shared<BusMethodReply::Impl>();
  impl->connection = self->connection;
  // sd-bus drops its own reference after the callback, so a handler that answers later needs this
  // one.
  impl->call = sd_bus_message_ref(m);
  impl->out = signatureOf(method->out);
  impl->member = method->name;
  // The error has already been sent through the reply object, so the callback reports the call as
  // handled rather than failed.
  if (!method->handler) return BusMethodReply(std::move(impl)).fail(SD_BUS_ERROR_NOT_SUPPORTED, "no handler"), 1;
  // A handler that throws still answers: the reply's last copy goes.
  method->handler(call, BusMethodReply(std::move(impl)));
  return 1;
}

// The getter is given the object's path, so a single description serves all the objects of a tree.
// A property without a getter reads as a default value instead of an error.
int BusObject::Impl::onGet(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply,
                           void* userdata, sd_bus_error* error) {
  auto* self = static_cast<Impl*>(userdata);
  for (const BusPropertyDescription& description : self->description.properties)
    if (description.name == property)
      return appendValue(reply, description.type, description.get ? description.get(path) : BusValue{});
  return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
}

// Sends what has gathered since the last pass, one signal for each object. The flag is cleared and
// the map swapped out first, because sd-bus calls the getters while it builds a signal: a change
// announced from one of them starts a new batch and leaves the map being walked alone.
void BusObject::Impl::emitPending() {
  emitPosted = false;
  std::map<std::string, std::set<std::string>> pending;
  pending.swap(pendingChanges);
  // Asked for before connected is tested, because bus() may open the connection again and thereby
  // run attach(), which sets connected.
  sd_bus* bus = connection->bus();
  if (gone || !connected || !bus) return;
  for (auto& [objectPath, names] : pending) {
    // An object may have left the tree between the announcement and this pass.
    if (!exists(objectPath) || names.empty()) continue;
    // The set's strings are const and sd-bus wants an array of char*, so they are copied. changed
    // must not grow once list points into its strings.
    std::vector<std::string> changed(names.begin(), names.end());
    std::vector<char*> list;
    for (std::string& name : changed) list.push_back(name.data());
    list.push_back(nullptr);
    const int r = sd_bus_emit_properties_changed_strv(bus, objectPath.c_str(), description.name.c_str(), list.data());
    if (r < 0 && r != -ENOENT)
      LogError("bus: cannot announce the changes of %@ at %@: %@", description.name, objectPath, errnoText(r));
  }
  connection->rearm();
}

namespace {
// Builds the shared state of both constructors. The vtable has to be complete before onConnect(),
// which may run the hook, and so attach(), before it returns.
std::shared_ptr<BusObject::Impl> served(BusConnection& connection, std::string path,
                                        BusInterfaceDescription description, std::optional<BusObjectTree> tree) {
  assert(connection.onLoopThread());
  auto impl = std::make_shared<BusObject::Impl>();
  impl->connection = &connection;
  impl->path = std::move(path);
  impl->description = std::move(description);
  impl->tree = std::move(tree);
  impl->build();
  {
    IntrospectionRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    // A single object adds its interface to its own path. A tree's objects come and go, so only
    // its root is recorded, as a child node: a tree at "/a/b/c" adds "c" under "/a/b".
    if (!impl->tree) {
      r.interfaces.emplace(impl->path, std::make_pair(impl.get(), interfaceXML(impl->description)));
    } else {
      std::string child;
      const std::string parent = parentOf(impl->path, &child);
      r.children.emplace(parent, std::make_pair(impl.get(), child));
    }
  }
  // The connection keeps its hooks for good, so a strong pointer here would keep every object
  // alive; with a weak one the hook of a destroyed object does nothing.
  std::weak_ptr<BusObject::Impl> weak = impl;
  connection.onConnect([weak](sd_bus* bus) {
    if (auto self = weak.lock()) self->attach(bus);
  });
  return impl;
}
}  // namespace

BusObject::BusObject(BusConnection& connection, std::string path, BusInterfaceDescription description)
    : impl_(served(connection, std::move(path), std::move(description), std::nullopt)) {}

BusObject::BusObject(BusConnection& connection, std::string path, BusInterfaceDescription description,
                     BusObjectTree tree)
    : impl_(served(connection, std::move(path), std::move(description), std::move(tree))) {}

// Must run on the loop's thread, as it drops the slots. The registry entry goes while the address
// still belongs to this Impl, since a later object could be given the same one.
BusObject::~BusObject() {
  forget(impl_.get());
  impl_->gone = true;
  impl_->connected = false;
  impl_->slots.clear();
}

// For a tree this names the root path, which is announced only if the tree's exists callback
// accepts it; for an object inside the tree, pass its path to the other overload.
void BusObject::propertiesChanged(const std::vector<std::string>& names) { propertiesChanged(impl_->path, names); }

// Only records the names; the signal follows in a later turn of the loop. Announcing {x, y} and
// then {y} for one object before that turn sends a single signal naming x and y. The values are
// read when the signal is built, so it carries the latest ones.
void BusObject::propertiesChanged(const std::string& objectPath, const std::vector<std::string>& names) {
  assert(impl_->connection->onLoopThread());
  if (names.empty()) return;
  impl_->pendingChanges[objectPath].insert(names.begin(), names.end());
  if (impl_->emitPosted) return;
  impl_->emitPosted = true;
  asio::post(impl_->connection->loop(), [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->emitPending();
  });
}

// Call this once the tree already knows the object: sd-bus looks it up through find() and reads
// its properties through onGet() to fill the signal. Unlike property changes, it is sent at once.
void BusObject::interfacesAdded(const std::string& objectPath) {
  sd_bus* bus = impl_->connection->bus();
  if (!impl_->connected || !bus) return;
  const int r = sd_bus_emit_interfaces_added(bus, objectPath.c_str(), impl_->description.name.c_str(), nullptr);
  if (r < 0) LogError("bus: cannot announce the object %@: %@", objectPath, errnoText(r));
  impl_->connection->rearm();
}

void BusObject::interfacesRemoved(const std::string& objectPath) {
  // Dropped even when there is no connection, so that no change is announced for the object after
  // its removal.
  impl_->pendingChanges.erase(objectPath);
  sd_bus* bus = impl_->connection->bus();
  if (!impl_->connected || !bus) return;
  const int r = sd_bus_emit_interfaces_removed(bus, objectPath.c_str(), impl_->description.name.c_str(), nullptr);
  if (r < 0) LogError("bus: cannot announce the end of the object %@: %@", objectPath, errnoText(r));
  impl_->connection->rearm();
}

const std::string& BusObject::path() const { return impl_->path; }

const std::string& BusObject::interfaceName() const { return impl_->description.name; }

std::string BusObject::introspectionXML() const { return interfaceXML(impl_->description); }

// ---- the object manager ----------------------------------------------------

struct BusObjectManager::Impl {
  std::string path;
  SlotPtr slot;
};

// Registers sd-bus's object manager at path and again after each reconnection, through a weak hook
// as served() does. A failed registration is logged and leaves the slot empty until the next
// connection.
BusObjectManager::BusObjectManager(BusConnection& connection, std::string path) : impl_(std::make_shared<Impl>()) {
  impl_->path = std::move(path);
  {
    IntrospectionRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.interfaces.emplace(impl_->path, std::make_pair(impl_.get(), std::string(kObjectManagerXML)));
  }
  std::weak_ptr<Impl> weak = impl_;
  connection.onConnect([weak](sd_bus* bus) {
    auto self = weak.lock();
    if (!self) return;
    // Done before the null test, so that losing the connection also releases the old slot.
    self->slot.reset();
    if (!bus) return;
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_object_manager(bus, &slot, self->path.c_str());
    if (r < 0) {
      LogError("bus: cannot serve the object manager at %@: %@", self->path, errnoText(r));
      return;
    }
    self->slot.reset(slot);
  });
}

BusObjectManager::~BusObjectManager() {
  forget(impl_.get());
  impl_->slot.reset();
}

// Joins the fragments of every interface registered at exactly this path, in the order they were
// added; an unknown path gives an empty text. There is no enclosing node element, which is left to
// the caller.
std::string busObjectsIntrospection(const std::string& path) {
  IntrospectionRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string xml;
  auto [begin, end] = r.interfaces.equal_range(path);
  for (auto it = begin; it != end; ++it) xml += it->second.second;
  return xml;
}

// Lists only the roots of trees directly below path; single objects are not recorded as children.
std::string busObjectsChildren(const std::string& path) {
  IntrospectionRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string xml;
  auto [begin, end] = r.children.equal_range(path);
  for (auto it = begin; it != end; ++it) xml += " <node name=\"" + it->second.second + "\"/>\n";
  return xml;
}

// ---- calling -------------------------------------------------------------

std::optional<PlistValue> callBusMethod(const std::string& destination, const std::string& path,
                                        const std::string& interface, const std::string& method,
                                        const std::vector<BusArgument>& arguments, std::chrono::milliseconds timeout,
                                        BusCallFailure* failure) {
  // Failures found on this side, before the call is sent or while its reply is read, have an empty
  // name, so a caller can tell them from the errors sd_bus_call reports.
  auto failWith = [&](std::string name, std::string text) -> std::optional<PlistValue> {
    if (failure) *failure = {std::move(name), std::move(text)};
    return std::nullopt;
  };
  std::string openError;
  sd_bus* const bus = threadSessionBus(&openError);
  if (!bus) return failWith("", openError);
  sd_bus_message* raw = nullptr;
  int r =
      sd_bus_message_new_method_call(bus, &raw, destination.c_str(), path.c_str(), interface.c_str(), method.c_str());
  if (r < 0) return failWith("", "cannot create the call: " + errnoText(r));
  std::unique_ptr<sd_bus_message, MessageDeleter> call(raw);
  // Without this the bus would start the destination's service when nobody owns the name; now such
  // a call fails instead.
  sd_bus_message_set_auto_start(raw, 0);
  for (const BusArgument& argument : arguments) {
    std::string appendError;
    if (const std::string* text = std::get_if<std::string>(&argument)) {
      if (sd_bus_message_append_basic(raw, 's', text->c_str()) < 0) return failWith("", "argument: not valid UTF-8");
    } else if (bus::appendDictionary(raw, std::get<PlistDict>(argument), &appendError) < 0) {
      return failWith("", "argument: " + appendError);
    }
  }
  sd_bus_error callError = SD_BUS_ERROR_NULL;
  sd_bus_message* rawReply = nullptr;
  // Milliseconds become microseconds, 250 giving 250000. Zero or a negative timeout is passed as
  // 0, which sd-bus takes as its default time-out, not as no waiting.
  const uint64_t usec = timeout.count() > 0 ? static_cast<uint64_t>(timeout.count()) * 1000u : 0;
  r = sd_bus_call(bus, raw, usec, &callError, &rawReply);
  std::unique_ptr<sd_bus_message, MessageDeleter> reply(rawReply);
  if (r < 0) {
    // Name and text are copied because sd_bus_error_free() below releases the strings callError
    // holds.
    std::string name = sd_bus_error_is_set(&callError) ? callError.name : "";
    std::string text = sd_bus_error_is_set(&callError) && callError.message ? callError.message : errnoText(r);
    if (r == -ETIMEDOUT) text = "no reply within " + std::to_string(timeout.count()) + " ms";
    sd_bus_error_free(&callError);
    return failWith(std::move(name), std::move(text));
  }
  sd_bus_error_free(&callError);
  const char* signature = sd_bus_message_get_signature(rawReply, 1);
  // A reply without values is still a success: the caller gets a default PlistValue, while nullopt
  // is kept for failures.
  if (!signature || !*signature) return PlistValue();
  PlistValue value;
  std::string readError;
  // Only the first value is read; any that follow it in the reply are ignored.
  if (bus::readValue(rawReply, &value, &readError) < 0) return failWith("", "reply: " + readError);
  return value;
}

}  // namespace platform
