#include "airplay/airplay_client.h"

#include "platform/core/timer.h"

namespace airplay {

AirplayClient::AirplayClient() : current_(std::make_shared<AirplaySession>(*this)) {}

// The current session goes first: it refers to the client.
AirplayClient::~AirplayClient() { current_.reset(); }

}  // namespace airplay
