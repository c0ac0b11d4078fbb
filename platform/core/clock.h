// The clocks the service reads: the steady one for intervals, pauses and
// rates, the wall clock for dates it stores.  Handed down with the runtime,
// so a test can run the service on a clock of its own.
#pragma once

#include <chrono>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

// The machine's clocks.  Stateless.
const Clock& systemClock();

}  // namespace platform
