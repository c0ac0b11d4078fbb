// The downloads as bus objects: the methods of "Downloads1" and of each
// download's "Download1", its properties, and the words of its State.
#pragma once

namespace protocol {

// Downloads1, on the service's object.
inline constexpr const char* kAddMethod = "Add";
inline constexpr const char* kClearMethod = "Clear";

// Download1: the user's actions, one method each.
inline constexpr const char* kPauseMethod = "Pause";
inline constexpr const char* kResumeMethod = "Resume";
inline constexpr const char* kCancelMethod = "Cancel";
inline constexpr const char* kRetryMethod = "Retry";
inline constexpr const char* kRemoveMethod = "Remove";

// Download1's properties.
inline constexpr const char* kTitleProperty = "Title";
inline constexpr const char* kUrlProperty = "URL";
inline constexpr const char* kFileProperty = "File";
inline constexpr const char* kStateProperty = "State";
inline constexpr const char* kReceivedProperty = "Received";
inline constexpr const char* kTotalProperty = "Total";
inline constexpr const char* kRateProperty = "Rate";
inline constexpr const char* kQueuePositionProperty = "QueuePosition";
inline constexpr const char* kErrorProperty = "Error";

// The values of State (and of a record's "state").
inline constexpr const char* kStateQueued = "queued";
inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStatePaused = "paused";
inline constexpr const char* kStateFinished = "finished";
inline constexpr const char* kStateFailed = "failed";
inline constexpr const char* kStateCancelled = "cancelled";

}  // namespace protocol
