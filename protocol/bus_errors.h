// The named errors the service's typed interfaces answer with: each failed
// method carries one of these and a readable message.
#pragma once

namespace protocol {

// An argument the method cannot take (an address that names no receiver).
inline constexpr const char* kErrorInvalidArgument = "org.brel.ferrox.Error.InvalidArgument";
// The method does not apply now (nothing plays).
inline constexpr const char* kErrorInvalidState = "org.brel.ferrox.Error.InvalidState";
// The AirPlay receiver could not be reached: its name did not resolve, the
// connection was refused, or no answer came in time.
inline constexpr const char* kErrorReceiverUnreachable = "org.brel.ferrox.Error.ReceiverUnreachable";
// The receiver answered with a status other than 200 (named in the message).
inline constexpr const char* kErrorReceiverRefused = "org.brel.ferrox.Error.ReceiverRefused";

}  // namespace protocol
