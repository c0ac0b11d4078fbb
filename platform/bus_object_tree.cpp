// A tree is one fallback vtable with a find callback and a node enumerator:
// sd-bus keeps one registration whatever the number of objects, and asks
// the owner which exist.  Every callback finds the BusObjects::Impl through
// its userdata; the slots go with it (main thread), so no callback outlives
// it.
#include "platform/bus_object_tree.h"

#include "platform/bus_connection.h"
#include "platform/bus_value.h"
#include "platform/log.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace platform {

namespace {

// Dropping the last reference to a slot unregisters what it stands for, so clearing a SlotPtr is
// how this code stops serving an object.
struct SlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// Takes the code with either sign, since sd-bus returns errors as negative errno values: -2 and 2
// give the same text.
std::string errnoText(int r) { return std::strerror(r < 0 ? -r : r); }

// Introspection fragments for hand-written handlers (busInterfacesIntrospection).
struct IntrospectionRegistry {
  // Held for each access to either table: by the two constructors, by forget and by
  // busInterfacesIntrospection.
  std::mutex mutex;
  // A multimap, because several owners may serve different interfaces at one path. The owner
  // pointer is an identity to erase by and is not dereferenced.
  std::multimap<std::string, std::pair<const void*, std::string>> interfaces;  // path -> (owner, xml)
  std::multimap<std::string, std::pair<const void*, std::string>> children;    // path -> (owner, node)
};
// Allocated on first use and not deleted, so an owner destroyed during static destruction can
// still call forget.
IntrospectionRegistry& registry() {
  static auto* r = new IntrospectionRegistry;
  return *r;
}
// Scans both tables from end to end, because they are keyed by path and the owner is only part of
// the value. Taking the iterator that erase returns keeps the loop valid after a removal. An owner
// without entries changes nothing.
void forget(const void* owner) {
  IntrospectionRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto* table : {&r.interfaces, &r.children})
    for (auto it = table->begin(); it != table->end();)
      it = it->second.first == owner ? table->erase(it) : std::next(it);
}

// Splits an absolute path at its last slash: "/a/b" gives "/a" and child "b", "/a" gives "/" and
// child "a", and "/" gives "/" and an empty child. The child may be null when only the parent is
// wanted.
std::string parentOf(const std::string& path, std::string* child) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    if (child) *child = path.size() > 1 ? path.substr(1) : std::string();
    return "/";
  }
  if (child) *child = path.substr(slash + 1);
  return path.substr(0, slash);
}

// Names and signatures go into the attributes unescaped, so a shape must hold no characters that
// are special in XML. The order follows the shape: methods first, then properties.
std::string interfaceXML(const BusInterfaceShape& shape) {
  std::string xml = " <interface name=\"" + shape.name + "\">\n";
  for (const BusMethodShape& m : shape.methods) {
    if (m.in.empty() && m.out.empty()) {
      xml += "  <method name=\"" + m.name + "\"/>\n";
      continue;
    }
    xml += "  <method name=\"" + m.name + "\">\n";
    if (!m.in.empty()) xml += "   <arg name=\"" + m.inName + "\" type=\"" + m.in + "\" direction=\"in\"/>\n";
    if (!m.out.empty()) xml += "   <arg name=\"" + m.outName + "\" type=\"" + m.out + "\" direction=\"out\"/>\n";
    xml += "  </method>\n";
  }
  for (const BusPropertyShape& p : shape.properties)
    xml += "  <property name=\"" + p.name + "\" type=\"" + std::string(1, p.type) + "\" access=\"read\"/>\n";
  xml += " </interface>\n";
  return xml;
}

// sd_bus_add_object_manager serves these members itself; this text only describes them to readers
// of busInterfacesIntrospection, so changing it does not change what is served.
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
    " </interface>\n"
;

}  // namespace

// Returns fragments, not a document: the caller must put them inside its own node element. The
// path must match exactly, and one with no entries gives an empty string. A tree at "/a/b" shows
// up here as the child node "b" of "/a".
std::string busInterfacesIntrospection(const std::string& path) {
  IntrospectionRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string xml;
  auto [begin, end] = r.interfaces.equal_range(path);
  for (auto it = begin; it != end; ++it) xml += it->second.second;
  auto [cbegin, cend] = r.children.equal_range(path);
  for (auto it = cbegin; it != cend; ++it) xml += " <node name=\"" + it->second.second + "\"/>\n";
  return xml;
}

