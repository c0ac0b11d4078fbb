// The AirPlay video client: it holds the current session and what outlasts
// a session (which poll query went last, the queue on which request
// completions run, the receivers that take no keep-alive bytes).  A
// "startAirplay" makes a new session the current one.
//
// It is built with what it runs on (AirplayContext) and used on the thread
// that runs that loop: every operation checks it (plain field accessors
// aside).  It may be built on another thread; its first operation binds it.
#pragma once

#include "airplay/airplay_context.h"
#include "airplay/airplay_session.h"
#include "platform/core/sequence_checker.h"
#include "platform/plist/plist_value.h"

#include <chrono>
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

// How long the host waits for "/stop" when it leaves.
inline constexpr std::chrono::seconds kExitStopLimit{1};

class AirplayClient {
 public:
  // Starts with an idle session, every field of it empty or zero.
  explicit AirplayClient(AirplayContext context, AirplayTimings timings = {});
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
  bool takesNoKeepAlive(const std::string& deviceIP) const;
  void rememberTakesNoKeepAlive(const std::string& deviceIP);

  // The current session; never null.
  AirplaySession& session() const { return *current_; }
  const std::shared_ptr<AirplaySession>& currentSession() const { return current_; }

  // What the client runs on, and its intervals and limits.  A change of
  // the timings counts for the timers scheduled after it.
  const AirplayContext& context() const { return context_; }
  const AirplayTimings& timings() const;
  void setTimings(const AirplayTimings& timings);

  // ---- Fields that outlast a session, each with a plain get and set -----
  const std::string& prevInfoRequest() const { return prevInfoRequest_; }
  void setPrevInfoRequest(std::string v) { prevInfoRequest_ = std::move(v); }
  // Where request completions run: the context's queue unless set.
  platform::OperationQueue* operationQueue() const { return operationQueue_; }
  void setOperationQueue(platform::OperationQueue* v) { operationQueue_ = v; }

 private:
  // Makes a new session for deviceIP current; the one it replaces ends,
  // and its receiver is told to stop when it is another one.
  void beginSession(const std::string& deviceIP, bool keepFlags);

  platform::SequenceChecker sequence_;
  AirplayContext context_;
  AirplayTimings timings_;
  std::shared_ptr<AirplaySession> current_;
  std::set<std::string> strictReceivers_;
  std::function<void(const std::vector<std::string>&)> observer_;
  std::optional<AirplayProperties> announced_;
  std::shared_ptr<platform::Timer> exitTimer_;
  std::string prevInfoRequest_;
  platform::OperationQueue* operationQueue_ = nullptr;
};

}  // namespace airplay
