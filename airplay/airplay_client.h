// The AirPlay video client: it holds the current session and what outlasts
// a session (which poll query went last, the queue on which request
// completions run, and the fields that are declared but that no operation
// uses).  A "startAirplay" makes a new session the current one.
#pragma once

#include "airplay/airplay_session.h"
#include "platform/plist_value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class OperationQueue;
class Timer;
}  // namespace platform

namespace airplay {

class AirplayClient {
 public:
  // Starts with an idle session, every field of it empty or zero.
  AirplayClient();
  ~AirplayClient();
  AirplayClient(const AirplayClient&) = delete;
  AirplayClient& operator=(const AirplayClient&) = delete;

  // Makes a new session current and sends its "/play" request.  The new
  // session starts from the flags and position as they stand; the one it
  // replaces ends here (its connection closes, its poll timer stops).  A
  // payload without a "videoURL" string, or without a "deviceIP" that forms
  // a usable receiver URL (isUsableReceiverAddress), is refused with one
  // log line and changes nothing.
  void startAirplayFromDictionary(const platform::PlistDict* payload);

  // The answer to "airplayState", from the current session.
  std::optional<platform::PlistDict> airplayState() const;

  // The current session; never null.
  AirplaySession& session() const { return *current_; }
  const std::shared_ptr<AirplaySession>& currentSession() const { return current_; }

  // ---- Fields that outlast a session, each with a plain get and set -----
  const std::string& prevInfoRequest() const { return prevInfoRequest_; }
  void setPrevInfoRequest(std::string v) { prevInfoRequest_ = std::move(v); }
  platform::OperationQueue* operationQueue() const { return operationQueue_; }
  void setOperationQueue(platform::OperationQueue* v) { operationQueue_ = v; }
  // Declared; no operation sets or reads them.
  const std::shared_ptr<platform::Timer>& airplayTimer() const { return airplayTimer_; }
  void setAirplayTimer(std::shared_ptr<platform::Timer> v) { airplayTimer_ = std::move(v); }
  const std::optional<platform::PlistDict>& airplayDictionary() const { return airplayDictionary_; }
  void setAirplayDictionary(std::optional<platform::PlistDict> v) { airplayDictionary_ = std::move(v); }
  const std::vector<uint8_t>& responseData() const { return responseData_; }
  void setResponseData(std::vector<uint8_t> v) { responseData_ = std::move(v); }
  const std::optional<platform::PlistDict>& serverInfo() const { return serverInfo_; }
  void setServerInfo(std::optional<platform::PlistDict> v) { serverInfo_ = std::move(v); }
  uint8_t serverCapabilities() const { return serverCapabilities_; }
  void setServerCapabilities(uint8_t v) { serverCapabilities_ = v; }

 private:
  std::shared_ptr<AirplaySession> current_;
  std::string prevInfoRequest_;
  platform::OperationQueue* operationQueue_ = nullptr;
  std::shared_ptr<platform::Timer> airplayTimer_;
  std::optional<platform::PlistDict> airplayDictionary_;
  std::vector<uint8_t> responseData_;
  std::optional<platform::PlistDict> serverInfo_;
  uint8_t serverCapabilities_ = 0;
};

}  // namespace airplay
