// Where the download list lives, and how its writers take turns.  The
// companion app and the service both read-modify-write the whole list; each
// does so holding the advisory lock on the lock file beside it (the list is
// replaced by rename, so a lock on the list itself would lock the old file).
#pragma once

namespace downloads {

inline constexpr const char* kAppDataDirectory = "/var/mobile/Library/Application Support/vemi";
inline constexpr const char* kDownloadListPath = "/var/mobile/Library/Application Support/vemi/Downloads.plist";
inline constexpr const char* kDownloadListLockPath =
    "/var/mobile/Library/Application Support/vemi/Downloads.plist.lock";
// Converted audio goes here ("/var/mobile/Media/Downloads/%@").
inline constexpr const char* kMediaDownloadsDirectory = "/var/mobile/Media/Downloads";

}  // namespace downloads
