// Reading a D-Bus payload of many keys into a dictionary, as the message
// center reads a command's: the time for n keys and for 4n (about 4 times
// as long when the cost is linear, 16 when it is quadratic), and what a
// payload far over the center's limit costs before it is refused.
//
//   bus_payload_bench [KEYS]   (default 100000)
#include "platform/bus/bus_value.h"
#include "platform/bus/message_center.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

sd_bus* unconnectedBus() {
  sd_bus* bus = nullptr;
  int fds[2];
  if (sd_bus_new(&bus) < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0 || sd_bus_set_fd(bus, fds[0], fds[0]) < 0 ||
      sd_bus_start(bus) < 0)
    std::abort();
  return bus;
}

// A sealed message holding a{sv} with n keys ("key0"... with integers),
// read from the start.
sd_bus_message* payload(sd_bus* bus, size_t n) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new(bus, &m, SD_BUS_MESSAGE_METHOD_CALL) < 0) std::abort();
  sd_bus_message_open_container(m, 'a', "{sv}");
  for (size_t i = 0; i < n; ++i) {
    const std::string key = "key" + std::to_string(i);
    sd_bus_message_append(m, "{sv}", key.c_str(), "x", static_cast<int64_t>(i));
  }
  sd_bus_message_close_container(m);
  static uint64_t cookie = 0;
  if (sd_bus_message_seal(m, ++cookie, 0) < 0 || sd_bus_message_rewind(m, 1) < 0) std::abort();
  return m;
}

double secondsToRead(sd_bus* bus, size_t n, size_t limit, int* result, size_t* keys) {
  sd_bus_message* m = payload(bus, n);
  platform::PlistDict dict;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  *result = platform::bus::readDictionary(m, &dict, &error, limit);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *keys = dict.size();
  sd_bus_message_unref(m);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  sd_bus* bus = unconnectedBus();
  int r = 0;
  size_t keys = 0;
  const double small = secondsToRead(bus, n, SIZE_MAX, &r, &keys);
  std::printf("%zu keys, no limit: %.1f ms (%zu read)\n", n, small * 1e3, keys);
  const double large = secondsToRead(bus, 4 * n, SIZE_MAX, &r, &keys);
  std::printf("%zu keys, no limit: %.1f ms (%zu read); time(4n)/time(n) = %.1f\n", 4 * n, large * 1e3, keys,
              large / small);
  const double refused = secondsToRead(bus, 4 * n, platform::kMaxPayloadBytes, &r, &keys);
  std::printf("%zu keys, the center's 1 MiB limit: %s after %.1f ms (%.2f of the unlimited read)\n", 4 * n,
              r < 0 ? "refused" : "read", refused * 1e3, refused / large);
  sd_bus_unref(bus);
  return 0;
}
