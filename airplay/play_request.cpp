// Starting a session: the "/play" request written on a connection of its
// own, the handlers of that connection's events, a dropped connection made
// again, and the pieces every later request of the session shares.
#include "airplay/airplay_client.h"
#include "airplay/airplay_session.h"
#include "airplay/name_lookup.h"
#include "airplay/session_state.h"
#include "platform/core/log.h"
#include "platform/core/timer.h"
#include "platform/core/utf8.h"
#include "platform/core/uuid.h"
#include "platform/net/async_socket.h"
#include "platform/net/http_message.h"
#include "platform/net/http_status.h"
#include "platform/net/url.h"
#include "platform/plist/plist_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace airplay {

using platform::Log;
using platform::LogError;
using platform::LogWarning;

namespace {

// The status of an HTTP status line at the start of text ("HTTP/1.1 404
// Not Found"), or 0 when text does not start with one.
long statusOfReply(std::string_view text) {
  if (text.substr(0, 5) != "HTTP/") return 0;
  const size_t space = text.find(' ');
  if (space == std::string_view::npos || space + 4 > text.size()) return 0;
  long status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    status = status * 10 + (text[i] - '0');
  }
  return status;
}

// "10", "0.3": a duration in seconds as the messages write it.
std::string secondsText(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(d).count());
  return text;
}

// How soon after an "ok" a closed connection counts as the receiver's
// answer to it.
constexpr std::chrono::milliseconds kStrictCloseWindow{500};

}  // namespace

void AirplayClient::beginSession(const std::string& deviceIP, bool keepFlags) {
  auto next = std::make_shared<AirplaySession>(*this);
  if (keepFlags) {
    // A start by command changes neither flag nor the position: the new
    // session takes them as they stand.
    next->setAirplaying(current_->airplaying());
    next->setPaused(current_->paused());
    next->setPlaybackPosition(current_->playbackPosition());
  }
  next->setSessionID(platform::makeUUIDString());
  next->setDeviceIP(deviceIP);
  auto url = receiverBaseURL(deviceIP);
  next->setBaseUrl(url ? std::make_shared<const platform::Url>(std::move(*url)) : nullptr);
  std::shared_ptr<AirplaySession> previous = std::move(current_);
  // The session it replaces ends here: nothing of it runs any more.  A
  // receiver it leaves behind is told to stop, on a connection of its own;
  // the same receiver takes the new video in place of the old one.
  current_ = std::move(next);
  if (previous->isLive() && previous->deviceIP() != current_->deviceIP()) previous->sendStopAndForget();
  previous->abandon();
}

void AirplayClient::startAirplayFromDictionary(const platform::PlistDict* payload) {
  FERROX_CHECK_SEQUENCE(sequence_);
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
  beginSession(*deviceIP, true);
  current_->playRequest(videoURL);
  announceChanges();
}

void AirplayClient::play(const std::string& receiver, const std::string& url, double startSeconds,
                         PlayCompletion done) {
  FERROX_CHECK_SEQUENCE(sequence_);
  auto refuse = [&](const std::string& reason) {
    LogWarning("Play refused: %@", reason);
    done({PlayOutcome::Kind::invalidArgument, reason});
  };
  if (std::string reason; !isUsableReceiverAddress(receiver, &reason))
    return refuse("the receiver address '" + receiver + "' cannot be used: " + reason);
  auto parsed = platform::Url::parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
    return refuse("'" + url + "' is not an http or https URL");
  if (!std::isfinite(startSeconds) || startSeconds < 0)
    return refuse("the start position must be a number of seconds from 0 on");
  beginSession(receiver, false);
  current_->setStartSeconds(startSeconds);
  current_->setPlayCompletion(std::move(done));
  current_->playRequest(&url);
  announceChanges();
}

