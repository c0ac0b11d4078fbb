// The download list's format: where the list and its companions live on the
// device and the keys of a record.  The list is an array of dictionaries,
// one per download, read and written whole (or record by record) by whoever
// holds the lock file beside it.
#pragma once

namespace protocol {

inline constexpr const char* kAppDataDirectory = "/var/mobile/Library/Application Support/vemi";
// Where downloads are written.
inline constexpr const char* kDownloadDirectory = "/var/mobile/Library/Application Support/vemi/Downloads";
inline constexpr const char* kDownloadListPath = "/var/mobile/Library/Application Support/vemi/Downloads.plist";
inline constexpr const char* kDownloadListLockPath =
    "/var/mobile/Library/Application Support/vemi/Downloads.plist.lock";
// The last download number handed out, beside the list.
inline constexpr const char* kDownloadCounterPath = "/var/mobile/Library/Application Support/vemi/Downloads.counter";

// A record holds the keys of the "addDownload" payload it came from
// ("url", "outputFilename", "title", "duration", ...: command_payloads.h)
// and these.  "inProgress" is true until the download has finished.
inline constexpr const char* kRecordInProgressKey = "inProgress";
// The keys the service adds to a record of its own:
//   "downloadNumber"  integer, the N of its bus object (never reused)
//   "state"           the State words of download_objects.h
//   "error"           the reason of a failed download
//   "retries"         how often a transient failure is tried again
inline constexpr const char* kRecordNumberKey = "downloadNumber";
inline constexpr const char* kRecordStateKey = "state";
inline constexpr const char* kRecordErrorKey = "error";
inline constexpr const char* kRecordRetriesKey = "retries";

}  // namespace protocol
