// The answer to "airplayState": whether a video plays on a receiver.
#include "host/vx_browser_helper.h"
#include "platform/async_socket.h"

std::optional<platform::PlistDict> VxBrowserHelper::airplayState() {
  uint64_t state = 0;  // no live connection
  if (mainSocket() && !mainSocket()->isDisconnected() && airplaying()) state = paused() ? 2 : 1;
  // A live connection without a session (being opened, or left open by a
  // receiver that was not ready) plays nothing: 0 as well.
  return platform::PlistDict{{"playbackState", platform::PlistValue(state)}};
}
