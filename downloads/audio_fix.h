// Audio post-processing: a downloaded "aac" file becomes an "m4a" file in
// the media downloads directory, converted by ffmpeg on a background worker.
#pragma once

#include "downloads/completion_block.h"

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace downloads {

// The converter the service runs: the machine's own ffmpeg.
inline constexpr const char* kFfmpegPath = "/usr/bin/ffmpeg";

// Tests only: runs another executable in place of kFfmpegPath (a stand-in
// that fails, or that records its arguments); an empty path restores it.
// Nothing in the service calls this.
void setFfmpegPathForTesting(std::string path);

// The argument vector (after argv[0]) for input and output machine paths.
std::vector<std::string> ffmpegArguments(const std::string& input, int64_t volume, const std::string& output);

// Why a conversion failed when ffmpeg ran: its exit status, or that it
// wrote no output file.  (That it could not be started is the system's
// error.)
const std::error_category& conversionCategory();

// The converted file, or the download itself and why it was not converted.
using ConversionCompletion = std::function<void(std::error_code error, const std::string& path)>;

// The downloads service's converter.  It keeps no state of its own: each
// conversion takes its inputs by value onto its worker.
class AudioConverter {
 public:
  // Converts path (a device path) on a worker of the high-priority
  // background queue and returns at once.  The completion runs once, on
  // that worker, with the converted file in the media downloads directory;
  // a failed conversion is logged, keeps the download and hands back path
  // itself with the reason.
  void convert(const std::string& path, int64_t volume, ConversionCompletion completion);
  // fixAudio:volume:completionBlock:: the same, with the path alone.
  void fixAudio(const std::string& path, int64_t volume, VxCompletionBlock completionBlock);
};

}  // namespace downloads
