#include "airplay/airplay_session.h"

#include "airplay/airplay_client.h"
#include "platform/core/clock.h"
#include "platform/core/timer.h"
#include "platform/net/async_socket.h"

namespace airplay {

AirplaySession::AirplaySession(AirplayClient& client) : client_(client) {}

AirplaySession::~AirplaySession() {
  // A scheduled timer keeps firing whoever holds it; a session that is over
  // polls no more.
  if (infoTimer_) infoTimer_->invalidate();
  if (playDeadline_) playDeadline_->invalidate();
  if (reconnectTimer_) reconnectTimer_->invalidate();
}

platform::HttpClient& AirplaySession::http() const { return client_.context().http; }

platform::OperationQueue& AirplaySession::completionQueue() const { return *client_.operationQueue(); }

std::chrono::steady_clock::time_point AirplaySession::now() const { return client_.context().clock.now(); }

bool AirplaySession::isCurrent() const {
  FERROX_CHECK_SEQUENCE(sequence_);
  return client_.currentSession().get() == this;
}

}  // namespace airplay
