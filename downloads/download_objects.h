// The downloads on the bus: the ObjectManager and "org.brel.ferrox.Downloads1"
// (Add, Clear) on the service's object, and for each download the object
// "/org/brel/ferrox/downloads/N" with "org.brel.ferrox.Download1":
//   properties  Title s, URL s (user and password shown as "***"), File s,
//               State s, Received t, Total t (0 when unknown), Rate t,
//               QueuePosition u (1 = next, 0 unless queued), Error s
//   methods     Pause, Resume, Cancel, Retry, Remove
// A change is a PropertiesChanged at once, except that Received, Rate and
// QueuePosition go out at most 10 times a second (gathered, then sent
// together).  A refusal is a named error (protocol/bus_errors.h).
//
// Add(a{sv} options) -> o: "url" (s, required), "outputFilename" (s;
// default the URL's last path component), "title" (s; default the output
// name without its extension), "duration" (x; default 0), "retries" (u;
// default 0).
#pragma once

#include "downloads/download_item.h"
#include "downloads/download_state.h"
#include "platform/bus/bus_object.h"
#include "platform/core/sequence_checker.h"

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class BusConnection;
class Timer;
}  // namespace platform

namespace downloads {

class DownloadService;

// The object path of download number, and back.
std::string downloadObjectPath(uint64_t number);
std::optional<uint64_t> downloadNumberOfPath(const std::string& path);
// The URL as a download's object shows it: a user and password as "***".
std::string shownUrl(const std::string& url);

class DownloadObjects : public DownloadObserver {
 public:
  // Serves the service's downloads on bus from now on, until destroyed
  // (before the service).  On loop's thread, where it is used from then on.
  DownloadObjects(DownloadService& service, asio::io_context& loop, platform::BusConnection& bus);
  ~DownloadObjects() override;

  void downloadAdded(const DownloadItem& item) override;
  void downloadChanged(const DownloadItem& item, unsigned changes) override;
  void downloadRemoved(uint64_t number) override;

 private:
  void emit(uint64_t number, unsigned changes);
  void flush();
  platform::BusValue property(const std::string& path, const std::string& name) const;
  void act(const std::string& path, DownloadAction action, platform::BusMethodReply reply);
  void add(const platform::BusMethodCall& call, platform::BusMethodReply reply);

  DownloadService& service_;
  asio::io_context& loop_;
  platform::BusConnection& bus_;
  platform::SequenceChecker sequence_;
  platform::BusObjectManager manager_;
  std::unique_ptr<platform::BusObject> downloads_;
  std::unique_ptr<platform::BusObject> root_;
  std::map<uint64_t, unsigned> pending_;  // gathered changes, not yet sent
  std::shared_ptr<platform::Timer> flushTimer_;
};

}  // namespace downloads