// ---- Serving --------------------------------------------------------------

struct BusObjects::Impl {
  Kind kind;
  std::string path;
  // Must not change after build: the vtable is made from it once, while onCall looks methods up in
  // it on each call.
  BusInterfaceShape shape;
  // Each handler may be empty, and the callbacks test for that before calling: no exists means no
  // object, no property means an unknown object, no call means a "not supported" error.
  Handlers handlers;
  // The vtable and the strings it points at, built once.
  std::deque<std::string> strings;
  // sd-bus keeps a pointer to this array instead of copying it, so it must not grow or move once
  // attach has registered it. The same array serves again after each reconnection.
  std::vector<sd_bus_vtable> vtable;
  // Declared after the strings and the vtable, so it is destroyed before them and sd-bus lets go
  // of the pointers while they are still valid.
  std::vector<SlotPtr> slots;
  // The objects sd-bus was told of, for InterfacesAdded; main thread.
  bool connected = false;

  // The returned pointer stays valid as long as the Impl, because a deque does not move its
  // elements when one is added at the end. In a vector, growth would move short strings, whose
  // characters lie inside the object, and leave earlier pointers dangling.
  const char* keep(std::string s) { return strings.emplace_back(std::move(s)).c_str(); }

  // Must run exactly once, before attach: sd-bus reads entries from the start marker up to the end
  // marker, and a second run would append after that end.
  void build() {
    vtable.push_back(SD_BUS_VTABLE_START(0));
    for (const BusPropertyShape& p : shape.properties) {
      // The offset 0 makes sd-bus pass the userdata on unchanged, so getProperty receives the Impl
      // itself. The flag declares that PropertiesChanged carries the new value.
      sd_bus_vtable v = SD_BUS_PROPERTY(keep(p.name), keep(std::string(1, p.type)), &Impl::getProperty, 0,
                                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE);
      vtable.push_back(v);
    }
    for (const BusMethodShape& m : shape.methods) {
      std::string names;
      // sd-bus expects the argument names as consecutive NUL-terminated strings, inputs before
      // outputs. An input named "options" and an unnamed output give "options\0result\0".
      if (!m.in.empty()) names += (m.inName.empty() ? std::string("arg") : m.inName) + '\0';
      if (!m.out.empty()) names += (m.outName.empty() ? std::string("result") : m.outName) + '\0';
      // The macro joins its two name arguments as string literals, so names built at run time
      // cannot go through it; empty literals stand in until the field is set below.
      sd_bus_vtable v = SD_BUS_METHOD_WITH_NAMES_OFFSET(keep(m.name), keep(m.in), "", keep(m.out), "",
                                                         &Impl::onCall, 0, SD_BUS_VTABLE_UNPRIVILEGED);
      // The whole string is moved, which keeps the NULs inside it; a copy made from c_str() would
      // end after the first name.
      v.x.method.names = keep(std::move(names));
      vtable.push_back(v);
    }
    vtable.push_back(SD_BUS_VTABLE_END);
  }

  // Runs on every change of the main connection, with null when there is none. The old slots go
  // first in either case, so registrations on a former bus are not kept beside the new ones.
  void attach(sd_bus* bus) {
    slots.clear();
    connected = bus != nullptr;
    if (!bus) return;
    sd_bus_slot* slot = nullptr;
    int r;
    if (kind == Kind::single) {
      r = sd_bus_add_object_vtable(bus, &slot, path.c_str(), shape.name.c_str(), vtable.data(), this);
    } else {
      r = sd_bus_add_fallback_vtable(bus, &slot, path.c_str(), shape.name.c_str(), vtable.data(), &Impl::find, this);
      if (r >= 0) {
        // Stored before the enumerator is added, which frees the variable for the second slot and
        // lets the failure branch below drop the vtable too. A tree is thus registered with both
        // parts or with neither.
        slots.emplace_back(slot);
        slot = nullptr;
        r = sd_bus_add_node_enumerator(bus, &slot, path.c_str(), &Impl::enumerate, this);
      }
    }
    if (r < 0) {
      LogError("bus objects %@ (%@): cannot serve: %@", path, shape.name, errnoText(r));
      slots.clear();
      return;
    }
    slots.emplace_back(slot);
  }

