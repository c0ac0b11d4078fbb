// The round trip of "airplayState" over the session bus, sampled at a fixed
// rate: a call is sent every interval whether or not the earlier ones have
// been answered, and each is timed from when it was due.  A loop that is
// held up for a second so shows as a second's worth of slow answers, not as
// one slow sample (a client that waits for each answer before it sends the
// next would hide it).
//
//   command_latency_bench LABEL [--interval-ms N] [--seconds S] [--until-file PATH]
//                               [--samples FILE]
//
// Sends for S seconds (default 5), or until PATH exists, then waits for the
// answers still out and prints one line:
//   LABEL calls=N failed=F p50_ms=… p99_ms=… max_ms=…
// --samples writes every call as "SECONDS_SINCE_EPOCH_DUE LATENCY_MS" (-1
// when it failed), to line slow answers up with what the service did.
// Uses $DBUS_SESSION_BUS_ADDRESS.  bench/command_latency_bench.sh runs it.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Call {
  Clock::time_point due;
  bool answered = false;
  bool failed = false;
  double ms = 0;
  sd_bus_slot* slot = nullptr;
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* call = static_cast<Call*>(userdata);
  call->answered = true;
  call->failed = sd_bus_message_is_method_error(m, nullptr);
  call->ms = std::chrono::duration<double, std::milli>(Clock::now() - call->due).count();
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: command_latency_bench LABEL [--interval-ms N] [--seconds S] [--until-file PATH]\n");
    return 2;
  }
  const std::string label = argv[1];
  double intervalMs = 5, seconds = 5;
  std::string untilFile, samplesFile;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--interval-ms")
      intervalMs = std::atof(argv[i + 1]);
    else if (opt == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (opt == "--until-file")
      untilFile = argv[i + 1];
    else if (opt == "--samples")
      samplesFile = argv[i + 1];
  }

  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) {
    std::fprintf(stderr, "command_latency_bench: no session bus: %s\n", std::strerror(-r));
    return 1;
  }

  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(intervalMs));
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::deque<Call> calls;  // stable addresses for the callbacks
  auto next = start;
  bool sending = true;
  Clock::time_point stoppedAt;
  while (true) {
    const auto now = Clock::now();
    if (sending && (untilFile.empty() ? now >= end : ::access(untilFile.c_str(), F_OK) == 0)) {
      sending = false;
      stoppedAt = now;
    }
    while (sending && now >= next) {
      Call& call = calls.emplace_back();
      call.due = next;
      next += interval;
      const int r =
          sd_bus_call_method_async(bus, &call.slot, "org.brel.ferrox", "/org/brel/ferrox", "org.brel.MessageCenter",
                                   "SendMessage", onReply, &call, "s", "org.brel.ferrox.airplayState");
      if (r < 0) call.answered = call.failed = true;
    }
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    const bool outstanding = std::any_of(calls.begin(), calls.end(), [](const Call& c) { return !c.answered; });
    if (!sending && !outstanding) break;
    if (!sending && now - stoppedAt > std::chrono::seconds(60)) break;  // the rest count as failed
    const auto wait = sending ? std::max<Clock::duration>(next - Clock::now(), Clock::duration::zero())
                              : Clock::duration(std::chrono::milliseconds(100));
    sd_bus_wait(bus, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
  }

  if (!samplesFile.empty()) {
    if (FILE* out = std::fopen(samplesFile.c_str(), "w")) {
      // Steady times shown on the wall clock, for comparing with logs.
      const auto wallStart = std::chrono::system_clock::now() - (Clock::now() - start);
      for (const auto& c : calls) {
        const auto wall = wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.due - start);
        std::fprintf(out, "%.6f %.3f\n", std::chrono::duration<double>(wall.time_since_epoch()).count(),
                     c.answered && !c.failed ? c.ms : -1.0);
      }
      std::fclose(out);
    }
  }

  std::vector<double> ms;
  int failed = 0;
  for (auto& c : calls) {
    if (c.failed || !c.answered)
      ++failed;
    else
      ms.push_back(c.ms);
    sd_bus_slot_unref(c.slot);
  }
  std::printf("%s calls=%zu failed=%d p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", label.c_str(), calls.size(), failed,
              percentile(ms, 0.50), percentile(ms, 0.99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
  sd_bus_flush_close_unref(bus);
  return failed == 0 ? 0 : 1;
}
