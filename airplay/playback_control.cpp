// Pause, resume, seek and stop of the video on the receiver, the end of a
// session, and the receiver's diagnostic logs.
#include "airplay/airplay_client.h"
#include "airplay/airplay_session.h"
#include "airplay/session_state.h"
#include "platform/core/log.h"
#include "platform/core/operation_queue.h"
#include "platform/core/timer.h"
#include "platform/net/async_socket.h"
#include "platform/net/http_client.h"
#include "platform/net/http_status.h"
#include "platform/plist/plist_codec.h"

#include <charconv>

namespace airplay {

using platform::Log;
using platform::LogWarning;

namespace {
// How long a typed control waits for the receiver: its caller waits too.
constexpr std::chrono::milliseconds kControlLimit{10000};
// A stop ends the session whatever the receiver says: not worth a longer wait.
constexpr std::chrono::milliseconds kStopLimit{5000};
}  // namespace

// Flips the local state first and sends it afterwards, while pauseOrResume changes the state only
// once the receiver has accepted. If the receiver did not follow, the next "/playback-info" reply
// that holds a position sets paused again from its rate.
void AirplaySession::togglePaused() {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (!airplaying()) return;
  setPaused(!paused());
  changePlaybackStatus();
}

// Sends the rate that matches paused() as it is now, so the caller must change the state before
// calling.
void AirplaySession::changePlaybackStatus() {
  FERROX_CHECK_SEQUENCE(sequence_);
  platform::HttpRequest request;
  request.url = requestURL(baseUrl(), paused() ? "/rate?value=0.00000" : "/rate?value=1.00000");
  request.method = "POST";
  setCommonHeadersForRequest(request);
  // The outcome is dropped and nothing is captured, so the reply may arrive after the session is
  // gone.
  http().sendAsynchronousRequest(
      std::move(request), completionQueue(),
      [](std::error_code, const platform::HttpResponseHead*, const std::vector<uint8_t>*) {});
}

void AirplaySession::stopPlayback() {
  FERROX_CHECK_SEQUENCE(sequence_);
  Log("stop playback");
  if (airplaying()) stopRequest();
}

// "/stop" is a POST with an empty body: receivers that check the method
// ignore any other.
platform::HttpRequest AirplaySession::makeStopRequest() const {
  // No timeout is set here: stop and sendStopAndForget each set their own, and stopRequest keeps
  // the request's default.
  platform::HttpRequest request;
  request.url = requestURL(baseUrl(), "/stop");
  request.method = "POST";
  setCommonHeadersForRequest(request);
  return request;
}

// Only the completion ends the session, so airplaying() is not changed here while the receiver's
// answer is awaited.
void AirplaySession::stopRequest() {
  FERROX_CHECK_SEQUENCE(sequence_);
  http().sendAsynchronousRequest(makeStopRequest(), completionQueue(),
                                 whileCurrent([](AirplaySession& s, std::error_code, const platform::HttpResponseHead*,
                                                 const std::vector<uint8_t>*) {
                                   // Whatever the outcome, the session is over.
                                   s.stoppedWithError(nullptr);
                                   // Set before the socket is told to close, as at the other
                                   // places that close it, so whatever handles the disconnect
                                   // already finds the flag.
                                   s.closing_ = true;
                                   if (s.mainSocket()) s.mainSocket()->disconnectAfterReadingAndWriting();
                                 }));
}

void AirplaySession::stopReceiverAgain() {
  LogWarning("/play reply after the session was stopped: closing its connection and sending /stop again");
  closing_ = true;
  if (mainSocket()) mainSocket()->disconnect();
  // The session is over already: whatever the answer, nothing changes.
  sendStopAndForget();
}

// Changes no session state and captures only "then", so it suits a session that is already over or
// is ended by its caller right afterwards. "then" runs on an answer and on a failure alike.
void AirplaySession::sendStopAndForget(std::function<void()> then, std::chrono::milliseconds timeout) {
  FERROX_CHECK_SEQUENCE(sequence_);
  platform::HttpRequest request = makeStopRequest();
  request.timeout = timeout;
  http().sendAsynchronousRequest(
      std::move(request), completionQueue(),
      [then = std::move(then)](std::error_code, const platform::HttpResponseHead*, const std::vector<uint8_t>*) {
        // Callers may pass no "then", and calling an empty std::function would throw.
        if (then) then();
      });
}

// Tells whether there is something to stop. Loading and reconnecting count even when airplaying()
// is false, so a stop also reaches a receiver that has not started the video yet or whose
// connection is being restored.
bool AirplaySession::isLive() const {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (stopped_ || !deviceIP_) return false;
  return phase_ == Phase::loading || phase_ == Phase::playing || phase_ == Phase::reconnecting || airplaying();
}

// The common end of a session: the other paths differ in what they send, which reason they record
// and how they close the socket, none of which happens here. The error argument is ignored, so a
// caller that wants its text kept must store it itself. There is no guard against a second call.
void AirplaySession::stoppedWithError(const platform::Error*) {
  FERROX_CHECK_SEQUENCE(sequence_);
  stopped_ = true;
  setPaused(false);
  setAirplaying(false);
  // Either timer may not exist yet. Left running, they could go on polling or reconnecting for a
  // session that is over.
  if (infoTimer()) infoTimer()->invalidate();
  if (reconnectTimer_) reconnectTimer_->invalidate();
  setPlaybackPosition(0);
  phase_ = Phase::ended;
  // A general reason for a start still waiting. Callers with a more exact one, endWithError and
  // stop, call finishStart themselves before they get here.
  finishStart({PlayOutcome::Kind::replaced, "the session was stopped before the receiver answered"});
}

// Ends the session from this side and sends nothing to the receiver; the poll calls
// sendStopAndForget first for that. Once stopped_ is set a further call does nothing, so a later
// failure does not overwrite the recorded reason.
void AirplaySession::endWithError(const std::string& reason, PlayOutcome::Kind kind) {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (stopped_) return;
  LogWarning("AirPlay session on %@ ended: %@", deviceIP(), reason);
  endError_ = reason;
  finishStart({kind, reason});
  stoppedWithError(nullptr);
  closing_ = true;
  if (mainSocket()) mainSocket()->disconnect();
}

// Answers the waiting start and stops reconnecting, nothing more: stopped_, phase_ and the socket
// stay as they are, and no "/stop" is sent.
void AirplaySession::abandon() {
  FERROX_CHECK_SEQUENCE(sequence_);
  finishStart({PlayOutcome::Kind::replaced, "another Play took its place before the receiver answered"});
  if (reconnectTimer_) reconnectTimer_->invalidate();
}

void AirplaySession::announceChanges() {
  FERROX_CHECK_SEQUENCE(sequence_);
  client_.announceChanges();
}

// ---- the typed controls -------------------------------------------------

void AirplaySession::sendControl(const std::string& path, ControlCompletion done,
                                 std::function<void(AirplaySession&)> onSuccess) {
  // "done" is called without a check, so it must not be empty; "onSuccess" may be.
  platform::HttpRequest request;
  request.url = requestURL(baseUrl(), path);
  request.method = "POST";
  request.timeout = kControlLimit;
  setCommonHeadersForRequest(request);
  // The caller hears back whatever happens to the session meanwhile.
  http().sendAsynchronousRequest(
      std::move(request), completionQueue(),
      [weak = weak_from_this(), path, done = std::move(done), onSuccess = std::move(onSuccess)](
          std::error_code error, const platform::HttpResponseHead* response, const std::vector<uint8_t>*) {
        ControlOutcome outcome;
        // The status is looked at before the error: a 404 gives a refusal with "unreachable" left
        // as it was, even if an error came along. Only an error without such a status, a timeout
        // for example, marks the receiver unreachable.
        if (response && (response->status < 200 || response->status >= 300)) {
          outcome.error = "the receiver refused " + path + ": " + platform::httpStatusError(response->status).message();
        } else if (error) {
          outcome.error = "the receiver did not answer " + path + ": " + error.message();
          outcome.unreachable = true;
        }
        if (!outcome.error.empty()) LogWarning("%@", outcome.error);
        if (outcome.error.empty() && onSuccess) {
          // The weak pointer lets the session go away during the wait; the lock then keeps it
          // alive while its state changes.
          std::shared_ptr<AirplaySession> self = weak.lock();
          // A session that another has replaced is left untouched, though the caller still gets
          // the outcome below.
          if (self && self->isCurrent()) {
            onSuccess(*self);
            self->announceChanges();
          }
        }
        // Called last, so that on success the caller already sees the new state.
        done(outcome);
      });
}

void AirplaySession::pauseOrResume(bool pause, ControlCompletion done) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // The wanted value is captured rather than toggled, so a poll that changes paused() in the
  // meantime cannot turn the result round.
  sendControl(pause ? "/rate?value=0.00000" : "/rate?value=1.00000", std::move(done),
              [pause](AirplaySession& s) { s.setPaused(pause); });
}

