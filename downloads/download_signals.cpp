/*
 * Announces download events as bus signals: a center is first told their names and argument types,
 * and each later event is then emitted through that center with arguments in the declared order.
 */
#include "downloads/download_signals.h"

#include "platform/bus/message_center.h"

namespace downloads {

platform::BusSignalInterface downloadSignalsInterface() {
  // The letters are D-Bus type codes, s for a string and d for a double, so a change here needs
  // the same change in the matching emitSignal call.
  return {kDownloadsInterface,
          {{kProgressSignal, {{"title", 's'}, {"file", 's'}, {"fraction", 'd'}}},
           {kFinishedSignal, {{"title", 's'}, {"file", 's'}}},
           {kFailedSignal, {{"title", 's'}, {"file", 's'}, {"reason", 's'}}}}};
}

void DownloadSignals::setCenter(platform::MessageCenter* center) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // Declared before it is stored, so no signal leaves through a center that lacks the description;
  // null just stops the sending.
  if (center) center->declareSignals(downloadSignalsInterface());
  center_ = center;
}

void DownloadSignals::progress(const std::string& title, const std::string& file, double fraction) const {
  FERROX_CHECK_SEQUENCE(sequence_);
  // Without a center the event is dropped, not queued for a later one.
  if (platform::MessageCenter* center = center_)
    center->emitSignal(kDownloadsInterface, kProgressSignal, {title, file, fraction});
}

void DownloadSignals::finished(const std::string& title, const std::string& file) const {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (platform::MessageCenter* center = center_)
    center->emitSignal(kDownloadsInterface, kFinishedSignal, {title, file});
}

void DownloadSignals::failed(const std::string& title, const std::string& file, const std::string& reason) const {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (platform::MessageCenter* center = center_)
    center->emitSignal(kDownloadsInterface, kFailedSignal, {title, file, reason});
}

}  // namespace downloads
