#include "platform/core/main_loop.h"

#include <asio/executor_work_guard.hpp>

#include <thread>

namespace platform {

namespace {
std::thread::id g_mainThread;
bool g_mainThreadSet = false;
}  // namespace

asio::io_context& mainContext() {
  // Never destroyed: handlers may still be queued while static objects of
  // the host and the service go away at exit.
  static auto* context = new asio::io_context(1);
  return *context;
}

void setMainThread() {
  g_mainThread = std::this_thread::get_id();
  g_mainThreadSet = true;
}

bool isMainThread() { return g_mainThreadSet && std::this_thread::get_id() == g_mainThread; }

void postToMain(std::function<void()> fn) { asio::post(mainContext(), std::move(fn)); }

bool runMainLoopUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto& ctx = mainContext();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto guard = asio::make_work_guard(ctx);
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (ctx.stopped()) ctx.restart();
    // Waits for one handler (at most 10 ms), then runs a few more that are
    // ready, and checks again: the wait ends soon after what it waits for
    // has happened, and pred is not asked after every single handler.  (A
    // handler that posts itself again is always ready: the few are counted.)
    ctx.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    for (int i = 0; i < 64 && !ctx.stopped() && ctx.poll_one() > 0; ++i) {
    }
  }
  return pred();
}

}  // namespace platform