void AirplaySession::playRequest(const std::string* videoURL) {
  FERROX_CHECK_SEQUENCE(sequence_);
  Log("/play");
  if (!videoURL) return;
  videoURL_ = *videoURL;

  // A re-play after a dropped connection goes on where the video was.
  double startPosition = 0;
  if (reconnects_ > 0 && duration_ > 0) startPosition = std::clamp(playbackPosition() / duration_, 0.0, 1.0);
  platform::PlistDict info;
  info.set("Content-Location", *videoURL);
  info.set("Start-Position", platform::PlistValue::float32(static_cast<float>(startPosition)));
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
  // A zone means something only to this machine: the Host has none.
  std::string host = url.host;
  if (auto zoned = zonedAddress(deviceIP().value_or(""))) host = "[" + zoned->address + "]";
  message.setHeaderFieldValue("Host", url.portText.empty() ? host : host + ":" + url.portText);

  std::vector<uint8_t> bytes = message.serializedMessage();
  bytes.insert(bytes.end(), body->begin(), body->end());
  setData(std::move(bytes));

  phase_ = reconnects_ > 0 ? Phase::reconnecting : Phase::loading;
  closing_ = false;
  lastOkWritten_.reset();

  // Replacing the socket closes the previous connection.
  platform::AsyncSocketEvents events;
  events.onConnect =
      whileCurrent([](AirplaySession& s, const std::string& host, uint16_t port) { s.connectionOpened(host, port); });
  events.onPartialWrite =
      whileCurrent([](AirplaySession& s, size_t length, long tag) { s.dataPartlyWritten(length, tag); });
  events.onWrite = whileCurrent([](AirplaySession& s, long tag) { s.dataWritten(tag); });
  events.onRead =
      whileCurrent([](AirplaySession& s, const std::vector<uint8_t>& data, long tag) { s.dataRead(data, tag); });
  events.onDisconnect = whileCurrent([](AirplaySession& s, const std::string& reason) { s.connectionClosed(reason); });
  setMainSocket(std::make_shared<platform::AsyncSocket>(std::move(events), client_.context().loop.get_executor()));

  if (playCompletion_ && !playDeadline_) {
    const auto limit = client_.timings().playAnswerLimit;
    playDeadline_ =
        platform::Timer::scheduled(client_.context().loop, limit, false, whileCurrent([limit](AirplaySession& s) {
                                     if (s.phase() == Phase::loading)
                                       s.endWithError("the receiver " + s.deviceIP().value_or("") +
                                                      " did not answer within " + secondsText(limit) + " s");
                                   }));
  }

  const ReceiverAddress address = receiverAddressFromDeviceIP(deviceIP().value_or(""));
  if (address.host.empty() || isNumericHost(address.host)) return connectAndWrite(address.host, address.port);
  // A name is looked up on a thread of its own; the answer counts only for
  // this connection.
  std::weak_ptr<platform::AsyncSocket> socket = mainSocket();
  lookUpHost(client_.context().loop, address.host,
             whileCurrent([socket, name = address.host, port = address.port](
                              AirplaySession& s, const std::string& found, const std::string& error) {
               if (socket.lock() != s.mainSocket() || !s.mainSocket()) return;
               if (found.empty()) {
                 LogError("connection error: %@ does not resolve: %@", name, error);
                 return s.connectionClosed("the name " + name + " does not resolve: " + error);
               }
               s.connectAndWrite(found, port);
             }));
}

void AirplaySession::connectAndWrite(const std::string& host, uint16_t port) {
  // Both callers hand over a live socket: playRequest has just made it,
  // and a lookup's answer comes only for the socket that is still the
  // session's.  The socket reports nothing from inside its calls, so none
  // of its handlers replaces it before the writes are queued.
  std::string connectError;
  if (!mainSocket()->connectToHost(host, port, &connectError)) LogError("connection error: %@", connectError);

  mainSocket()->writeData(data(), 1.0, kPlayTag);
  static constexpr std::string_view kHeaderEnd = "\r\n\r\n";
  mainSocket()->readDataToData(std::vector<uint8_t>(kHeaderEnd.begin(), kHeaderEnd.end()), 15.0, kPlayTag);
}

void AirplaySession::setCommonHeadersForRequest(platform::HttpRequest& request) const {
  FERROX_CHECK_SEQUENCE(sequence_);
  request.addValue("User-Agent", kUserAgent);
  if (sessionID()) request.addValue("X-Apple-Session-ID", *sessionID());
}

void AirplaySession::writeOK() {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (!mainSocket()) return;
  // A receiver that closes the connection at them gets none.
  if (deviceIP() && client_.takesNoKeepAlive(*deviceIP())) return;
  mainSocket()->writeData({'o', 'k'}, 10.0, kOKTag);
}

void AirplaySession::connectionOpened(const std::string&, uint16_t) {
  FERROX_CHECK_SEQUENCE(sequence_);
  Log("socket connected to the receiver");
}

void AirplaySession::dataPartlyWritten(size_t, long) {
  FERROX_CHECK_SEQUENCE(sequence_);
  Log("socket wrote part of the data");
}

void AirplaySession::dataWritten(long tag) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // A stop that came while the request was on its way has ended the
  // session; its write completing does not start it again.
  if (tag == kPlayTag && !stopped()) setAirplaying(true);
  if (tag == kOKTag) lastOkWritten_ = now();
}

