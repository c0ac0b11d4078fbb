// The download list's file: where it lives, how it is read, how its writers
// take turns, and which record an update of a title lands on.  The service's
// list store and the companion app (pivane) both use it, so the two agree on
// every rule.
//
// The companion app and the service both read-modify-write the whole list;
// each does so holding the advisory lock on the lock file beside it (the list
// is replaced by rename, so a lock on the list itself would lock the old file).
#pragma once

#include "platform/files/device_root.h"
#include "platform/plist/plist_value.h"
#include "protocol/download_list_format.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace downloads {

inline constexpr const char* kAppDataDirectory = protocol::kAppDataDirectory;
// Where downloads are written.
inline constexpr const char* kDownloadDirectory = protocol::kDownloadDirectory;
inline constexpr const char* kDownloadListPath = protocol::kDownloadListPath;
inline constexpr const char* kDownloadListLockPath = protocol::kDownloadListLockPath;
// Converted audio goes here ("/var/mobile/Media/Downloads/%@").
inline constexpr const char* kMediaDownloadsDirectory = platform::kMediaDownloadsDirectory;

// What can be wrong with the list file itself.
enum class DownloadListError {
  unreadable = 1,  // the file is there but cannot be read
  notAnArray,      // it holds no property-list array
  notWritable,     // the records cannot be written as a property list
};
const std::error_category& downloadListCategory();
std::error_code make_error_code(DownloadListError e);

// The list's records.  An absent file is an empty list; a file that cannot
// be read or holds no property-list array gives none, and the reason.  An
// XML list may come with a UTF-8 byte-order mark or in UTF-16 (see
// listBytesAsUTF8); writing it back makes it UTF-8.
std::optional<platform::PlistArray> readDownloadList(std::error_code* error);

// A list file's bytes as a property-list reader takes them: a UTF-8
// byte-order mark stripped, UTF-16 text (with a mark, or recognised by its
// "<" and a NUL) turned into UTF-8 with its XML declaration saying so;
// anything else (a binary list, plain UTF-8) as it is.  None for UTF-16
// that does not decode (an odd length, a lone surrogate).
std::optional<std::vector<uint8_t>> listBytesAsUTF8(std::vector<uint8_t> bytes);

// The position an update of title changes: of the records with that title
// the last one, placed at the first position that holds a record equal to it
// in content.  None when no record has the title.
std::optional<size_t> recordPositionForTitle(const platform::PlistArray& list, const std::string& title);

// The keys of a record (protocol/download_list_format.h).
inline constexpr const char* kRecordInProgressKey = protocol::kRecordInProgressKey;
inline constexpr const char* kRecordNumberKey = protocol::kRecordNumberKey;
inline constexpr const char* kRecordStateKey = protocol::kRecordStateKey;
inline constexpr const char* kRecordErrorKey = protocol::kRecordErrorKey;
inline constexpr const char* kRecordRetriesKey = protocol::kRecordRetriesKey;

// The position of the record with the number record holds, none when it
// holds none or no record has it.
std::optional<size_t> recordPositionForNumber(const platform::PlistArray& list, const platform::PlistDict& record);

// A change of the records; false leaves the file as it is.
using DownloadListChange = std::function<bool(platform::PlistArray& records)>;

// What a change does when the lock file cannot be opened at all (an
// unwritable directory, say), as opposed to a lock that is held.
enum class WithoutLockFile { fail, goAhead };

// The locked read-modify-write: creates the list's directory when missing,
// takes the lock (waiting at most lockWait; none waits as long as it is
// held), reads the list, lets change edit the records and writes them back
// whole, atomically, in the XML encoding.  The error is timed_out when the
// lock stayed held, a DownloadListError when the file is not a list or the
// records cannot be written as XML (the file is then left as it is; for
// notWritable, writeProblem receives the writer's reason), or the file
// system's.
std::error_code changeDownloadList(const DownloadListChange& change, std::optional<std::chrono::milliseconds> lockWait,
                                   WithoutLockFile withoutLockFile = WithoutLockFile::fail,
                                   std::string* writeProblem = nullptr);

}  // namespace downloads

template <>
struct std::is_error_code_enum<downloads::DownloadListError> : std::true_type {};
