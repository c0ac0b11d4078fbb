#include "airplay/airplay_client.h"

#include "platform/core/timer.h"

namespace airplay {

AirplayClient::AirplayClient(AirplayContext context, AirplayTimings timings)
    : context_(context),
      timings_(timings),
      current_(std::make_shared<AirplaySession>(*this)),
      operationQueue_(&context.operationQueue) {
  // Built by whoever builds the service; used from its first operation on,
  // on the loop's thread.
  sequence_.detach();
  current_->detachFromSequence();
}

// The current session goes first: it refers to the client.  A pending exit
// wait fires no more.
AirplayClient::~AirplayClient() {
  if (exitTimer_) exitTimer_->invalidate();
  current_.reset();
}

bool AirplayClient::takesNoKeepAlive(const std::string& deviceIP) const {
  FERROX_CHECK_SEQUENCE(sequence_);
  return strictReceivers_.count(deviceIP) > 0;
}

void AirplayClient::rememberTakesNoKeepAlive(const std::string& deviceIP) {
  FERROX_CHECK_SEQUENCE(sequence_);
  strictReceivers_.insert(deviceIP);
}

const AirplayTimings& AirplayClient::timings() const {
  FERROX_CHECK_SEQUENCE(sequence_);
  return timings_;
}

void AirplayClient::setTimings(const AirplayTimings& timings) {
  FERROX_CHECK_SEQUENCE(sequence_);
  timings_ = timings;
}

}  // namespace airplay
