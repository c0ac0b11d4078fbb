#include "downloads/download_signals.h"

#include "platform/bus/message_center.h"

namespace downloads {

platform::BusSignalInterface downloadSignalsInterface() {
  return {kDownloadsInterface,
          {{kProgressSignal, {{"title", 's'}, {"file", 's'}, {"fraction", 'd'}}},
           {kFinishedSignal, {{"title", 's'}, {"file", 's'}}},
           {kFailedSignal, {{"title", 's'}, {"file", 's'}, {"reason", 's'}}}}};
}

void DownloadSignals::setCenter(platform::MessageCenter* center) {
  if (center) center->declareSignals(downloadSignalsInterface());
  center_ = center;
}

void DownloadSignals::progress(const std::string& title, const std::string& file, double fraction) const {
  if (platform::MessageCenter* center = center_.load())
    center->emitSignal(kDownloadsInterface, kProgressSignal, {title, file, fraction});
}

void DownloadSignals::finished(const std::string& title, const std::string& file) const {
  if (platform::MessageCenter* center = center_.load())
    center->emitSignal(kDownloadsInterface, kFinishedSignal, {title, file});
}

void DownloadSignals::failed(const std::string& title, const std::string& file, const std::string& reason) const {
  if (platform::MessageCenter* center = center_.load())
    center->emitSignal(kDownloadsInterface, kFailedSignal, {title, file, reason});
}

}  // namespace downloads
