// sharedInstance from many threads at once: one object, defaults applied once.
#include "host/vx_browser_helper.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(SharedInstanceTest, ConcurrentFirstCallsCreateOneObject) {
  platform::setMainThread();
  constexpr int kThreads = 32;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<VxBrowserHelper*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      seen[i] = VxBrowserHelper::sharedInstance();
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();

  VxBrowserHelper* helper = VxBrowserHelper::sharedInstance();
  for (auto* p : seen) EXPECT_EQ(p, helper);
  EXPECT_TRUE(helper->paused());
  EXPECT_FALSE(helper->airplaying());
  EXPECT_EQ(helper->prevInfoRequest(), "/scrub");
  // Created off the main thread, the download queue is still the main queue.
  EXPECT_EQ(helper->downloadQueue(), &platform::OperationQueue::mainQueue());
  EXPECT_EQ(helper->operationQueue(), helper->downloadQueue());

  // Later changes are not undone by later calls.
  helper->setPaused(false);
  EXPECT_FALSE(VxBrowserHelper::sharedInstance()->paused());
  helper->setPaused(true);
}

}  // namespace