void AirplaySession::seek(double seconds, ControlCompletion done) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // std::to_chars ignores the locale and writes the shortest text that reads back as the same
  // number: 83.25 becomes "/scrub?position=83.25". A decimal comma from the locale would spoil the
  // value.
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, seconds);
  const std::string value = ec == std::errc() ? std::string(text, end) : std::to_string(seconds);
  sendControl("/scrub?position=" + value, std::move(done),
              [seconds](AirplaySession& s) { s.setPlaybackPosition(seconds); });
}

// Unlike stopPlayback, it does not ask for airplaying(), so it also serves a session that is still
// loading.
void AirplaySession::stop(ControlCompletion done) {
  FERROX_CHECK_SEQUENCE(sequence_);
  Log("stop playback");
  // Done before the request goes out, so a waiting Play need not wait up to kStopLimit as well.
  finishStart({PlayOutcome::Kind::replaced, "stopped before the receiver answered"});
  platform::HttpRequest request = makeStopRequest();
  request.timeout = kStopLimit;
  http().sendAsynchronousRequest(
      std::move(request), completionQueue(),
      [weak = weak_from_this(), done = std::move(done)](std::error_code error, const platform::HttpResponseHead*,
                                                        const std::vector<uint8_t>*) {
        // The session is over whatever the receiver says.
        if (error) LogWarning("/stop failed: %@", error.message());
        std::shared_ptr<AirplaySession> self = weak.lock();
        // If another session has taken over during the wait, its state and socket are not touched.
        if (self && self->isCurrent()) {
          self->stoppedWithError(nullptr);
          self->closing_ = true;
          if (self->mainSocket()) self->mainSocket()->disconnectAfterReadingAndWriting();
          self->announceChanges();
        }
        // An empty outcome means success: a failed "/stop" is logged but not passed on to the
        // caller.
        done({});
      });
}

