// A downloads service of a test's own: built per test on a runtime of the
// test's own (the process's loop, pool, children and bus, a transfer
// engine of its own), as start-up builds the service's.
#pragma once

#include "downloads/download_context.h"
#include "downloads/download_service.h"
#include "downloads/track_importer.h"
#include "host/service_runtime.h"

#include <memory>

namespace ferrox::test {

// The downloads' pieces of runtime (as the service object takes them).
downloads::DownloadContext downloadContextOf(const host::ServiceRuntime& runtime);

class TestDownloads {
 public:
  // A service whose download queue is the main queue.  On the main thread.
  explicit TestDownloads(downloads::TrackImporter& importer);
  // The service goes before its runtime.
  ~TestDownloads();
  TestDownloads(const TestDownloads&) = delete;
  TestDownloads& operator=(const TestDownloads&) = delete;

  downloads::DownloadService& service() { return *service_; }
  const std::shared_ptr<downloads::DownloadService>& shared() const { return service_; }
  host::ServiceRuntime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<host::ServiceRuntime> runtime_;
  std::shared_ptr<downloads::DownloadService> service_;
};

}  // namespace ferrox::test
