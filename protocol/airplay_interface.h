// The typed AirPlay interface ("AirPlay1" on the service's object): its
// methods and its session's properties.  The State values are in
// bus_names.h.
#pragma once

namespace protocol {

inline constexpr const char* kPlayMethod = "Play";
inline constexpr const char* kAirplayPauseMethod = "Pause";
inline constexpr const char* kAirplayResumeMethod = "Resume";
inline constexpr const char* kStopMethod = "Stop";
inline constexpr const char* kSeekMethod = "Seek";

inline constexpr const char* kAirplayStateProperty = "State";
inline constexpr const char* kPositionProperty = "Position";
inline constexpr const char* kDurationProperty = "Duration";
inline constexpr const char* kReceiverProperty = "Receiver";
inline constexpr const char* kAirplayUrlProperty = "URL";
inline constexpr const char* kAirplayErrorProperty = "Error";

}  // namespace protocol
