// The host program's stop reaches the AirPlay client through this entry,
// looked up by name (kVxStopAirplayBeforeExitSymbol) once the service
// library is loaded: a receiver that plays is told to stop before the host
// leaves, and done runs once it answered, or after at most 1 s.  Main thread.
#pragma once

#include <functional>

inline constexpr const char* kVxStopAirplayBeforeExitSymbol = "VxStopAirplayBeforeExit";
using VxStopAirplayBeforeExitFn = void (*)(std::function<void()> done);

extern "C" void VxStopAirplayBeforeExit(std::function<void()> done);
