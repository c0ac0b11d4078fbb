// Pause, resume and stop of the video on the receiver, the end of a
// session, and the receiver's diagnostic logs.
#include "airplay/airplay_client.h"
#include "airplay/airplay_session.h"
#include "airplay/session_state.h"
#include "platform/async_socket.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/plist_codec.h"
#include "platform/timer.h"

namespace airplay {

using platform::Log;
using platform::LogWarning;

void AirplaySession::togglePaused() {
  if (!airplaying()) return;
  setPaused(!paused());
  changePlaybackStatus();
}

void AirplaySession::changePlaybackStatus() {
  platform::HttpRequest request;
  request.url = requestURL(baseUrl(), paused() ? "/rate?value=0.00000" : "/rate?value=1.00000");
  request.method = "POST";
  setCommonHeadersForRequest(request);
  platform::HttpClient::sendAsynchronousRequest(
      std::move(request), *client_.operationQueue(),
      [](std::error_code, const platform::HttpResponseHead*, const std::vector<uint8_t>*) {});
}

void AirplaySession::stopPlayback() {
  Log("stop playback");
  if (airplaying()) stopRequest();
}

// "/stop" is a POST with an empty body: receivers that check the method
// ignore any other.
platform::HttpRequest AirplaySession::makeStopRequest() const {
  platform::HttpRequest request;
  request.url = requestURL(baseUrl(), "/stop");
  request.method = "POST";
  setCommonHeadersForRequest(request);
  return request;
}

void AirplaySession::stopRequest() {
  platform::HttpClient::sendAsynchronousRequest(
      makeStopRequest(), *client_.operationQueue(),
      whileCurrent(
          [](AirplaySession& s, std::error_code, const platform::HttpResponseHead*, const std::vector<uint8_t>*) {
            // Whatever the outcome, the session is over.
            s.stoppedWithError(nullptr);
            if (s.mainSocket()) s.mainSocket()->disconnectAfterReadingAndWriting();
          }));
}

void AirplaySession::stopReceiverAgain() {
  LogWarning("/play reply after the session was stopped: closing its connection and sending /stop again");
  if (mainSocket()) mainSocket()->disconnect();
  // The session is over already: whatever the answer, nothing changes.
  platform::HttpClient::sendAsynchronousRequest(
      makeStopRequest(), *client_.operationQueue(),
      [](std::error_code, const platform::HttpResponseHead*, const std::vector<uint8_t>*) {});
}

void AirplaySession::stoppedWithError(const platform::Error*) {
  stopped_ = true;
  setPaused(false);
  setAirplaying(false);
  if (infoTimer()) infoTimer()->invalidate();
  setPlaybackPosition(0);
}

void AirplaySession::getPropertyRequest(unsigned long which) {
  const std::string property = which == 1 ? "playbackAccessLog" : "playbackErrorLog";
  platform::HttpRequest request;
  request.url = requestURL(baseUrl(), "/getProperty?" + property);
  setCommonHeadersForRequest(request);
  request.setValue("Content-Type", "application/x-apple-binary-plist");
  platform::HttpClient::sendAsynchronousRequest(
      std::move(request), *client_.operationQueue(),
      whileCurrent([property](AirplaySession& s, std::error_code, const platform::HttpResponseHead*,
                              const std::vector<uint8_t>* body) {
        std::optional<platform::PlistValue> value;
        if (body) value = platform::parsePlist(body->data(), body->size());
        platform::OperationQueue::mainQueue().addOperationWithBlock(
            s.whileCurrent([property, value = std::move(value)](AirplaySession&) { Log("%@: %@", property, value); }));
      }));
}

}  // namespace airplay
