// The poll of a playing session: each tick of the poll timer writes "ok" on
// the receiver connection and asks the receiver for "/playback-info" (a
// property list with the position, the rate and the duration).
#include "airplay/airplay_client.h"
#include "airplay/airplay_session.h"
#include "airplay/poll_replies.h"
#include "airplay/session_state.h"
#include "hostapi/host_interfaces.h"
#include "platform/core/log.h"
#include "platform/core/operation_queue.h"
#include "platform/net/http_client.h"

namespace airplay {

using platform::Log;
using platform::LogError;

namespace {

// A "readyToPlay" false means "still loading" until the session has once
// seen it true, for as long as loading may take; after that it means the
// receiver is not ready.
bool isStillLoading(const AirplaySession& session, std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::duration loadingLimit) {
  if (session.sawReadyToPlay() || !session.playingSince()) return false;
  return now - *session.playingSince() <= loadingLimit;
}

void onPlaybackInfoReply(AirplaySession& session, const std::vector<uint8_t>* body,
                         std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration loadingLimit) {
  if (!session.airplaying()) return;
  const PlaybackInfoReply reply = readPlaybackInfoReply(body);

  // The receiver says playback failed: the session is over, for that reason.
  if (reply.error) {
    LogError("the receiver reports an error: %@", *reply.error);
    session.sendStopAndForget();
    session.endWithError(*reply.error, PlayOutcome::Kind::refused);
    return;
  }
  if (reply.duration && *reply.duration > 0) session.setDuration(*reply.duration);

  // Nothing to report: playback has ended.  The reply is still looked at.
  if (!reply.info || reply.info->empty()) session.stopPlayback();

  if (reply.readyToPlay == true) session.setSawReadyToPlay(true);
  if (reply.readyToPlay == false) {
    // Loading, not refusing: the poll goes on, and nothing changes.
    if (isStillLoading(session, now, loadingLimit)) return;
    const platform::Error error{hostapi::mainBundleIdentifier(), 100,
                                "Target AirPlay server not ready.  Check if it is on and idle."};
    LogError("Error: %@", error);
    session.setEndError("the receiver is not ready to play");
    session.stoppedWithError(&error);
    return;
  }
  if (reply.position) {
    session.setPlaybackPosition(*reply.position);
    session.setPaused(reply.rate < 0.5);
    session.playbackInfoArrived();
    return;
  }
  if (reply.info)
    session.getPropertyRequest(2);
  else
    LogError("Error parsing /playback-info response: %@", reply.parseError);
}

}  // namespace

void AirplaySession::infoRequest() {
  FERROX_CHECK_SEQUENCE(sequence_);
  writeOK();
  if (!airplaying()) return;

  // Every tick asks for "/playback-info": it carries the rate, so a pause
  // made on the receiver shows at the next tick, and the position with it.
  client_.setPrevInfoRequest("/playback-info");
  platform::HttpRequest request;
  request.url = requestURL(baseUrl(), "/playback-info");
  setCommonHeadersForRequest(request);
  http().sendAsynchronousRequest(std::move(request), completionQueue(),
                                 whileCurrent([](AirplaySession& s, std::error_code, const platform::HttpResponseHead*,
                                                 const std::vector<uint8_t>* body) {
                                   onPlaybackInfoReply(s, body, s.now(), s.client_.timings().loadingLimit);
                                 }));
}

void AirplaySession::playbackInfoArrived() {
  FERROX_CHECK_SEQUENCE(sequence_);
  reconnects_ = 0;
  if (startSeconds_ > 0 && !startSeekSent_ && duration_ > 0) {
    // The receiver knows the video's length now: the start position can
    // be reached.
    startSeekSent_ = true;
    seek(startSeconds_, [](const ControlOutcome&) {});
  }
}

}  // namespace airplay
