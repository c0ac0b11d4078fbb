/*
 * Turns an interface description into an sd-bus vtable and connects bus calls to its handlers and
 * getters. A BusObject builds its vtable once, enters itself in a registry keyed by path, and
 * attaches through the main connection's onConnect callback. An incoming call goes through
 * onMethod, which unpacks the arguments and hands the handler a BusMethodReply holding a reference
 * to the call; the reply can be answered during the handler or later. Property changes collect in
 * a set that one posted task sends. The registry lets busObjectsIntrospection describe the objects
 * at a path and is the only state here under a mutex.
 */
#include "platform/bus_object.h"

#include "platform/bus_connection.h"
#include "platform/log.h"
#include "platform/main_loop.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace platform {

namespace {

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again. Apostrophes pass through, which is enough because interfaceXML puts its attribute values
// in double quotes.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One type character per argument, in order: an 's' argument followed by a 'd' argument gives
// "sd".
std::string signatureOf(const std::vector<BusSignalArgument>& arguments) {
  std::string sig;
  for (const auto& a : arguments) sig += a.type;
  return sig;
}

// sd-bus wants the argument names as one text of NUL-terminated names.
std::string namesOf(const std::vector<BusSignalArgument>& arguments) {
  // Arguments called title and volume give "title", NUL, "volume", NUL. An empty list gives an
  // empty string, so the in and out names can simply be joined.
  std::string names;
  for (const auto& a : arguments) {
    names += a.name;
    names += '\0';
  }
  return names;
}

// Appends exactly one value of the declared type even when the variant holds the other one: a
// string given for 'd' goes out as 0.0, a number given for 's' as "". The message therefore keeps
// matching its signature.
int appendValue(sd_bus_message* m, char type, const BusSignalValue& value) {
  if (type == 's') {
    const std::string* s = std::get_if<std::string>(&value);
    return sd_bus_message_append_basic(m, 's', s ? s->c_str() : "");
  }
  const double* d = std::get_if<double>(&value);
  const double v = d ? *d : 0.0;
  return sd_bus_message_append_basic(m, 'd', &v);
}

std::string interfaceXML(const BusInterfaceSpec& spec) {
  std::string xml = " <interface name=\"" + escaped(spec.name) + "\">\n";
  auto arguments = [&](const std::vector<BusSignalArgument>& list, const char* direction) {
    for (const auto& a : list)
      xml += "   <arg name=\"" + escaped(a.name) + "\" type=\"" + std::string(1, a.type) + "\" direction=\"" +
             direction + "\"/>\n";
  };
  for (const BusMethodSpec& method : spec.methods) {
    xml += "  <method name=\"" + escaped(method.name) + "\">\n";
    arguments(method.in, "in");
    arguments(method.out, "out");
    xml += "  </method>\n";
  }
  for (const BusPropertySpec& property : spec.properties) {
    xml += "  <property name=\"" + escaped(property.name) + "\" type=\"" + std::string(1, property.type) +
           "\" access=\"read\">\n";
    // Matches the SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE flag that build() sets; the two have to
    // change together.
    xml += "   <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"true\"/>\n";
    xml += "  </property>\n";
  }
  return xml + " </interface>\n";
}

}  // namespace

// ---- replies ---------------------------------------------------------------

struct BusMethodReply::Impl {
  sd_bus_message* call = nullptr;  // referenced until answered
  std::string out;                 // the out signature
  std::string member;

  // Runs when the last BusMethodReply copy goes. An answered call is already null here, so this
  // sends an error only for a call nobody answered.
  ~Impl() {
    if (call) fail(SD_BUS_ERROR_NO_REPLY, member + " gave no answer");
  }
  // Ends the call on every answering path. The null pointer is what marks it as answered, so later
  // succeed or fail calls do nothing.
  void release() {
    sd_bus_message_unref(call);
    call = nullptr;
    BusConnection::mainConnection().rearm();
  }
  void fail(const std::string& name, const std::string& message) {
    if (!call) return;
    // A caller may have flagged that it wants no reply; then nothing is sent, but the call is
    // still released.
    if (sd_bus_message_get_expect_reply(call)) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_error_set(&error, name.c_str(), message.c_str());
      const int r = sd_bus_reply_method_error(call, &error);
      sd_bus_error_free(&error);
      if (r < 0) Log("bus: cannot answer %@ with %@: %@", member, name, std::string(std::strerror(-r)));
    }
    release();
  }
};

