// The download queue: "addDownload" commands become download operations on
// the download queue, and each finished download marks its record in the
// download list and plays the completion sound.
#include "downloads/download_operation.h"
#include "downloads/download_service.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/path_util.h"
#include "platform/sound.h"

namespace downloads {

namespace {
constexpr const char* kCompleteSoundPath = "/Applications/Pivane.app/complete.aif";
}  // namespace

std::shared_ptr<DownloadService> DownloadService::create(TrackImporter& importer) {
  return std::shared_ptr<DownloadService>(new DownloadService(importer));
}

void DownloadService::addDownloadToQueue(const platform::PlistDict* payload) {
  platform::Log("add download: %@", payload);
  if (std::optional<std::string> problem = downloadPayloadProblem(payload)) {
    platform::Log("add download refused: %@", *problem);
    return;
  }

  // Only operations still waiting for the main thread are in the list; one
  // whose transfer has started is not, so its title can be added again.
  const std::string* title = platform::stringForKey(payload, "title");
  for (const auto& op : downloadQueue()->operations()) {
    if (title && op->name() && *op->name() == *title) {
      platform::Log("operation already exists, dont add it again!");
      return;
    }
  }

  const std::weak_ptr<DownloadService> service = weak_from_this();
  const platform::PlistDict info = *payload;
  auto op = VxDownloadOperation::initWithInfo(
      info,
      [service, info](const std::string& path) {
        if (auto self = service.lock()) self->downloadCompleted(info, path);
      },
      service);
  downloadQueue()->addOperation(std::move(op));
}

void DownloadService::downloadCompleted(const platform::PlistDict& payload, const std::string& finished) {
  const std::string* outputFilename = platform::stringForKey(&payload, "outputFilename");
  const std::string finishedExtension = platform::pathExtension(finished);
  const std::string requestedExtension = outputFilename ? platform::pathExtension(*outputFilename) : std::string();
  if (finishedExtension == requestedExtension) {
    updateDownloadsProgress(payload);
  } else {
    // Converted: the record takes the new file's name.
    platform::PlistDict record = payload;
    record.set("outputFilename", platform::lastPathComponent(finished));
    record.set("inProgress", false);
    updateDownloadsProgress(record);
  }
  platform::Log("download completed!");
  playCompleteSound();
}

void DownloadService::playCompleteSound() { platform::playSoundFile(kCompleteSoundPath); }

}  // namespace downloads
