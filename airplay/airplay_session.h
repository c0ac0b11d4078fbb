// One AirPlay session: what one accepted "startAirplay" begins.  It owns the
// session's identifier, the receiver's address and base URL, the receiver
// connection, the poll timer, the flags and position the receiver reports,
// and the bytes of its "/play" request.  The client holds the current
// session; a new start replaces it, which closes the previous connection and
// stops the previous poll timer.
//
// Every request completion, socket event and timer tick of a session holds
// the session weakly and runs only while it is still alive and the client's
// current one; otherwise it does nothing at all (no field changes, no
// request, no log line).  All of it runs on the client's loop, and every
// operation checks that it does (plain field accessors aside).
#pragma once

#include "platform/core/error.h"
#include "platform/core/sequence_checker.h"
#include "platform/net/http_request.h"
#include "platform/plist/plist_value.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class AsyncSocket;
class HttpClient;
class OperationQueue;
class Timer;
struct Url;
}  // namespace platform

namespace airplay {

class AirplayClient;

// How a start went, for the caller that waits for it (the typed Play).
struct PlayOutcome {
  enum class Kind {
    played,           // the receiver answered "/play" with 200
    invalidArgument,  // the receiver address or the video cannot be used
    unreachable,      // name not resolved, connection refused or lost, no answer in time
    refused,          // the receiver answered with another status
    replaced,         // stopped, or another start took over, before an answer
  };
  Kind kind = Kind::played;
  std::string message;  // what went wrong, for the log and the caller
};
using PlayCompletion = std::function<void(const PlayOutcome&)>;

// The answer of a control request (pause, resume, seek, stop): empty on
// success, else why, and whether the receiver was not reached (true) or
// answered with an error status (false).
struct ControlOutcome {
  std::string error;
  bool unreachable = false;
};
using ControlCompletion = std::function<void(const ControlOutcome&)>;

class AirplaySession : public std::enable_shared_from_this<AirplaySession> {
 public:
  explicit AirplaySession(AirplayClient& client);
  // Stops the session's poll timer; its connection closes with its socket.
  ~AirplaySession();
  AirplaySession(const AirplaySession&) = delete;
  AirplaySession& operator=(const AirplaySession&) = delete;

  // Whether this is the client's current session.
  bool isCurrent() const;
  // For a session built off the loop's thread: its next operation binds it.
  void detachFromSequence() { sequence_.detach(); }

  // ---- Fields, each with a plain get and set ---------------------------
  const std::optional<std::string>& deviceIP() const { return deviceIP_; }
  void setDeviceIP(std::optional<std::string> v) { deviceIP_ = std::move(v); }
  const std::optional<std::string>& sessionID() const { return sessionID_; }
  void setSessionID(std::optional<std::string> v) { sessionID_ = std::move(v); }
  bool airplaying() const { return airplaying_.load(); }
  void setAirplaying(bool v) { airplaying_.store(v); }
  const std::shared_ptr<const platform::Url>& baseUrl() const { return baseUrl_; }
  void setBaseUrl(std::shared_ptr<const platform::Url> v) { baseUrl_ = std::move(v); }
  const std::vector<uint8_t>& data() const { return data_; }
  void setData(std::vector<uint8_t> v) { data_ = std::move(v); }
  const std::shared_ptr<platform::Timer>& infoTimer() const { return infoTimer_; }
  void setInfoTimer(std::shared_ptr<platform::Timer> v) { infoTimer_ = std::move(v); }
  const std::shared_ptr<platform::AsyncSocket>& mainSocket() const { return mainSocket_; }
  void setMainSocket(std::shared_ptr<platform::AsyncSocket> v) { mainSocket_ = std::move(v); }
  bool paused() const { return paused_; }
  void setPaused(bool v) { paused_ = v; }
  double playbackPosition() const { return playbackPosition_; }
  void setPlaybackPosition(double v) { playbackPosition_ = v; }

  // ---- What the session has seen of the receiver ------------------------
  // stoppedWithError has run: the session is over, and what its connection
  // brings afterwards starts nothing again.
  bool stopped() const { return stopped_; }
  // When the "/play" reply made the session play: the receiver loads the
  // video from then on, until a "/playback-info" reply says "readyToPlay".
  std::optional<std::chrono::steady_clock::time_point> playingSince() const { return playingSince_; }
  bool sawReadyToPlay() const { return sawReadyToPlay_; }
  void setSawReadyToPlay(bool v) { sawReadyToPlay_ = v; }

