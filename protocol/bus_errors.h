// The named errors the service's typed interfaces answer with: each failed
// method carries one of these and a readable message.  Clients tell
// failures apart by these names.
#pragma once

namespace protocol {

// An argument the method cannot take (an address that names no receiver;
// no or a bad URL, a bad name for a download).
inline constexpr const char* kErrorInvalidArgument = "org.brel.ferrox.Error.InvalidArgument";
// The method does not apply now (nothing plays; pausing a finished
// download).
inline constexpr const char* kErrorInvalidState = "org.brel.ferrox.Error.InvalidState";
// The AirPlay receiver could not be reached: its name did not resolve, the
// connection was refused, or no answer came in time.
inline constexpr const char* kErrorReceiverUnreachable = "org.brel.ferrox.Error.ReceiverUnreachable";
// The receiver answered with a status other than 200 (named in the message).
inline constexpr const char* kErrorReceiverRefused = "org.brel.ferrox.Error.ReceiverRefused";
// A download of that title waits or runs already.
inline constexpr const char* kErrorAlreadyExists = "org.brel.ferrox.Error.AlreadyExists";
// The download does not fit the free space beside what running downloads
// and conversions were promised.
inline constexpr const char* kErrorNoSpace = "org.brel.ferrox.Error.NoSpace";

}  // namespace protocol
