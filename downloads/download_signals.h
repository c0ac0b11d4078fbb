// The downloads' signals on the bus, beside the one-way progress messages:
// on the service's object, interface "org.brel.ferrox.Downloads",
//   Progress(s title, s file, d fraction)  for every progress message sent,
//   Finished(s title, s file)              once the record is marked (file is
//                                          the final name),
//   Failed(s title, s file, s reason)      for a failed or refused download,
//                                          with the reason the log gives.
// Clients follow them by title and file; nothing is sent before a center is
// set.
#pragma once

#include "platform/bus/bus_signals.h"
#include "protocol/bus_names.h"
#include "platform/core/sequence_checker.h"

#include <string>

namespace platform {
class MessageCenter;
}  // namespace platform

namespace downloads {

inline constexpr const char* kDownloadsInterface = protocol::kDownloadSignalsInterface;
inline constexpr const char* kProgressSignal = "Progress";
inline constexpr const char* kFinishedSignal = "Finished";
inline constexpr const char* kFailedSignal = "Failed";

// The interface, for introspection.
platform::BusSignalInterface downloadSignalsInterface();

// Used on the main loop; its checker binds to the first caller (the
// service that holds it may be built on another thread).
class DownloadSignals {
 public:
  DownloadSignals() { sequence_.detach(); }

  // Declares the signals on center's object and sends them from it from
  // now on.
  void setCenter(platform::MessageCenter* center);

  void progress(const std::string& title, const std::string& file, double fraction) const;
  void finished(const std::string& title, const std::string& file) const;
  void failed(const std::string& title, const std::string& file, const std::string& reason) const;

 private:
  platform::MessageCenter* center_ = nullptr;
  platform::SequenceChecker sequence_;
};

}  // namespace downloads
