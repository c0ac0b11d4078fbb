// The answer to "airplayState": whether a video plays on a receiver.
#include "airplay/airplay_client.h"
#include "platform/async_socket.h"

namespace airplay {

std::optional<platform::PlistDict> AirplayClient::airplayState() const {
  const AirplaySession& s = session();
  uint64_t state = 0;  // no live connection
  if (s.mainSocket() && !s.mainSocket()->isDisconnected() && s.airplaying()) state = s.paused() ? 2 : 1;
  // A live connection without a session (being opened, or left open by a
  // receiver that was not ready) plays nothing: 0 as well.
  return platform::PlistDict{{"playbackState", platform::PlistValue(state)}};
}

}  // namespace airplay
