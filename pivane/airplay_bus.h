// pivane's side of the typed AirPlay interface ("org.brel.ferrox.AirPlay1"):
// blocking method calls and property reads on a bus connection of their
// own, so they may be made while the main loop follows signals.
#pragma once

#include "platform/bus/bus_signals.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pivane {

struct AirplayCallError {
  std::string name;     // the D-Bus error name ("org.brel.ferrox.Error.ReceiverRefused")
  std::string message;  // its message, or why the call could not be made
};

// Calls method with arguments (strings and reals, in order); false with
// error set when it failed.  The bus starts the service when nobody serves
// it and it can.
bool callAirplay(const std::string& method, const std::vector<platform::BusSignalValue>& arguments,
                 std::chrono::milliseconds timeout, AirplayCallError* error);

struct AirplayStatus {
  std::string state;
  double position = 0;
  double duration = 0;
  std::string receiver;
  std::string url;
  std::string error;
};

// All the interface's properties at once; none with error set on failure.
std::optional<AirplayStatus> readAirplayStatus(std::chrono::milliseconds timeout, AirplayCallError* error);

// The line "airplay state" prints: "none" (with ": ERROR" when the last
// session ended for a reason), else "STATE POSITION/DURATION RECEIVER".
std::string describeAirplayStatus(const AirplayStatus& status);

}  // namespace pivane
