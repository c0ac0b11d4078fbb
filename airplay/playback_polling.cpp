// The poll of a playing session: each tick of the poll timer writes "ok" on
// the receiver connection and asks the receiver, by turns, for
// "/playback-info" (a property list) and "/scrub" (text).
#include "airplay/airplay_client.h"
#include "airplay/airplay_session.h"
#include "airplay/poll_replies.h"
#include "airplay/session_state.h"
#include "platform/host_interfaces.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/utf8.h"

namespace airplay {

using platform::Log;
using platform::LogError;

namespace {

void onScrubReply(AirplaySession& session, const std::vector<uint8_t>* body) {
  if (auto position = readScrubReply(body)) session.setPlaybackPosition(*position);
}

// A "readyToPlay" false means "still loading" until the session has once
// seen it true, for as long as loading may take; after that it means the
// receiver is not ready.
bool isStillLoading(const AirplaySession& session) {
  if (session.sawReadyToPlay() || !session.playingSince()) return false;
  return std::chrono::steady_clock::now() - *session.playingSince() <= loadingLimit();
}

void onPlaybackInfoReply(AirplaySession& session, const std::vector<uint8_t>* body) {
  if (!session.airplaying()) return;
  const PlaybackInfoReply reply = readPlaybackInfoReply(body);

  // Nothing to report: playback has ended.  The reply is still looked at.
  if (!reply.info || reply.info->empty()) session.stopPlayback();

  if (reply.readyToPlay == true) session.setSawReadyToPlay(true);
  if (reply.readyToPlay == false) {
    // Loading, not refusing: the poll goes on, and nothing changes.
    if (isStillLoading(session)) return;
    const platform::Error error{platform::host::mainBundleIdentifier(), 100,
                                "Target AirPlay server not ready.  Check if it is on and idle."};
    LogError("Error: %@", error);
    session.stoppedWithError(&error);
    return;
  }
  if (reply.position) {
    session.setPlaybackPosition(*reply.position);
    session.setPaused(reply.rate < 0.5);
    return;
  }
  if (reply.info)
    session.getPropertyRequest(2);
  else
    LogError("Error parsing /playback-info response: %@", reply.parseError);
}

}  // namespace

void AirplaySession::infoRequest() {
  writeOK();
  if (!airplaying()) return;

  platform::HttpRequest request;
  if (client_.prevInfoRequest() == "/playback-info") {
    client_.setPrevInfoRequest("/scrub");
    request.url = requestURL(baseUrl(), "/scrub");
    setCommonHeadersForRequest(request);
    platform::HttpClient::sendAsynchronousRequest(
        std::move(request), *client_.operationQueue(),
        whileCurrent([](AirplaySession& s, std::error_code, const platform::HttpResponseHead*,
                        const std::vector<uint8_t>* body) { onScrubReply(s, body); }));
  } else {
    client_.setPrevInfoRequest("/playback-info");
    request.url = requestURL(baseUrl(), "/playback-info");
    setCommonHeadersForRequest(request);
    platform::HttpClient::sendAsynchronousRequest(
        std::move(request), *client_.operationQueue(),
        whileCurrent([](AirplaySession& s, std::error_code, const platform::HttpResponseHead*,
                        const std::vector<uint8_t>* body) { onPlaybackInfoReply(s, body); }));
  }
}

std::optional<platform::PlistValue> AirplaySession::synchronousPlaybackInfo() {
  platform::HttpRequest request;
  request.url = requestURL(baseUrl(), "/playback-info");
  request.addValue("User-Agent", kUserAgent);
  const platform::HttpClient::Result result = platform::HttpClient::sendSynchronousRequest(request);
  std::optional<std::string> text;
  if (result.body) text = platform::decodeUTF8Lossy(result.body->data(), result.body->size());
  Log("return details: %@", text);
  if (!text) return std::nullopt;
  return dictionaryValue(*text);
}

}  // namespace airplay
