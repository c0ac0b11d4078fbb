/*
 * Asks Avahi on the system bus for AirPlay services and turns its answers into receivers with
 * addresses that can be connected to. discoverReceivers opens a connection of its own, sets a
 * signal match, creates a browser and then drives the bus itself on the calling thread until the
 * answers are in or time is up. The browser's ItemNew signals each start an asynchronous
 * resolution, and the resolutions that come back are merged by name. Both callbacks and the loop
 * share one Browse on the stack of discoverReceivers, which therefore has to outlive the
 * connection. receiversNamed then picks from a finished list without touching the bus.
 */
#include "pivane/airplay_discovery.h"

#include "platform/core/text.h"

#include <net/if.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

namespace pivane {

namespace {

constexpr const char* kAvahi = "org.freedesktop.Avahi";
constexpr const char* kServerInterface = "org.freedesktop.Avahi.Server";
constexpr const char* kBrowserInterface = "org.freedesktop.Avahi.ServiceBrowser";
constexpr const char* kServiceType = "_airplay._tcp";
constexpr int kProtoInet6 = 1;  // AVAHI_PROTO_INET6
constexpr int kAnyInterfaceOrProtocol = -1;

// Sends what is still queued, closes the connection and drops the reference; the early returns of
// discoverReceivers rely on this.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};

// Prefers the D-Bus error's name and message. Without one, r must be a negative errno value as
// sd-bus returns it, hence the change of sign.
std::string errorText(const sd_bus_error* error, int r) {
  if (sd_bus_error_is_set(error)) return std::string(error->name) + ": " + (error->message ? error->message : "");
  return std::strerror(-r);
}

// One resolved service: a receiver's address on one interface and family.
struct Resolution {
  Receiver receiver;
  int rank = 0;  // lower is preferred: IPv4, IPv6, link-local IPv6
};

// The state of one discovery. It needs no lock, because the callbacks run inside sd_bus_process on
// the thread that reads it. The discovery is complete when allForNow is set and pending is back to
// 0; a text in failure ends it early.
struct Browse {
  sd_bus* bus = nullptr;
  std::string browserPath;
  std::string avahi;  // the unique name of the Avahi that made the browser
  bool allForNow = false;
  int pending = 0;  // resolutions asked and not answered
  std::string failure;
  // The map's order is what makes the resulting list sorted by name.
  std::map<std::string, Resolution> byName;
};

// The value of key in a TXT record's strings ("key=value"); keys are
// case-insensitive.
std::string txtValue(const std::vector<std::string>& txt, const char* key) {
  // The key must be followed directly by "=": with the key "model", "model=X1" gives "X1" and
  // "modelname=X1" is passed over. The first entry that fits wins, and a later "=" stays in the
  // value.
  const size_t length = std::strlen(key);
  for (const auto& entry : txt)
    if (entry.size() > length && entry[length] == '=' && platform::startsWithIgnoringCase(entry, key))
      return entry.substr(length + 1);
  return {};
}

// Reads the TXT array at the message's current position, one byte array per entry. Returns a
// negative errno value on failure; entries read before that stay in txt.
int readTxt(sd_bus_message* m, std::vector<std::string>* txt) {
  int r = sd_bus_message_enter_container(m, 'a', "ay");
  if (r < 0) return r;
  while (true) {
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) return r;
    // Zero means that the outer array has no more entries.
    if (r == 0) break;
    // The bytes carry no terminating zero, so the size must be passed along.
    txt->emplace_back(static_cast<const char*>(data), size);
  }
  return sd_bus_message_exit_container(m);
}

int onResolved(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* browse = static_cast<Browse*>(userdata);
  // Counted down before anything can return, since errors and unreadable replies are answers too.
  // A missed count would keep discoverReceivers waiting until its deadline.
  --browse->pending;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    std::fprintf(stderr, "pivane: a receiver did not resolve: %s\n", errorText(error, -EIO).c_str());
    // One receiver that does not resolve is reported and left out; the others are still listed.
    return 0;
  }
  int32_t interface = 0, protocol = 0, addressProtocol = 0;
  const char *name = nullptr, *type = nullptr, *domain = nullptr, *host = nullptr, *address = nullptr;
  uint16_t port = 0;
  int r = sd_bus_message_read(reply, "iissssisq", &interface, &protocol, &name, &type, &domain, &host, &addressProtocol,
                              &address, &port);
  std::vector<std::string> txt;
  // A message is read in order, and the TXT array follows the port, so this works only after the
  // fields above have been read.
  if (r >= 0) r = readTxt(reply, &txt);
  if (r < 0) {
    std::fprintf(stderr, "pivane: unexpected resolution from Avahi: %s\n", std::strerror(-r));
    return 0;
  }
  Resolution resolution;
  resolution.receiver.name = name;
  resolution.receiver.model = txtValue(txt, "model");
  resolution.receiver.deviceId = txtValue(txt, "deviceid");
  std::string host6 = address;
  if (addressProtocol == kProtoInet6) {
    // A link-local address needs its interface to be reached.
    bool linkLocal = false;  // fe80::/10
    // A /10 prefix fixes the first ten bits, which leaves 8, 9, a or b as the third hex digit:
    // fe80 to febf.
    for (const char* prefix : {"fe8", "fe9", "fea", "feb"})
      linkLocal = linkLocal || platform::startsWithIgnoringCase(address, prefix);
    char ifname[IF_NAMESIZE] = {};
    // For fe80::1 on eth0 and port 7000 the address becomes "[fe80::1%eth0]:7000". When the index
    // has no name any more, the zone is left out.
    if (linkLocal && if_indextoname(static_cast<unsigned>(interface), ifname)) host6 += std::string("%") + ifname;
    resolution.receiver.address = "[" + host6 + "]:" + std::to_string(port);
    resolution.rank = linkLocal ? 2 : 1;
  } else {
    resolution.receiver.address = std::string(address) + ":" + std::to_string(port);
  }
  // The same receiver may resolve once per interface and family, in any order. A lower rank
  // replaces what is stored, so IPv4 displaces IPv6 whichever came first; between equal ranks the
  // first answer stays.
  auto it = browse->byName.find(resolution.receiver.name);
  if (it == browse->byName.end() || resolution.rank < it->second.rank)
    browse->byName[resolution.receiver.name] = std::move(resolution);
  return 0;
}

int onBrowserSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* browse = static_cast<Browse*>(userdata);
  const char* path = sd_bus_message_get_path(m);
  // The match covers every object with the browser interface, so signals for another browser are
  // dropped by path.
  if (!path || browse->browserPath != path) return 0;
  // Signals sent straight to this connection pass every match rule: only
  // the browser's own connection is believed.
  const char* sender = sd_bus_message_get_sender(m);
  if (!sender || browse->avahi != sender) return 0;
  if (sd_bus_message_is_signal(m, kBrowserInterface, "ItemNew")) {
    int32_t interface = 0, protocol = 0;
    const char *name = nullptr, *type = nullptr, *domain = nullptr;
    uint32_t flags = 0;
    if (sd_bus_message_read(m, "iisssu", &interface, &protocol, &name, &type, &domain, &flags) < 0) return 0;
    // The address in the family the service was found in.
    const int r =
        sd_bus_call_method_async(browse->bus, nullptr, kAvahi, "/", kServerInterface, "ResolveService", onResolved,
                                 browse, "iisssiu", interface, protocol, name, type, domain, protocol, 0u);
    // Only a request that was sent will be answered, so only then does pending go up.
    if (r < 0)
      std::fprintf(stderr, "pivane: cannot ask Avahi to resolve '%s': %s\n", name, std::strerror(-r));
    else
      ++browse->pending;
  } else if (sd_bus_message_is_signal(m, kBrowserInterface, "AllForNow")) {
    // Not yet the end: resolutions asked for by earlier ItemNew signals may still be open, which
    // is why the loop also looks at pending.
    browse->allForNow = true;
  } else if (sd_bus_message_is_signal(m, kBrowserInterface, "Failure")) {
    const char* text = nullptr;
    sd_bus_message_read(m, "s", &text);
    browse->failure = text ? text : "the browser failed";
  }
  return 0;
}

}  // namespace

