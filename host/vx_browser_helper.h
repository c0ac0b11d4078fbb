// VxBrowserHelper: the one service object of the process, reached through
// sharedInstance().  It holds the service's shared state in named fields
// and carries the operations of every subsystem; each subsystem's folder
// defines its own operations.
#pragma once

#include "platform/error.h"
#include "platform/http_request.h"
#include "platform/plist_value.h"
#include "platform/runtime.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class AsyncSocket;
class OperationQueue;
class Timer;
struct Url;
}  // namespace platform

// A callback that receives one string, a file path.
using VxCompletionBlock = std::function<void(const std::string& path)>;

class VxBrowserHelper {
 public:
  static VxBrowserHelper* sharedInstance();

  VxBrowserHelper(const VxBrowserHelper&) = delete;
  VxBrowserHelper& operator=(const VxBrowserHelper&) = delete;

  // ---- Commands -------------------------------------------------------
  // The command handler.  It is added to the host class, so its receiver
  // is the host application object; it reaches the service only through
  // sharedInstance().
  static std::optional<platform::PlistDict> handleMessageName(void* self, platform::SEL sel, const std::string& name,
                                                              const platform::PlistDict* userInfo);

  // ---- Downloads ------------------------------------------------------
  void addDownloadToQueue(const platform::PlistDict* payload);
  void updateDownloadsProgress(const platform::PlistDict& record);
  void playCompleteSound();
  void fixAudio(const std::string& path, int64_t volume, VxCompletionBlock completionBlock);

  // ---- AirPlay --------------------------------------------------------
  void startAirplayFromDictionary(const platform::PlistDict* payload);
  void playRequest(const std::string* videoURL);
  void setCommonHeadersForRequest(platform::HttpRequest& request);
  void writeOK();
  void connectionOpened(const std::string& host, uint16_t port);
  void dataPartlyWritten(size_t length, long tag);
  void dataWritten(long tag);
  void dataRead(const std::vector<uint8_t>& bytes, long tag);
  void infoRequest();
  std::optional<platform::PlistValue> synchronousPlaybackInfo();
  void togglePaused();
  void changePlaybackStatus();
  void getPropertyRequest(unsigned long which);
  void stopRequest();
  void stopPlayback();
  void stoppedWithError(const platform::Error* error);
  std::optional<platform::PlistDict> airplayState();

  // ---- Import ---------------------------------------------------------
  void importFileWithQo(const std::string* path, const platform::PlistValue* duration);
  void importFile(const std::string& path, const platform::PlistDict& data, const std::string& serverURL);

  // ---- Fields, each with a plain get and set ---------------------------
  const std::shared_ptr<platform::Timer>& airplayTimer() const { return airplayTimer_; }
  void setAirplayTimer(std::shared_ptr<platform::Timer> v) { airplayTimer_ = std::move(v); }
  const std::optional<platform::PlistDict>& airplayDictionary() const { return airplayDictionary_; }
  void setAirplayDictionary(std::optional<platform::PlistDict> v) { airplayDictionary_ = std::move(v); }
  const std::optional<std::string>& deviceIP() const { return deviceIP_; }
  void setDeviceIP(std::optional<std::string> v) { deviceIP_ = std::move(v); }
  const std::optional<std::string>& sessionID() const { return sessionID_; }
  void setSessionID(std::optional<std::string> v) { sessionID_ = std::move(v); }
  bool airplaying() const { return airplaying_.load(); }
  void setAirplaying(bool v) { airplaying_.store(v); }
  const std::shared_ptr<const platform::Url>& baseUrl() const { return baseUrl_; }
  void setBaseUrl(std::shared_ptr<const platform::Url> v) { baseUrl_ = std::move(v); }
  const std::string& prevInfoRequest() const { return prevInfoRequest_; }
  void setPrevInfoRequest(std::string v) { prevInfoRequest_ = std::move(v); }
  const std::vector<uint8_t>& responseData() const { return responseData_; }
  void setResponseData(std::vector<uint8_t> v) { responseData_ = std::move(v); }
  const std::vector<uint8_t>& data() const { return data_; }
  void setData(std::vector<uint8_t> v) { data_ = std::move(v); }
  const std::shared_ptr<platform::Timer>& infoTimer() const { return infoTimer_; }
  void setInfoTimer(std::shared_ptr<platform::Timer> v) { infoTimer_ = std::move(v); }
  const std::optional<platform::PlistDict>& serverInfo() const { return serverInfo_; }
  void setServerInfo(std::optional<platform::PlistDict> v) { serverInfo_ = std::move(v); }
  const std::shared_ptr<platform::AsyncSocket>& mainSocket() const { return mainSocket_; }
  void setMainSocket(std::shared_ptr<platform::AsyncSocket> v) { mainSocket_ = std::move(v); }
  platform::OperationQueue* operationQueue() const { return operationQueue_; }
  void setOperationQueue(platform::OperationQueue* v) { operationQueue_ = v; }
  platform::OperationQueue* downloadQueue() const { return downloadQueue_; }
  void setDownloadQueue(platform::OperationQueue* v) { downloadQueue_ = v; }
  bool paused() const { return paused_; }
  void setPaused(bool v) { paused_ = v; }
  double playbackPosition() const { return playbackPosition_; }
  void setPlaybackPosition(double v) { playbackPosition_ = v; }
  uint8_t serverCapabilities() const { return serverCapabilities_; }
  void setServerCapabilities(uint8_t v) { serverCapabilities_ = v; }

 private:
  VxBrowserHelper() = default;
  ~VxBrowserHelper() = default;

  // AirPlay session state, in declaration order.
  std::shared_ptr<platform::Timer> airplayTimer_;
  std::optional<platform::PlistDict> airplayDictionary_;
  std::optional<std::string> deviceIP_;
  std::optional<std::string> sessionID_;
  std::atomic<bool> airplaying_{false};
  std::shared_ptr<const platform::Url> baseUrl_;
  std::string prevInfoRequest_;
  std::vector<uint8_t> responseData_;
  std::vector<uint8_t> data_;
  std::shared_ptr<platform::Timer> infoTimer_;
  std::optional<platform::PlistDict> serverInfo_;
  std::shared_ptr<platform::AsyncSocket> mainSocket_;
  // Queues and playback state.
  platform::OperationQueue* operationQueue_ = nullptr;
  platform::OperationQueue* downloadQueue_ = nullptr;
  bool paused_ = false;
  double playbackPosition_ = 0.0;
  uint8_t serverCapabilities_ = 0;
};