void BusMethodReply::succeed(std::vector<BusSignalValue> results) {
  if (!impl_ || !impl_->call) return;
  sd_bus_message* call = impl_->call;
  if (!sd_bus_message_get_expect_reply(call)) return impl_->release();
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  // The out signature decides how many values are written. With "sd" and a single result "ok", the
  // reply carries "ok" and 0.0; surplus results are ignored. The loop stops at the first append
  // that fails.
  for (size_t i = 0; r >= 0 && i < impl_->out.size(); ++i)
    r = appendValue(reply, impl_->out[i], i < results.size() ? results[i] : BusSignalValue{});
  // With a null bus, sd_bus_send uses the connection the message belongs to. The local reference
  // can be dropped right after, since sd-bus holds its own while the message is queued.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  if (r < 0) Log("bus: cannot answer %@: %@", impl_->member, std::string(std::strerror(-r)));
  impl_->release();
}

void BusMethodReply::fail(const std::string& errorName, const std::string& message) {
  if (impl_) impl_->fail(errorName, message);
}

// A default-constructed reply has no call behind it and counts as answered.
bool BusMethodReply::answered() const { return !impl_ || !impl_->call; }

// ---- the object --------------------------------------------------------------

struct BusObject::Impl {
  std::string path;
  // Must not change after build(): the vtable points at the name strings inside it.
  BusInterfaceSpec spec;
  // The vtable's texts live here, as long as the vtable (a deque keeps
  // them in place as it grows).
  std::deque<std::string> texts;
  // sd-bus keeps a pointer to this array instead of a copy, so it must not grow or move while slot
  // is set.
  std::vector<sd_bus_vtable> vtable;
  sd_bus_slot* slot = nullptr;
  // A set, so a property announced several times before the signal goes out is listed once.
  std::set<std::string> pendingChanges;
  bool emitPosted = false;
  bool gone = false;

  void build();
  void attach(sd_bus* bus);
  void detach() {
    sd_bus_slot_unref(slot);
    slot = nullptr;
  }
  void emitPending();

  static int onMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onGet(sd_bus* bus, const char* path, const char* interface, const char* property,
                   sd_bus_message* reply, void* userdata, sd_bus_error* error);
};

namespace {
// Guards the map only, not the objects its entries point to.
std::mutex g_registryMutex;
// A multimap because several objects, each with its own interface, may share a path. The map is
// never freed, so it is still there for objects destroyed during process exit.
std::multimap<std::string, std::weak_ptr<BusObject::Impl>>& registry() {
  static auto* objects = new std::multimap<std::string, std::weak_ptr<BusObject::Impl>>;
  return *objects;
}
}  // namespace

void BusObject::Impl::build() {
  vtable.push_back(SD_BUS_VTABLE_START(0));
  for (const BusMethodSpec& method : spec.methods) {
    // The vtable stores bare pointers, and a short string keeps its characters inside the string
    // object itself. Moving the strings would leave those pointers dangling, hence the deque.
    const char* in = texts.emplace_back(signatureOf(method.in)).c_str();
    const char* out = texts.emplace_back(signatureOf(method.out)).c_str();
    sd_bus_vtable entry = SD_BUS_METHOD_WITH_OFFSET(method.name.c_str(), in, out, &Impl::onMethod, 0, 0);
    // The in names, then the out names, one after another.
    entry.x.method.names = texts.emplace_back(namesOf(method.in) + namesOf(method.out)).c_str();
    vtable.push_back(entry);
  }
  for (const BusPropertySpec& property : spec.properties) {
    const char* type = texts.emplace_back(std::string(1, property.type)).c_str();
    vtable.push_back(
        SD_BUS_PROPERTY(property.name.c_str(), type, &Impl::onGet, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE));
  }
  vtable.push_back(SD_BUS_VTABLE_END);
}

// Drops the slot of the previous connection first, so a repeated connect does not register twice
// and a null bus just leaves the object detached. The Impl passed as userdata comes back in
// onMethod and onGet.
void BusObject::Impl::attach(sd_bus* bus) {
  detach();
  if (!bus || gone) return;
  const int r = sd_bus_add_object_vtable(bus, &slot, path.c_str(), spec.name.c_str(), vtable.data(), this);
  if (r < 0) {
    slot = nullptr;
    Log("bus: cannot serve %@ at %@: %@", spec.name, path, std::string(std::strerror(-r)));
  }
}

