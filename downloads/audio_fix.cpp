#include "downloads/audio_fix.h"

#include "downloads/download_list.h"
#include "platform/background_queue.h"
#include "platform/child_process.h"
#include "platform/device_root.h"
#include "platform/file_manager.h"
#include "platform/log.h"
#include "platform/path_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

namespace downloads {

namespace {
std::mutex g_ffmpegPathMutex;
std::string g_ffmpegPath = kFfmpegPath;

std::string ffmpegPath() {
  std::lock_guard lock(g_ffmpegPathMutex);
  return g_ffmpegPath;
}

// What a file looked like, to tell whether a run wrote it.
struct FileStamp {
  bool exists = false;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
};

FileStamp stampOf(const std::string& machinePath) {
  struct stat st;
  if (::stat(machinePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, st.st_ino, st.st_mtim, st.st_ctim};
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool writtenSince(const FileStamp& before, const FileStamp& after) {
  if (!after.exists) return false;
  if (!before.exists) return true;
  return before.inode != after.inode || !sameTime(before.modified, after.modified) ||
         !sameTime(before.changed, after.changed);
}

// The code of a run that exited well but wrote nothing; any other code is
// the exit status.
constexpr int kWroteNothing = -1;

class ConversionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "conversion"; }
  std::string message(int code) const override {
    if (code == kWroteNothing) return "ffmpeg wrote no output file";
    return "ffmpeg exited with status " + std::to_string(code);
  }
};

}  // namespace

const std::error_category& conversionCategory() {
  static const ConversionCategory category;
  return category;
}

void setFfmpegPathForTesting(std::string path) {
  std::lock_guard lock(g_ffmpegPathMutex);
  g_ffmpegPath = path.empty() ? std::string(kFfmpegPath) : std::move(path);
}

std::vector<std::string> ffmpegArguments(const std::string& input, int64_t volume, const std::string& output) {
  std::vector<std::string> args{"-i", input};
  auto addWords = [&](const std::string& words) {
    std::istringstream in(words);
    for (std::string w; std::getline(in, w, ' ');) args.push_back(w);
  };
  if (volume != 0) {
    args.push_back("-vol");
    args.push_back(std::to_string(volume));
    addWords("-acodec aac -ac 2 -ar 44100 -ab 320K -strict -2 -y");
  } else {
    addWords("-acodec copy -y");
  }
  args.push_back(output);
  return args;
}

void AudioConverter::fixAudio(const std::string& path, int64_t volume, VxCompletionBlock completionBlock) {
  convert(path, volume, [completionBlock = std::move(completionBlock)](std::error_code, const std::string& result) {
    if (completionBlock) completionBlock(result);
  });
}

void AudioConverter::convert(const std::string& path, int64_t volume, ConversionCompletion completion) {
  const std::string input = path;
  const std::string converted = platform::replacingPathExtension(input, "m4a");
  const std::string finalPath = platform::appendingPathComponent(
      kMediaDownloadsDirectory, platform::replacingPathExtension(platform::lastPathComponent(input), "m4a"));

  platform::globalQueueHighPriority().async([input, converted, finalPath, volume, completion = std::move(completion)] {
    // A failed conversion keeps the download as it is, under its own name.
    auto fail = [&](std::error_code reason) {
      if (completion) completion(reason, input);
    };
    // ffmpeg sees machine paths; the service's own paths are device paths.
    const std::string inputFile = platform::hostPath(input);
    const std::string convertedFile = platform::hostPath(converted);
    const FileStamp before = stampOf(convertedFile);

    platform::ChildProcess ffmpeg(ffmpegPath(), ffmpegArguments(inputFile, volume, convertedFile));
    if (std::error_code ec = ffmpeg.launch()) {
      platform::LogError("audio conversion of %@ failed: %@ could not be started: %@", input, ffmpeg.executable(), ec);
      return fail(ec);
    }
    const int status = ffmpeg.waitUntilExit();
    std::error_code ec;
    if (status != 0)
      ec = {status, conversionCategory()};
    else if (!writtenSince(before, stampOf(convertedFile)))
      ec = {kWroteNothing, conversionCategory()};
    if (ec) {
      // What a failed run left of the output is no audio file: it goes,
      // unless it is an earlier file this run did not touch.
      if (writtenSince(before, stampOf(convertedFile))) ::unlink(convertedFile.c_str());
      platform::LogError("audio conversion of %@ failed: %@", input, ec);
      return fail(ec);
    }

    if (!platform::isDirectory(kMediaDownloadsDirectory)) platform::createDirectory(kMediaDownloadsDirectory, true);
    // Never overwrites: an earlier file of that name stays as it was.
    platform::copyItem(converted, finalPath);
    platform::removeItem(input);
    if (completion) completion({}, finalPath);
  });
}

}  // namespace downloads
