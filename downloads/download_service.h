// The downloads service: it owns the download queue, the download list
// store and the audio converter, and reaches the music-library import
// through the importer it was given.  "addDownload" commands end here; each
// download operation holds its service weakly and reaches the converter and
// the import through it.  At most maxTransfers() transfers run at once; the
// downloads beyond wait in the service, in order, and count as waiting for
// the duplicate check.  Every outcome is also a signal (download_signals.h).
#pragma once

#include "downloads/audio_fix.h"
#include "downloads/completion_block.h"
#include "downloads/download_list_store.h"
#include "downloads/download_signals.h"
#include "downloads/track_importer.h"
#include "platform/plist_value.h"
#include "platform/transfer_engine.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class VxDownloadOperation;

namespace platform {
class MessageCenter;
class OperationQueue;
}  // namespace platform

namespace downloads {

inline constexpr size_t kDefaultMaxTransfers = 16;

class DownloadService : public std::enable_shared_from_this<DownloadService> {
 public:
  // The importer must outlive the service; the transfers run on engine's
  // lanes.  The download queue is set apart (start-up names the queue it
  // is).
  static std::shared_ptr<DownloadService> create(TrackImporter& importer,
                                                 std::shared_ptr<platform::TransferEngine> engine);
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  // Brings the service up in the host: its signals go out from center's
  // object, and what a stopped host left in the download directory is
  // cleared away (on a worker).  Main thread, once.
  void startService(platform::MessageCenter* center);

  // addDownloadToQueue:: refuses a payload that cannot be downloaded or
  // whose title an operation waiting (in the queue, or for a free transfer)
  // holds; otherwise queues a download operation whose completion marks the
  // record in the list, logs and plays the completion sound.  Main thread.
  void addDownloadToQueue(const platform::PlistDict* payload);
  // updateDownloadsProgress: (done, when given, runs on the main loop once
  // the list is written or the update has given up).
  void updateDownloadsProgress(const platform::PlistDict& record, std::function<void()> done = nullptr) {
    listStore_.updateDownloadsProgress(record, std::move(done));
  }

  // How many transfers may run at once (at least 1).  Main thread.
  size_t maxTransfers() const { return maxTransfers_; }
  void setMaxTransfers(size_t count);
  // Downloads waiting for a free transfer, and transfers running (or queued
  // to start).
  size_t waitingTransfers() const { return waiting_.size(); }
  size_t runningTransfers() const { return running_; }

  std::shared_ptr<const DownloadSignals> signals() const { return signals_; }
  const std::shared_ptr<platform::TransferEngine>& transferEngine() const { return engine_; }
  void playCompleteSound();
  // fixAudio:volume:completionBlock:
  void fixAudio(const std::string& path, int64_t volume, VxCompletionBlock completionBlock) {
    converter_.fixAudio(path, volume, std::move(completionBlock));
  }
  // The import of a converted download (importFileWithQo:duration:).
  void importFileWithQo(const std::string* path, const platform::PlistValue* duration) {
    importer_.importFileWithQo(path, duration);
  }

  AudioConverter& converter() { return converter_; }
  platform::OperationQueue* downloadQueue() const { return downloadQueue_; }
  void setDownloadQueue(platform::OperationQueue* queue) { downloadQueue_ = queue; }

 private:
  DownloadService(TrackImporter& importer, std::shared_ptr<platform::TransferEngine> engine)
      : engine_(std::move(engine)), importer_(importer) {}
  // The completion callback of one download with payload P, called with the
  // finished file (on the main thread, or on the conversion's worker).
  void downloadCompleted(const platform::PlistDict& payload, const std::string& finished);
  // Hands the operation to the queue with a transfer of its own.
  void startTransfer(std::shared_ptr<VxDownloadOperation> op);
  void transferEnded();
  // A Failed signal for a payload that is not downloaded.
  void signalRefused(const platform::PlistDict* payload, const std::string& reason) const;

  platform::OperationQueue* downloadQueue_ = nullptr;
  std::shared_ptr<platform::TransferEngine> engine_;
  std::shared_ptr<DownloadSignals> signals_ = std::make_shared<DownloadSignals>();
  size_t maxTransfers_ = kDefaultMaxTransfers;
  size_t running_ = 0;
  std::deque<std::shared_ptr<VxDownloadOperation>> waiting_;
  DownloadListStore listStore_;
  AudioConverter converter_;
  TrackImporter& importer_;
};

}  // namespace downloads