Discovery discoverReceivers(std::chrono::milliseconds timeout) {
  Discovery out;
  // Fills in the status and text and returns a copy of out. Receivers are added only at the very
  // end, so a failed discovery carries none.
  auto fail = [&](Discovery::Status status, std::string text) {
    out.status = status;
    out.error = std::move(text);
    return out;
  };
  // Outlives the connection: pending resolutions point at it.
  Browse browse;
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) return fail(Discovery::Status::NoAvahi, std::string("no system bus: ") + std::strerror(-r));
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);

  browse.bus = bus.get();
  // The match comes before the browser: its first signals may arrive
  // before the reply that names it.
  sd_bus_slot* rawSlot = nullptr;
  r = sd_bus_match_signal(bus.get(), &rawSlot, kAvahi, nullptr, kBrowserInterface, nullptr, onBrowserSignal, &browse);
  if (r < 0) return fail(Discovery::Status::NoAvahi, std::string("cannot watch Avahi: ") + std::strerror(-r));
  // Declared after bus, so the slot is released before the connection is closed.
  std::unique_ptr<sd_bus_slot, SlotDeleter> slot(rawSlot);

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* rawReply = nullptr;
  r = sd_bus_call_method(bus.get(), kAvahi, "/", kServerInterface, "ServiceBrowserNew", &error, &rawReply, "iissu",
                         kAnyInterfaceOrProtocol, kAnyInterfaceOrProtocol, kServiceType, "", 0u);
  // Owned before r is tested, so each return below releases it; after a failed call the pointer is
  // null, which unique_ptr accepts.
  std::unique_ptr<sd_bus_message, MessageDeleter> reply(rawReply);
  if (r < 0) {
    // The text is copied out first, because sd_bus_error_free releases the strings it is built
    // from.
    const std::string text = errorText(&error, r);
    sd_bus_error_free(&error);
    return fail(Discovery::Status::NoAvahi, text);
  }
  const char* path = nullptr;
  r = sd_bus_message_read(rawReply, "o", &path);
  if (r < 0) return fail(Discovery::Status::Failed, "unexpected reply to ServiceBrowserNew");
  // Signals that arrived during the blocking call are queued and dispatched only by sd_bus_process
  // below. The path and the sender are set by then, so onBrowserSignal can recognize even the
  // earliest ones.
  browse.browserPath = path;
  const char* avahi = sd_bus_message_get_sender(rawReply);
  if (!avahi) return fail(Discovery::Status::Failed, "a reply to ServiceBrowserNew without a sender");
  browse.avahi = avahi;

  // The time starts once the browser exists; the calls that set it up are not counted.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!(browse.allForNow && browse.pending == 0) && browse.failure.empty()) {
    r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) return fail(Discovery::Status::Failed, std::string("the system bus: ") + std::strerror(-r));
    // A positive result means that something was handled and more may be queued, so the queue is
    // emptied before the loop looks at the clock or sleeps.
    if (r > 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The cast cuts off fractions; the extra microsecond keeps a remainder below one from becoming
    // a wait of zero.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count() + 1;
    r = sd_bus_wait(bus.get(), static_cast<uint64_t>(left));
    if (r < 0 && r != -EINTR)
      return fail(Discovery::Status::Failed, std::string("the system bus: ") + std::strerror(-r));
  }
  // Running out of time is no failure: what has resolved so far is returned as Ok. A failure
  // reported by the browser discards it.
  if (!browse.failure.empty()) return fail(Discovery::Status::Failed, "Avahi: " + browse.failure);
  for (auto& [name, resolution] : browse.byName) out.receivers.push_back(std::move(resolution.receiver));
  return out;
}

// An exact match shuts out the prefix matches: with "TV" and "TV Bedroom" on the network, "tv"
// gives only the first. More than one result means that the text is ambiguous, and no result that
// it fits nothing.
std::vector<Receiver> receiversNamed(const std::vector<Receiver>& receivers, const std::string& text) {
  // Case does not count: "living room tv" names "Living Room TV".
  const std::string wanted = platform::asciiLowercased(text);
  std::vector<Receiver> exact, prefixed;
  for (const auto& receiver : receivers) {
    const std::string name = platform::asciiLowercased(receiver.name);
    if (name == wanted) exact.push_back(receiver);
    // compare takes at most the characters that the name has, so a name shorter than the wanted
    // text is simply unequal.
    if (name.compare(0, wanted.size(), wanted) == 0) prefixed.push_back(receiver);
  }
  return exact.empty() ? prefixed : exact;
}

}  // namespace pivane
