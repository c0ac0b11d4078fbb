// The named errors the service's bus methods fail with, each with a message
// saying what was wrong.  Clients tell failures apart by these names.
#pragma once

namespace protocol {

// An argument the method cannot take (no or a bad URL, a bad name...).
inline constexpr const char* kErrorInvalidArgument = "org.brel.ferrox.Error.InvalidArgument";
// The method does not fit the object's state (pausing a finished download).
inline constexpr const char* kErrorInvalidState = "org.brel.ferrox.Error.InvalidState";
// A download of that title waits or runs already.
inline constexpr const char* kErrorAlreadyExists = "org.brel.ferrox.Error.AlreadyExists";

}  // namespace protocol