  // Returns 1 for an object that exists and 0 for one that does not. What goes into found becomes
  // the userdata of getProperty and onCall; it is the one Impl for every object, so those two tell
  // objects apart by path.
  static int find(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    if (!self->handlers.exists || !self->handlers.exists(path)) return 0;
    *found = self;
    return 1;
  }

  static int enumerate(sd_bus*, const char*, void* userdata, char*** nodes, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const std::vector<std::string> paths = self->handlers.paths ? self->handlers.paths() : std::vector<std::string>();
    // sd-bus takes the list over and releases it with free(), hence calloc and strdup instead of
    // new. The extra zeroed element is the terminator: three paths need four pointers, and no
    // paths still give a valid empty list.
    char** list = static_cast<char**>(std::calloc(paths.size() + 1, sizeof(char*)));
    if (!list) return -ENOMEM;
    for (size_t i = 0; i < paths.size(); ++i) {
      list[i] = ::strdup(paths[i].c_str());
      if (!list[i]) {
        for (size_t j = 0; j < i; ++j) std::free(list[j]);
        std::free(list);
        return -ENOMEM;
      }
    }
    *nodes = list;
    return 0;
  }

  // The handler's variant alternative picks the D-Bus type, and it must agree with the type letter
  // in the shape: sd-bus has already opened the reply for the declared type, so a uint32_t for a
  // 't' property makes the append fail.
  static int getProperty(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply,
                         void* userdata, sd_bus_error* error) {
    auto* self = static_cast<Impl*>(userdata);
    std::optional<BusProperty> value;
    if (self->handlers.property) value = self->handlers.property(path, property);
    // sd_bus_error_setf returns a negative errno, so returning it both fills in the error and
    // fails the read.
    if (!value) return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_OBJECT, "no object %s", path);
    return std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>)
            return sd_bus_message_append_basic(reply, 's', v.c_str());
          else if constexpr (std::is_same_v<T, uint64_t>)
            return sd_bus_message_append_basic(reply, 't', &v);
          else if constexpr (std::is_same_v<T, uint32_t>)
            return sd_bus_message_append_basic(reply, 'u', &v);
          else if constexpr (std::is_same_v<T, int64_t>)
            return sd_bus_message_append_basic(reply, 'x', &v);
          else {
            // For 'b' sd-bus reads a whole int through the pointer, so the address of a one-byte
            // bool would not do.
            const int b = v ? 1 : 0;
            return sd_bus_message_append_basic(reply, 'b', &b);
          }
        },
        *value);
  }

  // One handler for every method of the interface: it finds the shape by member name, reads the
  // dictionary if the shape takes one, runs the owner's call handler and turns its result into a
  // reply or a named error before returning.
  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<Impl*>(userdata);
    BusMethodCall call;
    call.path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    call.method = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    const BusMethodShape* shape = nullptr;
    for (const BusMethodShape& s : self->shape.methods)
      if (s.name == call.method) shape = &s;
    if (!shape) return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_METHOD, "no method %s", call.method.c_str());
    PlistDict arguments;
    // For a method without a dictionary call.arguments stays null. Otherwise it points at a local
    // of this function, so a handler must copy what it wants to keep after it returns.
    if (shape->in == "a{sv}") {
      std::string readError;
      if (bus::readDictionary(m, &arguments, &readError, 1 << 20) < 0)
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s: %s", shape->inName.c_str(), readError.c_str());
      call.arguments = &arguments;
    }
    const BusCallResult reply = self->handlers.call ? self->handlers.call(call)
                                                     : BusCallResult::error(SD_BUS_ERROR_NOT_SUPPORTED, "no handler");
    if (!reply.errorName.empty())
      return sd_bus_error_set(error, reply.errorName.c_str(), reply.errorMessage.c_str());
    if (shape->out.empty()) return sd_bus_reply_method_return(m, "");
    // The value is passed as a C string through variable arguments, so the out signature must be
    // one string-like type such as "s" or "o"; a numeric one would misread the pointer.
    return sd_bus_reply_method_return(m, shape->out.c_str(), reply.value.c_str());
  }
};

