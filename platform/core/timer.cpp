#include "platform/core/timer.h"

#include "platform/core/main_loop.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cassert>
#include <vector>

namespace platform {

namespace {
// Every scheduled timer, for invalidateAll().  Main thread only.
std::vector<std::weak_ptr<Timer>>& scheduledTimers() {
  static auto* timers = new std::vector<std::weak_ptr<Timer>>;
  return *timers;
}
}  // namespace

struct Timer::Impl {
  explicit Impl(asio::io_context& ctx) : timer(ctx) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point next;
};

Timer::Timer(asio::io_context& loop, Duration interval, bool repeats, std::function<void()> fn)
    : impl_(std::make_unique<Impl>(loop)), interval_(interval), repeats_(repeats), fn_(std::move(fn)) {}

Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::scheduled(Duration interval, bool repeats, std::function<void()> fn) {
  return scheduled(mainContext(), interval, repeats, std::move(fn));
}

std::shared_ptr<Timer> Timer::scheduled(asio::io_context& loop, Duration interval, bool repeats,
                                        std::function<void()> fn) {
  std::shared_ptr<Timer> timer(new Timer(loop, interval, repeats, std::move(fn)));
  timer->impl_->next = std::chrono::steady_clock::now() + interval;
  timer->arm();
  if (&loop != &mainContext()) return timer;
  auto& timers = scheduledTimers();
  std::erase_if(timers, [](const std::weak_ptr<Timer>& t) { return t.expired(); });
  timers.push_back(timer);
  return timer;
}

void Timer::arm() {
  impl_->timer.expires_at(impl_->next);
  // The pending wait holds the timer: a scheduled timer lives until it is
  // invalidated or has fired for the last time.
  impl_->timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (ec || !self->valid_) return;
    if (self->repeats_) {
      // Fixed-rate schedule; a late tick does not shift the ones after it,
      // and ticks missed while the loop was busy are skipped.
      const auto now = std::chrono::steady_clock::now();
      self->impl_->next += self->interval_;
      if (self->interval_.count() > 0 && self->impl_->next < now) {
        const auto behind = (now - self->impl_->next) / self->interval_ + 1;
        self->impl_->next += behind * self->interval_;
      }
      self->arm();
    } else {
      self->valid_ = false;
    }
    auto fn = self->fn_;  // the callback may invalidate the timer
    if (fn) fn();
  });
}

void Timer::invalidateAll() {
  assert(isMainThread());
  // Taken out first: a timer's callback, released by invalidate(), may end
  // or schedule others.
  std::vector<std::weak_ptr<Timer>> timers;
  timers.swap(scheduledTimers());
  for (const auto& weak : timers)
    if (auto timer = weak.lock()) timer->invalidate();
}

void Timer::invalidate() {
  if (!valid_) return;
  valid_ = false;
  impl_->timer.cancel();
  fn_ = nullptr;
}

}  // namespace platform
