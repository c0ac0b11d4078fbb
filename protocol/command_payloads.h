// The keys of the command payloads and of the progress message: what the
// companion app puts in and the service reads out, and back.
#pragma once

namespace protocol {

// "addDownload", and the options of Downloads1.Add.
inline constexpr const char* kUrlKey = "url";
inline constexpr const char* kOutputFilenameKey = "outputFilename";
inline constexpr const char* kTitleKey = "title";
inline constexpr const char* kDurationKey = "duration";
inline constexpr const char* kRetriesKey = "retries";

// "import": the device path of the file and its duration (ms).
inline constexpr const char* kFilePathKey = "filePath";

// The progress message of a download: its file's name and how much of it
// has come (a real from 0 to 1).
inline constexpr const char* kProgressFileKey = "file";
inline constexpr const char* kCompletionPercentKey = "completionPercent";

}  // namespace protocol
