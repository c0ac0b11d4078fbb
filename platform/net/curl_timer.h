// The one timer that carries curl's timeout for the curl multi
// (curl_multi.h).  curl sets it from its timer callback: -1 cancels it, any
// other value (0 too) expires it after that many milliseconds, from the
// loop, so curl is never called back from inside its own callback.  A
// setting that is replaced before it expires never fires.  Private to the
// curl files of this folder.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>

namespace platform::curl {

class CurlTimer {
 public:
  CurlTimer(asio::io_context& ctx, std::function<void()> expired) : timer_(ctx), expired_(std::move(expired)) {}
  CurlTimer(const CurlTimer&) = delete;
  CurlTimer& operator=(const CurlTimer&) = delete;

  // What curl's timer callback asked for.
  void set(long timeoutMs);
  void cancel();

 private:
  asio::steady_timer timer_;
  std::function<void()> expired_;
  uint64_t generation_ = 0;
};

}  // namespace platform::curl
