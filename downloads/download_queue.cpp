// The download queue: "addDownload" commands become download operations on
// the download queue, at most maxTransfers() of them transferring at once,
// and each finished download marks its record in the download list and
// plays the completion sound.
#include "downloads/download_files.h"
#include "downloads/download_operation.h"
#include "downloads/download_service.h"
#include "platform/background_queue.h"
#include "platform/file_manager.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/path_util.h"
#include "platform/sound.h"

namespace downloads {

namespace {
constexpr const char* kCompleteSoundPath = "/Applications/Pivane.app/complete.aif";
constexpr const char* kDuplicateLine = "operation already exists, dont add it again!";

std::string stringOr(const platform::PlistDict* payload, const char* key) {
  const std::string* s = platform::stringForKey(payload, key);
  return s ? *s : std::string();
}
}  // namespace

std::shared_ptr<DownloadService> DownloadService::create(TrackImporter& importer,
                                                         std::shared_ptr<platform::TransferEngine> engine) {
  return std::shared_ptr<DownloadService>(new DownloadService(importer, std::move(engine)));
}

void DownloadService::startService(platform::MessageCenter* center) {
  signals_->setCenter(center);
  // Files of transfers a killed host left behind: those older than now that
  // nobody holds.  Partials stay for a week.
  const auto startedAt = std::chrono::system_clock::now();
  platform::globalQueueHighPriority().async([startedAt] {
    const std::vector<std::string> removed = removeStaleDownloadFiles(kDownloadDirectory, startedAt);
    if (!removed.empty())
      platform::Log("stale files removed from the download directory: %lu", static_cast<unsigned long>(removed.size()));
    // What a killed host was writing under a temporary name (a converted
    // file, its copy, the list) never took its final name: it goes.
    for (const std::string& directory : {std::string(kDownloadDirectory), std::string(kMediaDownloadsDirectory),
                                         platform::deletingLastPathComponent(kDownloadListPath)}) {
      const std::vector<std::string> temporaries = platform::removeStaleTemporaries(directory, startedAt);
      if (!temporaries.empty())
        platform::Log("unfinished temporary files removed from %@: %lu", directory,
                      static_cast<unsigned long>(temporaries.size()));
    }
  });
}

void DownloadService::setMaxTransfers(size_t count) {
  maxTransfers_ = count > 0 ? count : 1;
  while (running_ < maxTransfers_ && !waiting_.empty()) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    startTransfer(std::move(next));
  }
}

void DownloadService::signalRefused(const platform::PlistDict* payload, const std::string& reason) const {
  signals_->failed(stringOr(payload, "title"), stringOr(payload, "outputFilename"), reason);
}

void DownloadService::addDownloadToQueue(const platform::PlistDict* payload) {
  platform::Log("add download: %@", payload);
  if (std::optional<std::string> problem = downloadPayloadProblem(payload)) {
    platform::LogWarning("add download refused: %@", *problem);
    signalRefused(payload, "add download refused: " + *problem);
    return;
  }

  // Only operations still waiting are in the list (for the main thread, or
  // for a free transfer); one whose transfer has started is not, so its
  // title can be added again.
  const std::string* title = platform::stringForKey(payload, "title");
  auto duplicate = [&](const platform::Operation& op) { return title && op.name() && *op.name() == *title; };
  bool found = false;
  std::shared_ptr<const VxDownloadOperation> waitingTwin;
  for (const auto& op : downloadQueue()->operations()) {
    if (!duplicate(*op)) continue;
    found = true;
    waitingTwin = std::dynamic_pointer_cast<const VxDownloadOperation>(op);
    break;
  }
  for (size_t i = 0; !found && i < waiting_.size(); ++i) {
    if (!duplicate(*waiting_[i])) continue;
    found = true;
    waitingTwin = waiting_[i];
  }
  if (found) {
    platform::LogWarning(kDuplicateLine);
    // The waiting one's outcome is this one's when it writes the same file;
    // one that waits for another file never comes.
    const std::string file = stringOr(payload, "outputFilename");
    if (!waitingTwin || platform::lastPathComponent(waitingTwin->downloadLocation()) != file)
      signalRefused(payload, kDuplicateLine);
    return;
  }

  const std::weak_ptr<DownloadService> service = weak_from_this();
  const platform::PlistDict info = *payload;
  auto op = VxDownloadOperation::initWithInfo(
      info,
      [service, info](const std::string& path) {
        if (auto self = service.lock()) self->downloadCompleted(info, path);
      },
      service);
  if (running_ >= maxTransfers_) {
    waiting_.push_back(std::move(op));
    return;
  }
  startTransfer(std::move(op));
}

void DownloadService::startTransfer(std::shared_ptr<VxDownloadOperation> op) {
  ++running_;
  const std::weak_ptr<DownloadService> service = weak_from_this();
  op->setTransferEndedBlock([service] {
    if (auto self = service.lock()) self->transferEnded();
  });
  downloadQueue()->addOperation(std::move(op));
}

void DownloadService::transferEnded() {
  if (running_ > 0) --running_;
  if (running_ >= maxTransfers_ || waiting_.empty()) return;
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  startTransfer(std::move(next));
}

void DownloadService::downloadCompleted(const platform::PlistDict& payload, const std::string& finished) {
  const std::string* outputFilename = platform::stringForKey(&payload, "outputFilename");
  const std::string finishedExtension = platform::pathExtension(finished);
  const std::string requestedExtension = outputFilename ? platform::pathExtension(*outputFilename) : std::string();
  // Finished goes out once the record is marked (or the update gave up).
  auto signalFinished = [signals = signals_, title = stringOr(&payload, "title"),
                         file = platform::lastPathComponent(finished)] { signals->finished(title, file); };
  if (finishedExtension == requestedExtension) {
    listStore_.updateDownloadsProgress(payload, signalFinished);
  } else {
    // Converted: the record takes the new file's name.
    platform::PlistDict record = payload;
    record.set("outputFilename", platform::lastPathComponent(finished));
    record.set("inProgress", false);
    listStore_.updateDownloadsProgress(record, signalFinished);
  }
  platform::Log("download completed!");
  playCompleteSound();
}

void DownloadService::playCompleteSound() { platform::playSoundFile(kCompleteSoundPath); }

}  // namespace downloads
