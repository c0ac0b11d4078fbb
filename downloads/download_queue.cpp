// The download queue: "addDownload" commands become download operations on
// the download queue, and each finished download marks its record in the
// download list and plays the completion sound.
#include "downloads/download_operation.h"
#include "host/vx_browser_helper.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/path_util.h"
#include "platform/sound.h"

namespace {

constexpr const char* kCompleteSoundPath = "/Applications/Pivane.app/complete.aif";

// The completion callback of one download with payload P, called with the
// finished file F (on the main thread, or on the conversion's worker).
void downloadCompleted(VxBrowserHelper* helper, const platform::PlistDict& payload, const std::string& finished) {
  const std::string* outputFilename = platform::stringForKey(&payload, "outputFilename");
  const std::string finishedExtension = platform::pathExtension(finished);
  const std::string requestedExtension = outputFilename ? platform::pathExtension(*outputFilename) : std::string();
  if (finishedExtension == requestedExtension) {
    helper->updateDownloadsProgress(payload);
  } else {
    // Converted: the record takes the new file's name.
    platform::PlistDict record = payload;
    record.set("outputFilename", platform::lastPathComponent(finished));
    record.set("inProgress", false);
    helper->updateDownloadsProgress(record);
  }
  platform::Log("download completed!");
  helper->playCompleteSound();
}

}  // namespace

void VxBrowserHelper::addDownloadToQueue(const platform::PlistDict* payload) {
  platform::Log("add download: %@", payload);
  if (std::optional<std::string> problem = downloads::downloadPayloadProblem(payload)) {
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

  VxBrowserHelper* helper = this;
  platform::PlistDict info = *payload;
  auto op = VxDownloadOperation::initWithInfo(
      info, [helper, info](const std::string& path) { downloadCompleted(helper, info, path); });
  downloadQueue()->addOperation(std::move(op));
}

void VxBrowserHelper::playCompleteSound() { platform::playSoundFile(kCompleteSoundPath); }
