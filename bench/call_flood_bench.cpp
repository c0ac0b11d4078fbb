// Fair service under a flood of calls: the round trip of one client's
// "airplayState" calls while ten other clients flood the service with
// calls, against the same client's round trip on the idle service.
//
//   dbus-run-session -- build/bench/call_flood_bench build/bin/ferrox-host
//       [--clients N] [--calls N] [--window N] [--interval-ms N] [--settle-s N]
//
// Starts the host with a device root of its own on the session bus it is
// given (a bus of its own under dbus-run-session), probes for 3 s idle,
// then floods: N clients (default 10) send N calls each (default 1,000)
// with up to N outstanding (default 1,000) while the probe calls one at a
// time every interval (default 10 ms).  Prints one line:
//   idle_p50_ms=… flooded_p50_ms=… idle_p99_ms=… flooded_p99_ms=… flooded_max_ms=…
//   ratio=… probes=… probe_failed=… flood_calls_per_s=… refused=… lost=…
//   rss_before_mib=… rss_flood_mib=… rss_after_mib=…
// ratio is flooded p99 / idle p99; rss_after is taken 3 s (--settle-s)
// after the flood's last answer.
#include "tests/support/call_flood.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2 || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "usage: dbus-run-session -- call_flood_bench FERROX_HOST [--clients N] [--calls N] "
                         "[--window N] [--interval-ms N]\n");
    return 2;
  }
  ferrox::test::CallFlood flood;
  flood.callsPerClient = 1000;
  int intervalMs = 10, settleSeconds = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (opt == "--clients")
      flood.clients = value;
    else if (opt == "--calls")
      flood.callsPerClient = value;
    else if (opt == "--window")
      flood.window = value;
    else if (opt == "--interval-ms")
      intervalMs = value;
    else if (opt == "--settle-s")
      settleSeconds = value;
  }
  char dir[] = "/tmp/ferrox-flood-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string root = dir;
  std::vector<std::string> args = {argv[1], "--root", root};
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t host = -1;
  if (::posix_spawn(&host, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
    std::fprintf(stderr, "call_flood_bench: cannot start %s\n", argv[1]);
    return 1;
  }
  // Up once it answers.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = ferrox::test::probeIdle(std::chrono::milliseconds(50), std::chrono::milliseconds(50)).probeFailed == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int status = 1;
  if (!up) {
    std::fprintf(stderr, "call_flood_bench: the host never answered\n");
  } else {
    const auto interval = std::chrono::milliseconds(intervalMs);
    const auto idle = ferrox::test::probeIdle(std::chrono::seconds(3), interval);
    const size_t before = ferrox::test::residentKiB(host);
    size_t during = 0;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        during = std::max(during, ferrox::test::residentKiB(host));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto flooded = ferrox::test::runCallFlood(flood, interval);
    done = true;
    sampler.join();
    std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
    const size_t after = ferrox::test::residentKiB(host);
    const double idleP99 = ferrox::test::percentile(idle.probeMs, 0.99);
    const double floodedP99 = ferrox::test::percentile(flooded.probeMs, 0.99);
    const double floodedMax = ferrox::test::percentile(flooded.probeMs, 1.0);
    const double calls = static_cast<double>(flooded.floodAnswered + flooded.floodRefused);
    std::printf(
        "idle_p50_ms=%.3f flooded_p50_ms=%.3f idle_p99_ms=%.3f flooded_p99_ms=%.3f flooded_max_ms=%.3f ratio=%.2f probes=%zu probe_failed=%zu "
        "flood_calls_per_s=%.0f refused=%zu lost=%zu rss_before_mib=%.1f rss_flood_mib=%.1f rss_after_mib=%.1f\n",
        ferrox::test::percentile(idle.probeMs, 0.5), ferrox::test::percentile(flooded.probeMs, 0.5), idleP99, floodedP99, floodedMax, idleP99 > 0 ? floodedP99 / idleP99 : 0.0, flooded.probeMs.size(),
        flooded.probeFailed, calls / flooded.seconds, flooded.floodRefused, flooded.floodLost, before / 1024.0,
        during / 1024.0, after / 1024.0);
    status = flooded.probeFailed == 0 && flooded.floodLost == 0 ? 0 : 1;
  }
  ::kill(host, SIGTERM);
  int ws = 0;
  ::waitpid(host, &ws, 0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
