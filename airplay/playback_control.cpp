// Pause, resume and stop of the video on the receiver, the end of a
// session, and the receiver's diagnostic logs.
#include "airplay/session_state.h"
#include "host/vx_browser_helper.h"
#include "platform/async_socket.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/plist_codec.h"
#include "platform/timer.h"

using platform::Log;

void VxBrowserHelper::togglePaused() {
  if (!airplaying()) return;
  setPaused(!paused());
  changePlaybackStatus();
}

void VxBrowserHelper::changePlaybackStatus() {
  platform::HttpRequest request;
  request.url = airplay::requestURL(baseUrl(), paused() ? "/rate?value=0.00000" : "/rate?value=1.00000");
  request.method = "POST";
  setCommonHeadersForRequest(request);
  platform::HttpClient::sendAsynchronousRequest(
      std::move(request), *operationQueue(),
      [](const platform::HttpResponseHead*, const std::vector<uint8_t>*, const platform::Error*) {});
}

void VxBrowserHelper::stopPlayback() {
  Log("stop playback");
  if (airplaying()) stopRequest();
}

void VxBrowserHelper::stopRequest() {
  platform::HttpRequest request;
  request.url = airplay::requestURL(baseUrl(), "/stop");
  setCommonHeadersForRequest(request);
  platform::HttpClient::sendAsynchronousRequest(
      std::move(request), *operationQueue(),
      [this](const platform::HttpResponseHead*, const std::vector<uint8_t>*, const platform::Error*) {
        // Whatever the outcome, the session is over.
        stoppedWithError(nullptr);
        if (mainSocket()) mainSocket()->disconnectAfterReadingAndWriting();
      });
}

void VxBrowserHelper::stoppedWithError(const platform::Error*) {
  setPaused(false);
  setAirplaying(false);
  if (infoTimer()) infoTimer()->invalidate();
  setPlaybackPosition(0);
}

void VxBrowserHelper::getPropertyRequest(unsigned long which) {
  const std::string property = which == 1 ? "playbackAccessLog" : "playbackErrorLog";
  platform::HttpRequest request;
  request.url = airplay::requestURL(baseUrl(), "/getProperty?" + property);
  setCommonHeadersForRequest(request);
  request.setValue("Content-Type", "application/x-apple-binary-plist");
  platform::HttpClient::sendAsynchronousRequest(
      std::move(request), *operationQueue(),
      [property](const platform::HttpResponseHead*, const std::vector<uint8_t>* body, const platform::Error*) {
        std::optional<platform::PlistValue> value;
        if (body) value = platform::parsePlist(body->data(), body->size());
        platform::OperationQueue::mainQueue().addOperationWithBlock(
            [property, value = std::move(value)] { Log("%@: %@", property, value); });
      });
}