// The vtable is built before the connection callback is registered, because attach hands its
// address to sd-bus. The path and shape parameters are moved from, so later steps read them from
// impl_.
BusObjects::BusObjects(Kind kind, std::string path, BusInterfaceShape interface, Handlers handlers)
    : impl_(std::make_shared<Impl>()) {
  impl_->kind = kind;
  impl_->path = std::move(path);
  impl_->shape = std::move(interface);
  impl_->handlers = std::move(handlers);
  impl_->build();
  {
    IntrospectionRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    if (kind == Kind::single) {
      r.interfaces.emplace(impl_->path, std::make_pair(impl_.get(), interfaceXML(impl_->shape)));
    } else {
      // Only the root of the tree is listed, as a child of its parent; the objects below it come
      // from enumerate.
      std::string child;
      const std::string parent = parentOf(impl_->path, &child);
      r.children.emplace(parent, std::make_pair(impl_.get(), child));
    }
  }
  // The callback holds a weak pointer, so it neither keeps the Impl alive nor touches it once the
  // owner is gone.
  std::weak_ptr<Impl> weak = impl_;
  BusConnection::mainConnection().onConnect([weak](sd_bus* bus) {
    if (auto self = weak.lock()) self->attach(bus);
  });
}

// The slots are cleared here rather than left to the Impl's destructor, so serving ends now even
// if some other reference still holds the Impl.
BusObjects::~BusObjects() {
  forget(impl_.get());
  impl_->slots.clear();
}

const std::string& BusObjects::interfaceName() const { return impl_->shape.name; }

void BusObjects::propertiesChanged(const std::string& path, const std::vector<std::string>& names) {
  if (!impl_->connected || names.empty()) return;
  sd_bus* bus = BusConnection::mainConnection().bus();
  if (!bus) return;
  // A null-terminated array that borrows the characters of names for the length of the call. The
  // cast is there because the function takes char**; it does not write to the strings.
  std::vector<char*> list;
  for (const std::string& n : names) list.push_back(const_cast<char*>(n.c_str()));
  list.push_back(nullptr);
  const int r = sd_bus_emit_properties_changed_strv(bus, path.c_str(), impl_->shape.name.c_str(), list.data());
  // -ENOENT is what sd-bus returns when it finds nothing serving the interface at the path, and it
  // is passed over without a log line.
  if (r < 0 && r != -ENOENT) LogError("bus objects %@: cannot send PropertiesChanged: %@", path, errnoText(r));
  BusConnection::mainConnection().rearm();
}

// Call it once handlers.exists already accepts the path, since sd-bus looks the object up to read
// its properties into the signal.
void BusObjects::interfacesAdded(const std::string& path) {
  if (!impl_->connected) return;
  sd_bus* bus = BusConnection::mainConnection().bus();
  if (!bus) return;
  // The interface names are a variable argument list that the nullptr ends.
  const int r = sd_bus_emit_interfaces_added(bus, path.c_str(), impl_->shape.name.c_str(), nullptr);
  if (r < 0) LogError("bus objects %@: cannot send InterfacesAdded: %@", path, errnoText(r));
  BusConnection::mainConnection().rearm();
}

// The signal carries only interface names and reads no property, so the object may already be gone
// from the handlers.
void BusObjects::interfacesRemoved(const std::string& path) {
  if (!impl_->connected) return;
  sd_bus* bus = BusConnection::mainConnection().bus();
  if (!bus) return;
  const int r = sd_bus_emit_interfaces_removed(bus, path.c_str(), impl_->shape.name.c_str(), nullptr);
  if (r < 0) LogError("bus objects %@: cannot send InterfacesRemoved: %@", path, errnoText(r));
  BusConnection::mainConnection().rearm();
}