// 1 asks for the access log, any other number for the error log. The reply is only logged and
// changes no state.
void AirplaySession::getPropertyRequest(unsigned long which) {
  FERROX_CHECK_SEQUENCE(sequence_);
  const std::string property = which == 1 ? "playbackAccessLog" : "playbackErrorLog";
  platform::HttpRequest request;
  request.url = requestURL(baseUrl(), "/getProperty?" + property);
  setCommonHeadersForRequest(request);
  request.setValue("Content-Type", "application/x-apple-binary-plist");
  http().sendAsynchronousRequest(
      std::move(request), completionQueue(),
      whileCurrent([property](AirplaySession& s, std::error_code, const platform::HttpResponseHead*,
                              const std::vector<uint8_t>* body) {
        // Stays empty without a body or when the body does not parse, and is logged even then.
        std::optional<platform::PlistValue> value;
        if (body) value = platform::parsePlist(body->data(), body->size());
        // The log line is queued as an operation of its own, and whileCurrent is applied again
        // because the session may change before it runs.
        s.completionQueue().addOperationWithBlock(
            s.whileCurrent([property, value = std::move(value)](AirplaySession&) { Log("%@: %@", property, value); }));
      }));
}

// ---- the client's typed operations ------------------------------------------

namespace {
// Stricter than isLive: while reconnecting, pause, resume and seek report kNothingPlays, but stop
// still goes through.
bool plays(const AirplaySession& s) { return s.phase() == AirplaySession::Phase::playing; }
}  // namespace

// "done" may run before this returns, when nothing plays or the video is paused already. The
// second case is a success and sends no request.
void AirplayClient::pause(ControlCompletion done) {
  FERROX_CHECK_SEQUENCE(sequence_);
  AirplaySession& s = session();
  if (!plays(s)) return done({kNothingPlays});
  if (s.paused()) return done({});
  s.pauseOrResume(true, std::move(done));
}

void AirplayClient::resume(ControlCompletion done) {
  FERROX_CHECK_SEQUENCE(sequence_);
  AirplaySession& s = session();
  if (!plays(s)) return done({kNothingPlays});
  if (!s.paused()) return done({});
  s.pauseOrResume(false, std::move(done));
}

void AirplayClient::seek(double seconds, ControlCompletion done) {
  FERROX_CHECK_SEQUENCE(sequence_);
  AirplaySession& s = session();
  if (!plays(s)) return done({kNothingPlays});
  s.seek(seconds, std::move(done));
}

void AirplayClient::stop(ControlCompletion done) {
  FERROX_CHECK_SEQUENCE(sequence_);
  AirplaySession& s = session();
  if (!s.isLive()) return done({kNothingPlays});
  s.stop(std::move(done));
}

// Calls "done" once, at once if there is nothing to stop, otherwise on the first of the answer and
// the timer.
void AirplayClient::stopBeforeExit(std::function<void()> done) {
  FERROX_CHECK_SEQUENCE(sequence_);
  AirplaySession& s = session();
  if (!s.isLive()) return done();
  Log("stopping the receiver %@ before leaving", s.deviceIP());
  // Whichever comes first, the answer or the limit, ends the wait.
  auto once = std::make_shared<std::function<void()>>(std::move(done));
  // Both copies of this lambda share one function through the pointer, so whichever runs first
  // uses it up for the other.
  auto finish = [once] {
    if (!*once) return;
    // Moved out and cleared before the call: if "done" leads back here, the check above finds
    // nothing left to run. The explicit null is needed because a moved-from std::function need not
    // be empty.
    std::function<void()> fn = std::move(*once);
    *once = nullptr;
    fn();
  };
  s.sendStopAndForget(finish, std::chrono::duration_cast<std::chrono::milliseconds>(kExitStopLimit));
  // The same limit is given to the request, but this timer ends the wait even if the completion is
  // late. It does not repeat.
  exitTimer_ = platform::Timer::scheduled(context_.loop, kExitStopLimit, false, finish);
}

}  // namespace airplay
