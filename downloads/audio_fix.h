// Audio post-processing: a downloaded "aac" file becomes an "m4a" file in
// the media downloads directory, converted by ffmpeg on a background worker.
#pragma once

#include "downloads/completion_block.h"
#include "platform/core/sequence_checker.h"

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {
class BackgroundQueue;
class ChildRegistry;
}  // namespace platform

namespace downloads {

// The converter the service runs: the machine's own ffmpeg.
inline constexpr const char* kFfmpegPath = "/usr/bin/ffmpeg";

// Tests only: runs another executable in place of kFfmpegPath (a stand-in
// that fails, or that records its arguments); an empty path restores it.
// Nothing in the service calls this.
void setFfmpegPathForTesting(std::string path);

// ffmpeg never opens a file of the service by name: it reads the download
// and writes the new file through descriptors it inherits, opened beneath
// the device root, and named to it through the process's own descriptor
// table.  The output is a fresh temporary (O_EXCL), a regular file, so the
// m4a muxer may seek in it; "-f ipod" names the container that ffmpeg
// would have taken from the ".m4a" of a file name.
inline constexpr int kFfmpegInputDescriptor = 3;
inline constexpr int kFfmpegOutputDescriptor = 4;
inline constexpr const char* kFfmpegInputName = "/dev/fd/3";
inline constexpr const char* kFfmpegOutputName = "/dev/fd/4";

// The argument vector (after argv[0]) for an input and output as ffmpeg
// names them.  "-y" stays: the output exists (it is the temporary just
// made), and ffmpeg refuses an existing output without it.  It can only
// ever write the descriptor it was handed.
std::vector<std::string> ffmpegArguments(const std::string& input, int64_t volume, const std::string& output);

// Why a conversion failed when ffmpeg ran: its exit status, or that it
// wrote no output file.  (That it could not be started is the system's
// error.)
const std::error_category& conversionCategory();

// How a conversion ended.
struct ConversionResult {
  // None: path is the converted copy in the media downloads directory.
  std::error_code error;
  // The copy, or the download itself when error is set.
  std::string path;
  // The conversion ran but its result could not be put in place (a link
  // or a FIFO where it goes beside the download, a file of that name in the
  // media downloads directory, the disk full): the download has failed, with
  // reason, and nothing was removed.
  // Otherwise an error is a conversion that failed, which keeps the
  // download as it came.
  bool downloadFailed = false;
  std::string reason;
};
using ConversionCompletion = std::function<void(const ConversionResult& result)>;

// The downloads service's converter.  It keeps no state of its own: each
// conversion takes its inputs by value onto its worker.  Used on the main
// loop (its checker binds to the first caller: the service that holds it
// may be built on another thread).
class AudioConverter {
 public:
  // Conversions run on pool; ffmpeg's runs are registered with children.
  // Both outlive every conversion asked for.
  AudioConverter(platform::BackgroundQueue& pool, platform::ChildRegistry& children);

  // Converts path (a device path) on a worker of the pool and returns at
  // once.  The completion runs once, on
  // that worker, with the converted file in the media downloads directory;
  // a failed conversion is logged, keeps the download and hands back path
  // itself with the reason; a copy that could not be placed is the
  // caller's to report (downloadFailed).
  void convert(const std::string& path, int64_t volume, ConversionCompletion completion);
  // fixAudio:volume:completionBlock:: the same, with the path alone.
  void fixAudio(const std::string& path, int64_t volume, VxCompletionBlock completionBlock);

 private:
  platform::BackgroundQueue& pool_;
  platform::ChildRegistry& children_;
  platform::SequenceChecker sequence_;
};

}  // namespace downloads
