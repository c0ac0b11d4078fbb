// Following the service's download signals (Progress, Finished, Failed on
// "org.brel.ferrox.Downloads") and the service leaving the bus, for the
// download commands.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class BusSignalSubscription;
}  // namespace platform

namespace pivane {

struct DownloadEvent {
  enum class Kind { progress, finished, failed };
  Kind kind = Kind::progress;
  std::string title;
  std::string file;
  double fraction = 0;  // progress
  std::string reason;   // failed
};

class DownloadSignalWatch {
 public:
  using Handler = std::function<void(const DownloadEvent&)>;
  DownloadSignalWatch();
  ~DownloadSignalWatch();

  // Follows the downloads of title (every download when none), and the
  // service's presence on the bus; runs the main loop until the bus has
  // installed both matches.  False, the reason printed, when it cannot.
  bool start(std::optional<std::string> title, Handler onEvent, std::function<void()> onServiceLeft);
  // The connection to the bus was lost (signals may have been missed).
  bool lost() const;

 private:
  std::unique_ptr<platform::BusSignalSubscription> downloads_;
  std::unique_ptr<platform::BusSignalSubscription> owner_;
};

}  // namespace pivane