  // ---- What the session tells its callers ------------------------------
  // Where the session stands: the start is on its way (loading), the
  // receiver accepted it (playing; paused() tells a pause), the connection
  // dropped and is being made again (reconnecting), or it is over (ended,
  // with endError() saying why, "" after a stop or a natural end).
  enum class Phase { idle, loading, playing, reconnecting, ended };
  Phase phase() const { return phase_; }
  const std::string& endError() const { return endError_; }
  void setEndError(std::string v) { endError_ = std::move(v); }
  const std::string& videoURL() const { return videoURL_; }
  double duration() const { return duration_; }
  void setDuration(double v) { duration_ = v; }
  // The video starts at this many seconds (a seek once the receiver knows
  // the duration).
  void setStartSeconds(double v) { startSeconds_ = v; }
  // Called once with the outcome of the start.
  void setPlayCompletion(PlayCompletion completion) { playCompletion_ = std::move(completion); }
  // The session plays, or is on its way to (a stop is worth sending).
  bool isLive() const;
  // Ends the session for reason (the log gets it too): the poll stops, the
  // connection closes, a caller waiting for the start learns it.
  void endWithError(const std::string& reason, PlayOutcome::Kind kind = PlayOutcome::Kind::unreachable);
  // Sends "/stop" on a connection of its own; then runs, if given, once the
  // receiver answered or the request failed (at most timeout later).
  void sendStopAndForget(std::function<void()> then = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));
  // Another session took this one's place: a caller still waiting for its
  // start learns so.
  void abandon();
  // A "/playback-info" reply with a position came: the receiver plays (a
  // re-play after a drop counts as a success, and the start's seek goes).
  void playbackInfoArrived();

  // ---- The typed controls ------------------------------------------------
  void pauseOrResume(bool pause, ControlCompletion done);
  void seek(double seconds, ControlCompletion done);
  void stop(ControlCompletion done);

  // ---- The "/play" request and the receiver connection ------------------
  void playRequest(const std::string* videoURL);
  void setCommonHeadersForRequest(platform::HttpRequest& request) const;
  void writeOK();
  void connectionOpened(const std::string& host, uint16_t port);
  void dataPartlyWritten(size_t length, long tag);
  void dataWritten(long tag);
  void dataRead(const std::vector<uint8_t>& bytes, long tag);
  void connectionClosed(const std::string& reason);

  // ---- The poll ---------------------------------------------------------
  void infoRequest();

  // ---- Pause, resume, stop ----------------------------------------------
  void togglePaused();
  void changePlaybackStatus();
  void getPropertyRequest(unsigned long which);
  void stopRequest();
  void stopPlayback();
  void stoppedWithError(const platform::Error* error);

  // A handler for work of this session that outlives the call which starts
  // it: it calls fn(session, args...) while the session is alive and
  // current, and does nothing otherwise.
  // What it changed is announced to the client's observer afterwards.
  template <class Fn>
  auto whileCurrent(Fn fn) {
    return [weak = weak_from_this(), fn = std::move(fn)](auto&&... args) {
      std::shared_ptr<AirplaySession> self = weak.lock();
      if (self && self->isCurrent()) {
        fn(*self, std::forward<decltype(args)>(args)...);
        self->announceChanges();
      }
    };
  }
  // Tells the client's observer what changed (see AirplayClient).
  void announceChanges();

 private:
  platform::HttpRequest makeStopRequest() const;
  // A "/play" reply came after the session was stopped: the receiver may
  // have begun playing on it, so it is told to stop once more.
  void stopReceiverAgain();
  // Connects to host (numeric) and writes the "/play" request on it.
  void connectAndWrite(const std::string& host, uint16_t port);
  void finishStart(PlayOutcome outcome);
  // The "/play" connection dropped while playing: tries again, or gives up.
  void reconnectOrEnd();
  void sendControl(const std::string& path, ControlCompletion done, std::function<void(AirplaySession&)> onSuccess);

  // The client's HTTP client and clock, and the queue of its completions.
  platform::HttpClient& http() const;
  platform::OperationQueue& completionQueue() const;
  std::chrono::steady_clock::time_point now() const;

  platform::SequenceChecker sequence_;
  AirplayClient& client_;
  std::optional<std::string> deviceIP_;
  std::optional<std::string> sessionID_;
  std::atomic<bool> airplaying_{false};
  std::shared_ptr<const platform::Url> baseUrl_;
  std::vector<uint8_t> data_;
  std::shared_ptr<platform::Timer> infoTimer_;
  std::shared_ptr<platform::AsyncSocket> mainSocket_;
  bool paused_ = false;
  double playbackPosition_ = 0.0;
  bool stopped_ = false;
  std::optional<std::chrono::steady_clock::time_point> playingSince_;
  bool sawReadyToPlay_ = false;
  Phase phase_ = Phase::idle;
  std::string endError_;
  std::string videoURL_;
  double duration_ = 0;
  double startSeconds_ = 0;
  bool startSeekSent_ = false;
  PlayCompletion playCompletion_;
  std::shared_ptr<platform::Timer> playDeadline_;
  std::shared_ptr<platform::Timer> reconnectTimer_;
  int reconnects_ = 0;  // attempts since the connection last dropped
  std::optional<std::chrono::steady_clock::time_point> lastOkWritten_;
  std::optional<std::chrono::steady_clock::time_point> playAnsweredAt_;
  bool closing_ = false;  // the session closes its connection itself
};

}  // namespace airplay
