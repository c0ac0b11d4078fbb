#include "tests/support/call_flood.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace ferrox::test {

namespace {

using Clock = std::chrono::steady_clock;

sd_bus* connect() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  return bus;
}

// Every connection is opened on the calling thread and handed to the
// thread that alone uses it from then on.
struct FloodClient {
  const CallFlood* flood = nullptr;
  sd_bus* bus = nullptr;
  int sent = 0;
  int outstanding = 0;
  size_t answered = 0, refused = 0, lost = 0;
  std::vector<std::string> errors;

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FloodClient*>(userdata);
    --self->outstanding;
    if (sd_bus_message_is_method_error(m, nullptr)) {
      ++self->refused;
      const sd_bus_error* e = sd_bus_message_get_error(m);
      const std::string name = e && e->name ? e->name : "";
      if (std::find(self->errors.begin(), self->errors.end(), name) == self->errors.end())
        self->errors.push_back(name);
    }
    else
      ++self->answered;
    return 0;
  }

  bool done() const { return !bus || (sent >= flood->callsPerClient && outstanding <= 0); }

  // Sends up to the window and handles what came; false once the
  // connection failed.
  bool step() {
    while (sent < flood->callsPerClient && outstanding < flood->window) {
      ++sent;
      // Floating slots: the replies are counted, never cancelled.
      if (sd_bus_call_method_async(bus, nullptr, "org.brel.ferrox", "/org/brel/ferrox", "org.brel.MessageCenter",
                                   "SendMessage", &FloodClient::onReply, this, "s", flood->command.c_str()) < 0)
        ++lost;
      else
        ++outstanding;
    }
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    return r >= 0;
  }

  void close() {
    lost += static_cast<size_t>(std::max(outstanding, 0));
    outstanding = 0;
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }
};

// One call at a time, each timed from when it was due, on bus (its own).
void probe(sd_bus* bus, std::atomic<bool>& stop, std::chrono::milliseconds interval, CallFloodResult& out) {
  if (!bus) {
    ++out.probeFailed;
    return;
  }
  auto next = Clock::now();
  while (!stop) {
    const auto due = next;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, "org.brel.ferrox", "/org/brel/ferrox", "org.brel.MessageCenter",
                                     "SendMessage", &error, &reply, "s", "org.brel.ferrox.airplayState");
    if (r < 0)
      ++out.probeFailed;
    else
      out.probeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    next += interval;
    const auto now = Clock::now();
    if (next > now)
      std::this_thread::sleep_for(next - now);
    else
      next = now;  // a slow answer delays the next call, it does not bunch them
  }
  sd_bus_flush_close_unref(bus);
}

}  // namespace

CallFloodResult probeIdle(std::chrono::milliseconds duration, std::chrono::milliseconds interval) {
  CallFloodResult out;
  std::atomic<bool> stop{false};
  sd_bus* bus = connect();
  std::thread prober([&] { probe(bus, stop, interval, out); });
  std::this_thread::sleep_for(duration);
  stop = true;
  prober.join();
  return out;
}

CallFloodResult runCallFlood(const CallFlood& flood, std::chrono::milliseconds interval) {
  CallFloodResult out;
  std::atomic<bool> stop{false};
  sd_bus* probeBus = connect();
  std::vector<FloodClient> clients(static_cast<size_t>(flood.clients));
  for (auto& c : clients) {
    c.flood = &flood;
    c.bus = connect();
  }
  const auto began = Clock::now();
  std::thread prober([&] { probe(probeBus, stop, interval, out); });
  // All the flooding clients on one thread (libsystemd rehashes its tables
  // with a random key it keeps in a global, without a lock: clients on
  // threads of their own race there, as ThreadSanitizer sees).
  std::thread flooder([&] {
    const auto giveUp = Clock::now() + (flood.duration.count() > 0 ? Clock::duration(flood.duration)
                                                                   : Clock::duration(std::chrono::seconds(120)));
    for (auto& c : clients)
      if (!c.bus) c.lost = static_cast<size_t>(c.flood->callsPerClient);
    while (Clock::now() < giveUp) {
      std::vector<pollfd> fds;
      for (auto& c : clients) {
        if (c.done()) continue;
        if (!c.step()) {
          c.close();
          continue;
        }
        const int events = sd_bus_get_events(c.bus);
        fds.push_back({sd_bus_get_fd(c.bus), static_cast<short>(events > 0 ? events : POLLIN), 0});
      }
      if (fds.empty()) break;
      ::poll(fds.data(), fds.size(), 10);
    }
    for (auto& c : clients) c.close();
  });
  flooder.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  stop = true;
  prober.join();
  for (const auto& c : clients) {
    out.floodAnswered += c.answered;
    out.floodRefused += c.refused;
    out.floodLost += c.lost;
    for (const auto& e : c.errors)
      if (std::find(out.floodErrors.begin(), out.floodErrors.end(), e) == out.floodErrors.end())
        out.floodErrors.push_back(e);
  }
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[i];
}

size_t residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<size_t>(std::strtoull(line.c_str() + 6, nullptr, 10));
  return 0;
}

}  // namespace ferrox::test
