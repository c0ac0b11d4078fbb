/*
 * Holds the process-wide factory for download queues behind a mutex; create calls whichever
 * factory is set at that moment, and gives null when it is empty.
 */
#include "platform/net/store_services.h"

#include <mutex>

namespace platform {

namespace {
std::mutex g_factoryMutex;
SSDownloadQueueFactory& factory() {
  static SSDownloadQueueFactory* f = new SSDownloadQueueFactory();
  return *f;
}
}  // namespace

std::vector<std::string> SSDownloadQueue::mediaDownloadKinds() {
  return {"song", "music-video", "podcast", "audiobook", "feature-movie", "tv-episode"};
}

std::shared_ptr<SSDownloadQueue> SSDownloadQueue::create(const std::vector<std::string>& kinds) {
  SSDownloadQueueFactory f;
  {
    // Only the copy is made under the lock, so a factory may itself call setDownloadQueueFactory
    // without a deadlock.
    std::lock_guard lock(g_factoryMutex);
    f = factory();
  }
  return f ? f(kinds) : nullptr;
}

SSDownloadQueueFactory setDownloadQueueFactory(SSDownloadQueueFactory next) {
  std::lock_guard lock(g_factoryMutex);
  SSDownloadQueueFactory previous = std::move(factory());
  factory() = std::move(next);
  return previous;
}

}  // namespace platform
