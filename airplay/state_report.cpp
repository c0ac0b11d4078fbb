// The answer to "airplayState": whether a video plays on a receiver.
#include "airplay/airplay_client.h"
#include "platform/net/async_socket.h"
#include "protocol/airplay_interface.h"
#include "protocol/bus_names.h"

namespace airplay {

std::optional<platform::PlistDict> AirplayClient::airplayState() const {
  FERROX_CHECK_SEQUENCE(sequence_);
  const AirplaySession& s = session();
  uint64_t state = 0;  // no live connection
  if (s.mainSocket() && !s.mainSocket()->isDisconnected() && s.airplaying()) state = s.paused() ? 2 : 1;
  // A live connection without a session (being opened, or left open by a
  // receiver that was not ready) plays nothing: 0 as well.
  return platform::PlistDict{{"playbackState", platform::PlistValue(state)}};
}

}  // namespace airplay

namespace airplay {

AirplayProperties AirplayClient::properties() const {
  FERROX_CHECK_SEQUENCE(sequence_);
  const AirplaySession& s = session();
  AirplayProperties p;
  using Phase = AirplaySession::Phase;
  switch (s.phase()) {
    case Phase::loading:
    case Phase::reconnecting:
      p.state = protocol::kAirplayStateLoading;
      break;
    case Phase::playing:
      p.state = s.paused() ? protocol::kAirplayStatePaused : protocol::kAirplayStatePlaying;
      break;
    default:
      p.state = protocol::kAirplayStateNone;
  }
  if (p.state != protocol::kAirplayStateNone) {
    p.position = s.playbackPosition();
    p.duration = s.duration();
  }
  // The receiver and the video of the last session stay until the next.
  p.receiver = s.deviceIP().value_or("");
  p.url = s.videoURL();
  p.error = s.endError();
  return p;
}

void AirplayClient::setPropertiesObserver(std::function<void(const std::vector<std::string>&)> observer) {
  FERROX_CHECK_SEQUENCE(sequence_);
  observer_ = std::move(observer);
  announced_ = properties();
}

void AirplayClient::announceChanges() {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (!observer_) return;
  const AirplayProperties now = properties();
  std::vector<std::string> changed;
  const AirplayProperties before = announced_.value_or(AirplayProperties{});
  if (!announced_ || now.state != before.state) changed.push_back(protocol::kAirplayStateProperty);
  if (!announced_ || now.position != before.position) changed.push_back(protocol::kPositionProperty);
  if (!announced_ || now.duration != before.duration) changed.push_back(protocol::kDurationProperty);
  if (!announced_ || now.receiver != before.receiver) changed.push_back(protocol::kReceiverProperty);
  if (!announced_ || now.url != before.url) changed.push_back(protocol::kAirplayUrlProperty);
  if (!announced_ || now.error != before.error) changed.push_back(protocol::kAirplayErrorProperty);
  announced_ = now;
  if (!changed.empty()) observer_(changed);
}

}  // namespace airplay
