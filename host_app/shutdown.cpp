#include "host_app/shutdown.h"

#include "host/airplay_exit_entry.h"
#include "host/transfer_engine_entry.h"
#include "host_app/media_web_server.h"
#include "platform/bus/message_center.h"
#include "platform/core/background_queue.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/core/timer.h"
#include "platform/files/child_registry.h"
#include "platform/net/curl_multi.h"

#include <dlfcn.h>

#include <cassert>
#include <thread>

namespace hostapp {

namespace {

// Stops what blocks, then hands back to the loop.  Its own thread: nothing
// here may hold the loop, which still runs the completions of what stops.
void drain(std::function<void()> finished) {
  platform::BackgroundQueue& pool = platform::globalQueueHighPriority();
  pool.requestStop();
  // The downloads' transfers run on threads of the service's own: each
  // cancels its transfers, whose files the pool then settles.
  if (auto stopTransfers = reinterpret_cast<VxStopTransfersFn>(::dlsym(RTLD_DEFAULT, kVxStopTransfersSymbol)))
    stopTransfers();
  const size_t children = platform::ChildRegistry::shared().runningCount();
  if (!platform::ChildRegistry::shared().terminateAll(kChildGrace))
    platform::LogWarning("shutdown: %lu child processes outlived SIGKILL's wait",
                  static_cast<unsigned long>(platform::ChildRegistry::shared().runningCount()));
  else if (children > 0)
    platform::Log("shutdown: %lu child processes stopped", static_cast<unsigned long>(children));
  pool.shutdown();
  // Last: a fetch of the pool may have been reading from it.
  stopMediaWebServer();
  platform::postToMain(std::move(finished));
}

}  // namespace

void beginShutdown(std::function<void()> finished) {
  assert(platform::isMainThread());
  static bool begun = false;
  if (begun) return;
  begun = true;
  platform::Log("shutdown: stopping");

  platform::closeMessageBus();
  // A receiver that plays would play on without its sender: it is told to
  // stop first (at most 1 s), while transfers can still run.
  auto stopAirplay =
      reinterpret_cast<VxStopAirplayBeforeExitFn>(::dlsym(RTLD_DEFAULT, kVxStopAirplayBeforeExitSymbol));
  auto rest = [finished = std::move(finished)]() mutable {
    platform::CurlMulti::forMainLoop().cancelAll();
    platform::Timer::invalidateAll();

    static std::thread drainer;
    drainer = std::thread(drain, [finished = std::move(finished)] {
      // The drainer's last act was to post this.
      drainer.join();
      platform::Log("shutdown: done");
      if (finished) finished();
    });
  };
  if (stopAirplay)
    stopAirplay(std::move(rest));
  else
    rest();
}

}  // namespace hostapp
