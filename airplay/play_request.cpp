// Starting a session: the "/play" request written on a connection of its
// own, the handlers of that connection's events, and the pieces every
// later request of the session shares.
#include "airplay/airplay_client.h"
#include "airplay/airplay_session.h"
#include "airplay/session_state.h"
#include "platform/async_socket.h"
#include "platform/http_message.h"
#include "platform/log.h"
#include "platform/plist_codec.h"
#include "platform/timer.h"
#include "platform/url.h"
#include "platform/utf8.h"
#include "platform/uuid.h"

#include <algorithm>
#include <string_view>

namespace airplay {

using platform::Log;
using platform::LogWarning;
using platform::LogError;

void AirplayClient::startAirplayFromDictionary(const platform::PlistDict* payload) {
  const std::string* videoURL = platform::stringForKey(payload, "videoURL");
  if (!videoURL) {
    // Without the video there is no request to send; the running session,
    // if any, goes on.
    LogWarning("startAirplay without a \"videoURL\" string, ignored");
    return;
  }
  // Nor without a receiver that the requests can reach: the running
  // session keeps its address, so it can still be stopped.
  const std::string* deviceIP = platform::stringForKey(payload, "deviceIP");
  if (!deviceIP) {
    LogWarning("startAirplay without a \"deviceIP\" string, ignored");
    return;
  }
  if (std::string reason; !isUsableReceiverAddress(*deviceIP, &reason)) {
    LogWarning("startAirplay with the device address %@, ignored: %@", *deviceIP, reason);
    return;
  }
  // A start changes neither flag nor the position: the new session takes
  // them as they stand.
  auto next = std::make_shared<AirplaySession>(*this);
  next->setAirplaying(current_->airplaying());
  next->setPaused(current_->paused());
  next->setPlaybackPosition(current_->playbackPosition());
  next->setSessionID(platform::makeUUIDString());
  next->setDeviceIP(*deviceIP);
  auto url = platform::Url::parse("http://" + *deviceIP);
  next->setBaseUrl(url ? std::make_shared<const platform::Url>(std::move(*url)) : nullptr);
  // The session it replaces ends here: nothing of it runs any more.
  current_ = std::move(next);
  current_->playRequest(videoURL);
}

void AirplaySession::playRequest(const std::string* videoURL) {
  Log("/play");
  if (!videoURL) return;

  platform::PlistDict info;
  info.set("Content-Location", *videoURL);
  info.set("Start-Position", platform::PlistValue::float32(0.0f));
  std::string plistError;
  auto body = platform::writePlistBinary(platform::PlistValue(std::move(info)), &plistError);
  if (!body) {
    LogError("Error creating /play info plist: %@", plistError);
    return;
  }
  const std::string contentLength = std::to_string(body->size());

  if (!baseUrl()) {
    // "http://" and the address do not form a URL: no request of the
    // session could reach the receiver.
    LogError("Error creating /play request: the device address %@ does not form a URL", deviceIP());
    return;
  }
  const platform::Url url = baseUrl()->appendingPathComponent("play");

  auto message = platform::HttpMessage::request("POST", url, "HTTP/1.1");
  message.setHeaderFieldValue("User-Agent", kUserAgent);
  message.setHeaderFieldValue("Content-Length", contentLength);
  message.setHeaderFieldValue("Content-Type", "application/x-apple-binary-plist");
  message.setHeaderFieldValue("X-Apple-Session-ID", sessionID().value_or(""));
  // HTTP/1.1 asks for it, and strict receivers refuse a request without it.
  message.setHeaderFieldValue("Host", url.portText.empty() ? url.host : url.host + ":" + url.portText);

  std::vector<uint8_t> bytes = message.serializedMessage();
  bytes.insert(bytes.end(), body->begin(), body->end());
  setData(std::move(bytes));

  // Replacing the socket closes the previous connection.
  platform::AsyncSocketEvents events;
  events.onConnect =
      whileCurrent([](AirplaySession& s, const std::string& host, uint16_t port) { s.connectionOpened(host, port); });
  events.onPartialWrite =
      whileCurrent([](AirplaySession& s, size_t length, long tag) { s.dataPartlyWritten(length, tag); });
  events.onWrite = whileCurrent([](AirplaySession& s, long tag) { s.dataWritten(tag); });
  events.onRead =
      whileCurrent([](AirplaySession& s, const std::vector<uint8_t>& data, long tag) { s.dataRead(data, tag); });
  setMainSocket(std::make_shared<platform::AsyncSocket>(std::move(events)));

  const ReceiverAddress address = receiverAddressFromDeviceIP(deviceIP().value_or(""));
  std::string connectError;
  if (!mainSocket()->connectToHost(address.host, address.port, &connectError))
    LogError("connection error: %@", connectError);

  if (mainSocket()) {
    mainSocket()->writeData(data(), 1.0, kPlayTag);
    static constexpr std::string_view kHeaderEnd = "\r\n\r\n";
    mainSocket()->readDataToData(std::vector<uint8_t>(kHeaderEnd.begin(), kHeaderEnd.end()), 15.0, kPlayTag);
  } else {
    LogError("Error connecting socket for /play: %@", nullptr);
  }
}

void AirplaySession::setCommonHeadersForRequest(platform::HttpRequest& request) const {
  request.addValue("User-Agent", kUserAgent);
  if (sessionID()) request.addValue("X-Apple-Session-ID", *sessionID());
}

void AirplaySession::writeOK() {
  if (!mainSocket()) return;
  mainSocket()->writeData({'o', 'k'}, 10.0, kOKTag);
}

void AirplaySession::connectionOpened(const std::string&, uint16_t) { Log("socket connected to the receiver"); }

void AirplaySession::dataPartlyWritten(size_t, long) { Log("socket wrote part of the data"); }

void AirplaySession::dataWritten(long tag) {
  // A stop that came while the request was on its way has ended the
  // session; its write completing does not start it again.
  if (tag == kPlayTag && !stopped()) setAirplaying(true);
}

void AirplaySession::dataRead(const std::vector<uint8_t>& bytes, long tag) {
  const std::string text = platform::decodeUTF8Lossy(bytes.data(), bytes.size());
  Log("socket read data:\r\n%@", text);
  if (tag != kPlayTag) return;
  if (stopped()) {
    stopReceiverAgain();
  } else if (text.find("HTTP/1.1 200 OK") != std::string::npos) {
    setAirplaying(true);
    setPaused(false);
    playingSince_ = std::chrono::steady_clock::now();
    // A timer this session already holds is replaced, not left firing.
    if (infoTimer()) infoTimer()->invalidate();
    setInfoTimer(
        platform::Timer::scheduled(pollInterval(), true, whileCurrent([](AirplaySession& s) { s.infoRequest(); })));
  }
  Log("read data for /play reply");
}

}  // namespace airplay
