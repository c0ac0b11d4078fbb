// Timers on a loop.  A scheduled timer keeps itself alive and keeps firing
// (when repeating) until it is invalidated, whoever holds it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}  // namespace asio

namespace platform {

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Schedules fn on loop: first after interval, then every interval when
  // repeats is set.  Must be called on the thread that runs loop; the timer
  // is then used there only.
  static std::shared_ptr<Timer> scheduled(asio::io_context& loop, Duration interval, bool repeats,
                                          std::function<void()> fn);
  // The same on the process's main loop (for the host program and tests).
  static std::shared_ptr<Timer> scheduled(Duration interval, bool repeats, std::function<void()> fn);

  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Stops the timer; it fires no more.  Idempotent.
  void invalidate();
  // Invalidates every timer scheduled on the main loop so far (at
  // shutdown).  Main thread.
  static void invalidateAll();
  bool isValid() const { return valid_; }
  Duration interval() const { return interval_; }
  bool repeats() const { return repeats_; }

 private:
  struct Impl;
  Timer(asio::io_context& loop, Duration interval, bool repeats, std::function<void()> fn);
  void arm();

  std::unique_ptr<Impl> impl_;
  Duration interval_;
  bool repeats_;
  bool valid_ = true;
  std::function<void()> fn_;
};

}  // namespace platform
