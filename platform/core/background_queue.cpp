#include "platform/core/background_queue.h"

#include "platform/core/log.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <exception>
#include <thread>

namespace platform {

namespace {

void runGuarded(const std::function<void()>& fn) {
  // A worker task must not bring down the process.
  try {
    fn();
  } catch (const std::exception& e) {
    LogError("background task failed: %@", std::string(e.what()));
  } catch (...) {
    LogError("background task failed");
  }
}

class PoolQueue final : public BackgroundQueue {
 public:
  PoolQueue() : pool_(std::max(4u, std::thread::hardware_concurrency())) {}

  void async(std::function<void()> fn) override {
    if (joined_.load()) {
      std::thread([fn = std::move(fn)] { runGuarded(fn); }).detach();
      return;
    }
    // While shutdown() waits, a task still goes to the pool.  One that a
    // running task submits is waited for too (the pool counts it before
    // the submitting task ends); the host stops its other sources of
    // tasks before it drains.
    asio::post(pool_, [fn = std::move(fn)] { runGuarded(fn); });
  }

  void requestStop() override { stopRequested_ = true; }
  bool stopRequested() const override { return stopRequested_.load(); }

  void shutdown() override {
    requestStop();
    if (joining_.exchange(true)) return;
    pool_.join();
    joined_ = true;
  }

 private:
  asio::thread_pool pool_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> joining_{false};
  std::atomic<bool> joined_{false};
};

}  // namespace

BackgroundQueue& globalQueueHighPriority() {
  static auto* queue = [] {
    auto* made = new PoolQueue();
    // A process that ends without the host's stop sequence (a test, a
    // command-line tool) must not leave workers running while exit()
    // destroys the objects they read (the device root, the log's state):
    // the pool is drained first.  Objects made before the pool are
    // destroyed after this runs.
    std::atexit([] { globalQueueHighPriority().shutdown(); });
    return made;
  }();
  return *queue;
}

}  // namespace platform
