// The downloads service: it owns the download queue, the download list
// store and the audio converter, and reaches the music-library import
// through the importer it was given.  "addDownload" commands end here; each
// download operation holds its service weakly and reaches the converter and
// the import through it.
#pragma once

#include "downloads/audio_fix.h"
#include "downloads/completion_block.h"
#include "downloads/download_list_store.h"
#include "downloads/track_importer.h"
#include "platform/plist_value.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class OperationQueue;
}  // namespace platform

namespace downloads {

class DownloadService : public std::enable_shared_from_this<DownloadService> {
 public:
  // The importer must outlive the service.  The download queue is set
  // apart (start-up names the queue it is).
  static std::shared_ptr<DownloadService> create(TrackImporter& importer);
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  // addDownloadToQueue:: refuses a payload that cannot be downloaded or
  // whose title an operation waiting in the queue holds; otherwise queues a
  // download operation whose completion marks the record in the list, logs
  // and plays the completion sound.  Main thread.
  void addDownloadToQueue(const platform::PlistDict* payload);
  // updateDownloadsProgress:
  void updateDownloadsProgress(const platform::PlistDict& record) { listStore_.updateDownloadsProgress(record); }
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
  explicit DownloadService(TrackImporter& importer) : importer_(importer) {}
  // The completion callback of one download with payload P, called with the
  // finished file (on the main thread, or on the conversion's worker).
  void downloadCompleted(const platform::PlistDict& payload, const std::string& finished);

  platform::OperationQueue* downloadQueue_ = nullptr;
  DownloadListStore listStore_;
  AudioConverter converter_;
  TrackImporter& importer_;
};

}  // namespace downloads
