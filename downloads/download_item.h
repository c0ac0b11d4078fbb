// One download as the downloads service keeps it, from its Add (or
// "addDownload") until it is removed: what its bus object shows and what
// steers it.  Kept for finished downloads too, so it stays small.
#pragma once

#include "downloads/download_state.h"
#include "platform/plist/plist_value.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class VxDownloadOperation;

namespace platform {
class Timer;
}  // namespace platform

namespace downloads {

// Which of a download's properties changed (DownloadObserver).
enum DownloadChange : unsigned {
  kChangedFile = 1u << 0,
  kChangedState = 1u << 1,
  kChangedReceived = 1u << 2,
  kChangedTotal = 1u << 3,
  kChangedRate = 1u << 4,
  kChangedQueuePosition = 1u << 5,
  kChangedError = 1u << 6,
};

struct DownloadItem {
  uint64_t number = 0;
  // What each try's operation is made from: "title", "url",
  // "outputFilename", "duration" and any other keys the client sent.
  platform::PlistDict payload;
  std::string title;
  std::string url;
  std::string file;  // the output file's name; the final one once finished
  DownloadPhase phase = DownloadPhase::queued;
  uint64_t received = 0;
  uint64_t total = 0;  // 0 while unknown
  uint64_t rate = 0;   // bytes per second, 0 unless running
  uint32_t queuePosition = 0;
  std::string error;
  uint32_t retries = 0;  // transient failures tried again at most this often
  uint32_t retried = 0;  // so far, in this run
  std::string server;    // scheme://host:port
  uint64_t order = 0;    // its place in the queue (lower goes first)

  // While a try's operation lives (its transfer, its conversion).
  std::shared_ptr<VxDownloadOperation> op;
  bool transferring = false;  // holds one of the transfers
  bool converting = false;
  std::shared_ptr<platform::Timer> retryTimer;  // the pause before the next try

  // The rate over the last second or so.
  std::chrono::steady_clock::time_point rateSince{};
  uint64_t rateFrom = 0;
};

// Told of every download's coming, changes and going, on the main thread.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;
  virtual void downloadAdded(const DownloadItem& item) = 0;
  virtual void downloadChanged(const DownloadItem& item, unsigned changes) = 0;
  virtual void downloadRemoved(uint64_t number) = 0;
};

}  // namespace downloads