void AirplaySession::dataRead(const std::vector<uint8_t>& bytes, long tag) {
  FERROX_CHECK_SEQUENCE(sequence_);
  const std::string text = platform::decodeUTF8Lossy(bytes.data(), bytes.size());
  Log("socket read data:\r\n%@", text);
  if (tag != kPlayTag) return;
  if (stopped()) {
    stopReceiverAgain();
    Log("read data for /play reply");
    return;
  }
  const long status = statusOfReply(text);
  const bool typed = static_cast<bool>(playCompletion_) || playAnsweredAt_.has_value();
  if (text.find("HTTP/1.1 200 OK") != std::string::npos || (typed && status == 200)) {
    setAirplaying(true);
    setPaused(false);
    playingSince_ = now();
    // A timer this session already holds is replaced, not left firing.
    if (infoTimer()) infoTimer()->invalidate();
    setInfoTimer(platform::Timer::scheduled(client_.context().loop, client_.timings().pollInterval, true,
                                            whileCurrent([](AirplaySession& s) { s.infoRequest(); })));
  }
  if (status == 200) {
    if (phase_ == Phase::reconnecting) Log("the receiver %@ plays again", deviceIP());
    phase_ = Phase::playing;
    playAnsweredAt_ = now();
    finishStart({PlayOutcome::Kind::played, {}});
  } else {
    const std::string reason = status ? platform::httpStatusError(status).message() : "its answer is not HTTP";
    if (typed || phase_ == Phase::reconnecting) {
      endWithError("the receiver refused /play: " + reason, PlayOutcome::Kind::refused);
    } else {
      // A start by command keeps the flags as the request left them; what
      // the typed interface shows is the truth.
      LogWarning("the receiver refused /play: %@", reason);
      phase_ = Phase::ended;
      endError_ = "the receiver refused /play: " + reason;
    }
  }
  Log("read data for /play reply");
}

void AirplaySession::connectionClosed(const std::string& reason) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // Closed by this side, or after the session was over: nothing to do.
  if (reason.empty() || closing_ || stopped()) return;
  const std::string receiver = deviceIP().value_or("");
  LogWarning("connection to the receiver %@ closed: %@", receiver, reason);
  switch (phase_) {
    case Phase::loading:
      endWithError("cannot reach the receiver " + receiver + ": " + reason);
      return;
    case Phase::reconnecting:
      reconnectOrEnd();
      return;
    case Phase::playing: {
      if (lastOkWritten_ && now() - *lastOkWritten_ <= kStrictCloseWindow && !client_.takesNoKeepAlive(receiver)) {
        client_.rememberTakesNoKeepAlive(receiver);
        LogWarning("the receiver %@ closes its connection at the keep-alive bytes: it gets none from now on", receiver);
      }
      // At the end of the video the receiver may close first: that is the
      // natural end, not a loss.
      const double slack = std::min(2 * std::chrono::duration<double>(client_.timings().pollInterval).count(), 10.0);
      if (duration_ > 0 && playbackPosition() + slack >= duration_) {
        Log("the receiver %@ closed its connection at the end of the video", receiver);
        stoppedWithError(nullptr);
        return;
      }
      reconnectOrEnd();
      return;
    }
    default:
      return;
  }
}

void AirplaySession::reconnectOrEnd() {
  if (reconnects_ >= kReconnectAttempts) {
    endWithError("receiver connection lost");
    return;
  }
  const auto pause = client_.timings().reconnectPause * (1 << reconnects_);
  ++reconnects_;
  phase_ = Phase::reconnecting;
  // The poll waits for the new connection: a request of it now would only
  // find the receiver gone.
  if (infoTimer()) infoTimer()->invalidate();
  Log("connecting to the receiver %@ again in %@ ms (attempt %d of %d)", deviceIP(),
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()), reconnects_,
      kReconnectAttempts);
  reconnectTimer_ =
      platform::Timer::scheduled(client_.context().loop, pause, false, whileCurrent([](AirplaySession& s) {
                                   const std::string url = s.videoURL();
                                   s.playRequest(&url);
                                 }));
}

void AirplaySession::finishStart(PlayOutcome outcome) {
  if (playDeadline_) playDeadline_->invalidate();
  if (!playCompletion_) return;
  PlayCompletion done = std::move(playCompletion_);
  playCompletion_ = nullptr;
  done(outcome);
}

}  // namespace airplay
