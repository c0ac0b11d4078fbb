#include "platform/net/curl_timer.h"

#include <chrono>

namespace platform::curl {

void CurlTimer::set(long timeoutMs) {
  const uint64_t generation = ++generation_;
  if (timeoutMs < 0) {
    timer_.cancel();
    return;
  }
  // Zero too goes through the loop: curl is never called from its callback.
  timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  // ec first: a wait cancelled by the timer's end must not reach it.
  timer_.async_wait([this, generation](const std::error_code& ec) {
    if (ec || generation != generation_) return;
    expired_();
  });
}

void CurlTimer::cancel() {
  ++generation_;
  timer_.cancel();
}

}  // namespace platform::curl