int BusObject::Impl::onMethod(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<Impl*>(userdata);
  const char* member = sd_bus_message_get_member(m);
  auto method = std::find_if(self->spec.methods.begin(), self->spec.methods.end(),
                             [&](const BusMethodSpec& spec) { return member && spec.name == member; });
  if (method == self->spec.methods.end())
    return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_METHOD, "no method %s", member ? member : "");
  std::vector<BusSignalValue> arguments;
  // Reads advance through the message, so arguments must be taken in declared order. A type other
  // than 's' is read as a double.
  for (const BusSignalArgument& argument : method->in) {
    int r = 0;
    if (argument.type == 's') {
      const char* s = nullptr;
      r = sd_bus_message_read_basic(m, 's', &s);
      if (r >= 0) arguments.emplace_back(std::string(s ? s : ""));
    } else {
      double d = 0;
      r = sd_bus_message_read_basic(m, 'd', &d);
      if (r >= 0) arguments.emplace_back(d);
    }
    if (r < 0)
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "cannot read the argument %s",
                               argument.name.c_str());
  }
  auto impl = std::make_shared<BusMethodReply::Impl>();
  // sd-bus drops its own reference after the callback returns; this one keeps the call valid for a
  // later answer.
  impl->call = sd_bus_message_ref(m);
  impl->out = signatureOf(method->out);
  impl->member = method->name;
  // A handler that throws still answers: the reply's last copy goes.
  method->handler(arguments, BusMethodReply(std::move(impl)));
  // A positive result tells sd-bus the call is handled, so it sends no answer of its own. The
  // error returns above are negative, and sd-bus turns those into error replies.
  return 1;
}

int BusObject::Impl::onGet(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                           void* userdata, sd_bus_error* error) {
  auto* self = static_cast<Impl*>(userdata);
  for (const BusPropertySpec& spec : self->spec.properties)
    if (spec.name == property) return appendValue(reply, spec.type, spec.get());
  return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
}

void BusObject::Impl::emitPending() {
  // Cleared before anything else, so a change announced from here on posts a new task. The names
  // are likewise moved out before the getters run.
  emitPosted = false;
  if (gone || pendingChanges.empty()) return;
  std::vector<std::string> changed(pendingChanges.begin(), pendingChanges.end());
  pendingChanges.clear();
  sd_bus* bus = BusConnection::mainConnection().bus();
  if (!bus || !slot) return;
  std::vector<char*> list;
  // sd-bus takes a null-terminated array of pointers; they point into changed, which has to
  // outlive the call. The values are not in the list: sd-bus fetches them through onGet, so the
  // signal carries the values current now, not those at announcement.
  for (std::string& name : changed) list.push_back(name.data());
  list.push_back(nullptr);
  const int r = sd_bus_emit_properties_changed_strv(bus, path.c_str(), spec.name.c_str(), list.data());
  if (r < 0) Log("bus: cannot announce the changes of %@: %@", spec.name, std::string(std::strerror(-r)));
  BusConnection::mainConnection().rearm();
}

// The spec has to be in its final place before build() takes pointers into it, and the vtable has
// to be complete before a connection can attach it. The callback holds a weak pointer, so it
// neither keeps a destroyed object alive nor touches it.
BusObject::BusObject(std::string path, BusInterfaceSpec spec) : impl_(std::make_shared<Impl>()) {
  assert(isMainThread());
  impl_->path = std::move(path);
  impl_->spec = std::move(spec);
  impl_->build();
  {
    std::lock_guard lock(g_registryMutex);
    registry().emplace(impl_->path, impl_);
  }
  BusConnection::mainConnection().onConnect([weak = std::weak_ptr<Impl>(impl_)](sd_bus* bus) {
    if (auto impl = weak.lock()) impl->attach(bus);
  });
}

BusObject::~BusObject() {
  // Set before detaching, so that a callback or posted task that still gets hold of the Impl
  // neither attaches nor emits.
  impl_->gone = true;
  impl_->detach();
  std::lock_guard lock(g_registryMutex);
  auto [from, to] = registry().equal_range(impl_->path);
  for (auto it = from; it != to; ++it) {
    // Other objects may be registered at the same path, so only the entry pointing to this Impl is
    // erased.
    if (it->second.lock() == impl_) {
      registry().erase(it);
      break;
    }
  }
}

void BusObject::propertiesChanged(const std::vector<std::string>& names) {
  assert(isMainThread());
  impl_->pendingChanges.insert(names.begin(), names.end());
  // A task is already waiting and will pick up the names just added.
  if (impl_->emitPosted) return;
  impl_->emitPosted = true;
  postToMain([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->emitPending();
  });
}

const std::string& BusObject::path() const { return impl_->path; }

std::string BusObject::introspectionXML() const { return interfaceXML(impl_->spec); }

std::string busObjectsIntrospection(const std::string& path) {
  // Strong references are collected under the lock and the XML is built after it is released; they
  // keep each Impl alive even if its BusObject is destroyed meanwhile. A path with no objects
  // gives an empty string.
  std::vector<std::shared_ptr<BusObject::Impl>> objects;
  {
    std::lock_guard lock(g_registryMutex);
    auto [from, to] = registry().equal_range(path);
    for (auto it = from; it != to; ++it)
      if (auto impl = it->second.lock()) objects.push_back(impl);
  }
  std::string xml;
  for (const auto& impl : objects) xml += interfaceXML(impl->spec);
  return xml;
}

}  // namespace platform
