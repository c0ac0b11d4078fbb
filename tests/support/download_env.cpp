/*
 * Gathers the parts of a process runtime into a context and creates a downloads service from it,
 * with the runtime's main queue for its downloads.
 */
#include "tests/support/download_env.h"

#include "platform/core/operation_queue.h"

namespace ferrox::test {

downloads::DownloadContext downloadContextOf(const host::ServiceRuntime& runtime) {
  return {runtime.loop(),
          runtime.pool(),
          runtime.children(),
          runtime.transferEngine(),
          runtime.clock(),
          runtime.bus(),
          runtime.listenerCenter()};
}

TestDownloads::TestDownloads(downloads::TrackImporter& importer)
    : runtime_(host::ServiceRuntime::forProcess()),
      service_(downloads::DownloadService::create(downloadContextOf(*runtime_), importer)) {
  service_->setDownloadQueue(&runtime_->mainQueue());
}

// A copy taken from shared() keeps the service alive past this reset.
TestDownloads::~TestDownloads() { service_.reset(); }

}  // namespace ferrox::test
