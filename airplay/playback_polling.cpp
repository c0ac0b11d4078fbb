// The poll of a playing session: each tick of the poll timer writes "ok" on
// the receiver connection and asks the receiver, by turns, for
// "/playback-info" (a property list) and "/scrub" (text).
#include "airplay/airplay_client.h"
#include "airplay/airplay_session.h"
#include "airplay/session_state.h"
#include "platform/host_interfaces.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/plist_codec.h"
#include "platform/utf8.h"

namespace airplay {

using platform::Log;

namespace {

constexpr std::string_view kScrubMarker = "position: ";

// A number under key; a value of another type reads as absent.
std::optional<double> numberForKey(const platform::PlistDict* dict, std::string_view key) {
  const platform::PlistValue* value = platform::valueForKey(dict, key);
  if (!value) return std::nullopt;
  if (const auto* real = value->asReal()) return real->value;
  if (const auto* integer = value->asInteger())
    return integer->isUnsigned ? static_cast<double>(integer->unsignedValue()) : static_cast<double>(integer->value);
  return std::nullopt;
}

const bool* booleanForKey(const platform::PlistDict* dict, std::string_view key) {
  const platform::PlistValue* value = platform::valueForKey(dict, key);
  return value ? value->asBoolean() : nullptr;
}

void onScrubReply(AirplaySession& session, const std::vector<uint8_t>* body) {
  if (!body) return;
  const std::string text = platform::decodeUTF8Lossy(body->data(), body->size());
  const size_t marker = text.find(kScrubMarker);
  if (marker == std::string::npos) return;
  session.setPlaybackPosition(leadingDouble(std::string_view(text).substr(marker + kScrubMarker.size())));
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

  std::optional<platform::PlistDict> info;
  std::string parseError = "there is no response body";
  if (body) {
    parseError.clear();
    auto value = platform::parsePlist(body->data(), body->size(), &parseError);
    if (value && value->asDict())
      info = std::move(*value->asDict());
    else if (value)
      parseError = "the property list is not a dictionary";
  }
  const platform::PlistDict* dict = info ? &*info : nullptr;

  // Nothing to report: playback has ended.  The reply is still looked at.
  if (!dict || dict->empty()) session.stopPlayback();

  const bool* ready = booleanForKey(dict, "readyToPlay");
  if (ready && *ready) session.setSawReadyToPlay(true);
  if (ready && !*ready && isStillLoading(session)) {
    // Loading, not refusing: the poll goes on, and nothing changes.
    return;
  }
  if (ready && !*ready) {
    const platform::Error error{platform::host::mainBundleIdentifier(), 100,
                                "Target AirPlay server not ready.  Check if it is on and idle."};
    Log("Error: %@", error);
    session.stoppedWithError(&error);
    return;
  }
  if (auto position = numberForKey(dict, "position")) {
    session.setPlaybackPosition(*position);
    const double rate = numberForKey(dict, "rate").value_or(0.0);
    session.setPaused(rate < 0.5);
    return;
  }
  if (dict)
    session.getPropertyRequest(2);
  else
    Log("Error parsing /playback-info response: %@", parseError);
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
