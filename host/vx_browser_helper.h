// VxBrowserHelper: the one service object of the process, reached through
// sharedInstance().  It is a front: it holds what the service runs on (a
// host::ServiceRuntime, built first) and the subsystems' objects built from
// it (the AirPlay client, the downloads service, the import service).  Its
// operations and fields are theirs, forwarded under their known names, as
// far as the commands, start-up and the host program's entries use them
// (and the fields whose start values start-up sets); the rest is reached on
// the subsystems' objects.  Start-up and the command handler are its own.
#pragma once

#include "airplay/airplay_client.h"
#include "downloads/download_service.h"
#include "host/airplay_interface.h"
#include "host/download_import_link.h"
#include "host/service_runtime.h"
#include "import/import_service.h"
#include "platform/core/runtime.h"
#include "platform/plist/plist_value.h"

#include <memory>
#include <optional>
#include <string>

namespace platform {
class AsyncSocket;
class BusConnection;
class OperationQueue;
class Timer;
struct Url;
}  // namespace platform

class VxBrowserHelper {
 public:
  // The first call builds the object and then sets its queues and starting values, so callers get
  // it fully set up. Nothing run during that first call may call sharedInstance() again, since
  // re-entering the initialisation of a function-local static is undefined.
  static VxBrowserHelper* sharedInstance();

  // A copy's members would still refer to the first object's: downloadImportLink_ holds a
  // reference to imports_, and downloads_ was created with that link. Deleting the copies also
  // leaves the class without moves.
  VxBrowserHelper(const VxBrowserHelper&) = delete;
  VxBrowserHelper& operator=(const VxBrowserHelper&) = delete;

  // ---- Commands -------------------------------------------------------
  // The command handler.  It is added to the host class, so its receiver
  // is the host application object; it reaches the service only through
  // sharedInstance().
  static std::optional<platform::PlistDict> handleMessageName(void* self, platform::SEL sel, const std::string& name,
                                                              const platform::PlistDict* userInfo);

  // ---- Downloads: the downloads service's operations --------------------
  void addDownloadToQueue(const platform::PlistDict* payload) { downloads_->addDownloadToQueue(payload); }

  // ---- AirPlay: the client's operations, on its current session ---------
  void startAirplayFromDictionary(const platform::PlistDict* payload) { airplay_.startAirplayFromDictionary(payload); }
  void togglePaused() {
    airplay_.session().togglePaused();
    airplay_.announceChanges();
  }
  void stopPlayback() { airplay_.session().stopPlayback(); }
  std::optional<platform::PlistDict> airplayState() { return airplay_.airplayState(); }

  // ---- Import: the import service's operations ---------------------------
  void importFileWithQo(const std::string* path, const platform::PlistValue* duration) {
    // Serves the import command. Imports that the downloads service starts go through
    // VxDownloadImportLink straight to imports_, so a step added here would miss them.
    imports_.importFileWithQo(path, duration);
  }
  // The route of VxImportFileDirect. Its arguments are references and so must all be present,
  // unlike the pointers of importFileWithQo.
  void importFile(const std::string& path, const platform::PlistDict& data, const std::string& serverURL) {
    imports_.importFile(path, data, serverURL);
  }

  // ---- Fields -----------------------------------------------------------
  // Those start-up sets, with their sets, and the AirPlay session's that
  // the front's own tests read after start-up (the current session's).
  const std::optional<std::string>& deviceIP() const { return airplay_.session().deviceIP(); }
  const std::optional<std::string>& sessionID() const { return airplay_.session().sessionID(); }
  bool airplaying() const { return airplay_.session().airplaying(); }
  void setAirplaying(bool v) { airplay_.session().setAirplaying(v); }
  const std::shared_ptr<const platform::Url>& baseUrl() const { return airplay_.session().baseUrl(); }
  const std::string& prevInfoRequest() const { return airplay_.prevInfoRequest(); }
  void setPrevInfoRequest(std::string v) { airplay_.setPrevInfoRequest(std::move(v)); }
  const std::shared_ptr<platform::Timer>& infoTimer() const { return airplay_.session().infoTimer(); }
  const std::shared_ptr<platform::AsyncSocket>& mainSocket() const { return airplay_.session().mainSocket(); }
  platform::OperationQueue* operationQueue() const { return airplay_.operationQueue(); }
  void setOperationQueue(platform::OperationQueue* v) { airplay_.setOperationQueue(v); }
  platform::OperationQueue* downloadQueue() const { return downloads_->downloadQueue(); }
  void setDownloadQueue(platform::OperationQueue* v) { downloads_->setDownloadQueue(v); }
  bool paused() const { return airplay_.session().paused(); }
  void setPaused(bool v) { airplay_.session().setPaused(v); }
  double playbackPosition() const { return airplay_.session().playbackPosition(); }
  void setPlaybackPosition(double v) { airplay_.session().setPlaybackPosition(v); }

  // Serves the typed AirPlay interface at path on bus (start-up, once).
  void serveAirplayInterface(platform::BusConnection& bus, const std::string& path) {
    if (!airplayInterface_) airplayInterface_ = std::make_unique<VxAirplayInterface>(bus, airplay_, path);
  }

  // What the service runs on (the loop, the pool, the bus, the transfer
  // engine, the clock), and the subsystems' objects built from it.
  host::ServiceRuntime& runtime() { return *runtime_; }
  airplay::AirplayClient& airplay() { return airplay_; }
  downloads::DownloadService& downloads() { return *downloads_; }
  platform::TransferEngine& transferEngine() { return runtime_->transfers(); }
  imports::ImportService& imports() { return imports_; }

 private:
  explicit VxBrowserHelper(std::unique_ptr<host::ServiceRuntime> runtime) : runtime_(std::move(runtime)) {}
  ~VxBrowserHelper() = default;

  // First: every subsystem below is built from it.
  std::unique_ptr<host::ServiceRuntime> runtime_;
  airplay::AirplayClient airplay_{
      airplay::AirplayContext{runtime_->loop(), runtime_->mainQueue(), runtime_->http(), runtime_->clock()}};
  std::unique_ptr<VxAirplayInterface> airplayInterface_;
  imports::ImportService imports_{runtime_->clock()};
  VxDownloadImportLink downloadImportLink_{runtime_->loop(), imports_};
  std::shared_ptr<downloads::DownloadService> downloads_ = downloads::DownloadService::create(
      {runtime_->loop(), runtime_->pool(), runtime_->children(), runtime_->transferEngine(), runtime_->clock(),
       runtime_->bus(), runtime_->listenerCenter()},
      downloadImportLink_);
};