struct BusObjectManager::Impl {
  std::string path;
  SlotPtr slot;
};

BusObjectManager::BusObjectManager(std::string path) : impl_(std::make_shared<Impl>()) {
  impl_->path = std::move(path);
  {
    IntrospectionRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.interfaces.emplace(impl_->path, std::make_pair(impl_.get(), std::string(kObjectManagerXML)));
  }
  std::weak_ptr<Impl> weak = impl_;
  BusConnection::mainConnection().onConnect([weak](sd_bus* bus) {
    auto self = weak.lock();
    if (!self) return;
    // Reset before the null test, so that losing the connection also drops the old slot.
    self->slot.reset();
    if (!bus) return;
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_object_manager(bus, &slot, self->path.c_str());
    if (r < 0) {
      LogError("object manager %@: cannot serve: %@", self->path, errnoText(r));
      return;
    }
    self->slot.reset(slot);
  });
}

BusObjectManager::~BusObjectManager() {
  forget(impl_.get());
  impl_->slot.reset();
}

// ---- Calling --------------------------------------------------------------

std::optional<PlistValue> callBusMethod(const std::string& destination, const std::string& path,
                                        const std::string& interface, const std::string& method,
                                        const std::vector<BusArgument>& arguments, std::chrono::milliseconds timeout,
                                        BusCallFailure* failure) {
  // The failure pointer may be null. An empty name marks a failure without a D-Bus error name,
  // such as a connection that would not open.
  auto failWith = [&](std::string name, std::string text) -> std::optional<PlistValue> {
    if (failure) *failure = {std::move(name), std::move(text)};
    return std::nullopt;
  };
  // Each calling thread keeps its connection between calls, so no lock is needed and only the
  // first call pays for opening it.
  thread_local BusPtr bus;
  // Zero means not open and a negative value is an error; both lead to a fresh connection below.
  if (bus && sd_bus_is_open(bus.get()) <= 0) bus.reset();
  if (!bus) {
    std::string openError;
    bus = openSessionBus(&openError);
    if (!bus) return failWith("", openError);
  }
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, destination.c_str(), path.c_str(), interface.c_str(),
                                         method.c_str());
  if (r < 0) return failWith("", "cannot create the call: " + errnoText(r));
  std::unique_ptr<sd_bus_message, MessageDeleter> call(raw);
  // With auto-start off, a call to a name that nobody owns fails instead of launching the service.
  sd_bus_message_set_auto_start(raw, 0);
  // Arguments are appended in order and so form the signature: a string followed by a dictionary
  // makes "sa{sv}".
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
  // sd-bus counts in microseconds, so 1500 ms becomes 1500000. A zero or negative timeout becomes
  // 0, which sd-bus takes as its default timeout.
  const uint64_t usec = timeout.count() > 0 ? static_cast<uint64_t>(timeout.count()) * 1000u : 0;
  r = sd_bus_call(bus.get(), raw, usec, &callError, &rawReply);
  std::unique_ptr<sd_bus_message, MessageDeleter> reply(rawReply);
  if (r < 0) {
    // Name and text are copied into strings before sd_bus_error_free releases the memory they come
    // from.
    std::string name = sd_bus_error_is_set(&callError) ? callError.name : "";
    std::string text = sd_bus_error_is_set(&callError) && callError.message ? callError.message : errnoText(r);
    if (r == -ETIMEDOUT) text = "no reply within " + std::to_string(timeout.count()) + " ms";
    sd_bus_error_free(&callError);
    // A broken connection is dropped at once, so the thread's next call opens a new one.
    if (r == -ECONNRESET || r == -ENOTCONN) bus.reset();
    return failWith(std::move(name), std::move(text));
  }
  sd_bus_error_free(&callError);
  const char* signature = sd_bus_message_get_signature(rawReply, 1);
  // A reply without a body is a success and gives a null value, which differs from the empty
  // optional of a failure.
  if (!signature || !*signature) return PlistValue();
  PlistValue value;
  std::string readError;
  if (bus::readValue(rawReply, &value, &readError) < 0) return failWith("", "reply: " + readError);
  return value;
}

}  // namespace platform
