// A flood of calls to the service's command center from several bus
// connections at once, and the round trip another client sees meanwhile:
// for the test and the benchmark of fair service.  Uses
// $DBUS_SESSION_BUS_ADDRESS; the probe has a thread of its own, the flooding
// clients share one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ferrox::test {

struct CallFlood {
  int clients = 10;
  int callsPerClient = 10000;
  int window = 1000;  // calls each client keeps outstanding
  std::string command = "org.brel.ferrox.airplayState";
  // When set, the clients stop after this long and leave with their calls
  // outstanding; otherwise they send every call and wait for every answer.
  std::chrono::milliseconds duration{0};
};

struct CallFloodResult {
  std::vector<double> probeMs;  // each probe call's round trip
  size_t probeFailed = 0;
  size_t floodAnswered = 0;  // with a reply
  size_t floodRefused = 0;   // with an error
  std::vector<std::string> floodErrors;  // the names of those errors, each once
  size_t floodLost = 0;      // never answered, or not sent (left outstanding, with a duration)
  double seconds = 0;        // until the last flood call was answered
};

// Probe calls, one at a time every interval, for duration: the round trips
// of an idle service.
CallFloodResult probeIdle(std::chrono::milliseconds duration, std::chrono::milliseconds interval);
// Runs the flood to its end with the probe calling throughout.
CallFloodResult runCallFlood(const CallFlood& flood, std::chrono::milliseconds interval);

double percentile(std::vector<double> values, double p);
// The resident memory of a process, in KiB (0 when unknown).
size_t residentKiB(pid_t pid);

}  // namespace ferrox::test
