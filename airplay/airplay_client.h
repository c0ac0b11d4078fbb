// The AirPlay video client: it holds the current session and what outlasts
// a session (which poll query went last, the queue on which request
// completions run, and the fields that are declared but that no operation
// uses).  A "startAirplay" makes a new session the current one.
#pragma once

#include "airplay/airplay_session.h"
#include "platform/plist/plist_value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {
class OperationQueue;
class Timer;
}  // namespace platform

namespace airplay {

// What the typed interface shows of the current (or last) session.
struct AirplayProperties {
  std::string state;  // "none", "loading", "playing", "paused"
  double position = 0;
  double duration = 0;
  std::string receiver;
  std::string url;
  std::string error;  // why the last session ended; "" after a stop or a natural end
};

// How long a typed start waits for the receiver's answer to "/play".
inline constexpr std::chrono::seconds kPlayAnswerLimit{10};
// How long the host waits for "/stop" when it leaves.
inline constexpr std::chrono::seconds kExitStopLimit{1};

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

  // ---- The typed interface ---------------------------------------------
  // Starts receiver playing url from startSeconds; done runs once, when the
  // receiver answered "/play" or the start failed (PlayOutcome).
  void play(const std::string& receiver, const std::string& url, double startSeconds, PlayCompletion done);
  // Pause, resume, seek and stop of the current session; done runs once.
  // Without a session that plays they fail at once with kNothingPlays.
  void pause(ControlCompletion done);
  void resume(ControlCompletion done);
  void seek(double seconds, ControlCompletion done);
  void stop(ControlCompletion done);
  static constexpr const char* kNothingPlays = "nothing plays";

  AirplayProperties properties() const;
  // Runs observer with the names of the properties that changed ("State",
  // "Position", ...), after every change.
  void setPropertiesObserver(std::function<void(const std::vector<std::string>&)> observer);
  // Compares the properties with what the observer last saw and tells it.
  void announceChanges();

  // When the host leaves: sends "/stop" to a receiver that plays and runs
  // done once it answered, or after kExitStopLimit at most.
  void stopBeforeExit(std::function<void()> done);

  // Receivers (by address) that close the "/play" connection at the "ok"
  // keep-alive bytes: they get none.
  bool takesNoKeepAlive(const std::string& deviceIP) const { return strictReceivers_.count(deviceIP) > 0; }
  void rememberTakesNoKeepAlive(const std::string& deviceIP) { strictReceivers_.insert(deviceIP); }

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
  // Makes a new session for deviceIP current; the one it replaces ends,
  // and its receiver is told to stop when it is another one.
  void beginSession(const std::string& deviceIP, bool keepFlags);

  std::shared_ptr<AirplaySession> current_;
  std::set<std::string> strictReceivers_;
  std::function<void(const std::vector<std::string>&)> observer_;
  std::optional<AirplayProperties> announced_;
  std::shared_ptr<platform::Timer> exitTimer_;
  std::string prevInfoRequest_;
  platform::OperationQueue* operationQueue_ = nullptr;
  std::shared_ptr<platform::Timer> airplayTimer_;
  std::optional<platform::PlistDict> airplayDictionary_;
  std::vector<uint8_t> responseData_;
  std::optional<platform::PlistDict> serverInfo_;
  uint8_t serverCapabilities_ = 0;
};

}  // namespace airplay
