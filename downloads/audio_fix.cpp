#include "downloads/audio_fix.h"

#include "downloads/download_list.h"
#include "platform/core/background_queue.h"
#include "platform/core/log.h"
#include "platform/core/path_util.h"
#include "platform/files/child_process.h"
#include "platform/files/child_registry.h"
#include "platform/files/confined_open.h"
#include "platform/files/device_root.h"
#include "platform/files/file_manager.h"

#include <sys/stat.h>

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
  args.push_back("-f");
  args.push_back("ipod");
  args.push_back(output);
  return args;
}

AudioConverter::AudioConverter(platform::BackgroundQueue& pool, platform::ChildRegistry& children)
    : pool_(pool), children_(children) {
  sequence_.detach();
}

void AudioConverter::fixAudio(const std::string& path, int64_t volume, VxCompletionBlock completionBlock) {
  FERROX_CHECK_SEQUENCE(sequence_);
  convert(path, volume, [path, completionBlock = std::move(completionBlock)](const ConversionResult& result) {
    // No download to fail here: the reason goes to the log alone.
    if (result.downloadFailed) platform::LogError("audio conversion of %@ failed: %@", path, result.reason);
    if (completionBlock) completionBlock(result.path);
  });
}

void AudioConverter::convert(const std::string& path, int64_t volume, ConversionCompletion completion) {
  FERROX_CHECK_SEQUENCE(sequence_);
  const std::string input = path;
  const std::string converted = platform::replacingPathExtension(input, "m4a");
  const std::string finalPath = platform::appendingPathComponent(
      kMediaDownloadsDirectory, platform::replacingPathExtension(platform::lastPathComponent(input), "m4a"));

  pool_.async([&children = children_, input, converted, finalPath, volume, completion = std::move(completion)] {
    ConversionResult result;
    result.path = input;
    auto finish = [&] {
      if (completion) completion(result);
    };
    // A failed conversion keeps the download as it is, under its own name.
    auto fail = [&](std::error_code reason, const std::string& why) {
      platform::LogError("audio conversion of %@ failed: %@", input, why);
      result.error = reason;
      finish();
    };

    // Both files are opened here, beneath the root; ffmpeg gets their
    // descriptors.  The output is a new temporary beside T.
    std::error_code ec;
    platform::FileDescriptor in = platform::openRegularFileForReading(input, &ec);
    if (!in) return fail(ec, "cannot open it: " + ec.message());
    std::optional<platform::TemporaryFile> out = platform::TemporaryFile::create(converted, &ec);
    if (!out) return fail(ec, "cannot create its output: " + ec.message());

    platform::ChildProcess ffmpeg(children, ffmpegPath(), ffmpegArguments(kFfmpegInputName, volume, kFfmpegOutputName));
    ffmpeg.setInheritedDescriptors({in.get(), out->fd()});
    if ((ec = ffmpeg.launch())) {
      platform::LogError("audio conversion of %@ failed: %@ could not be started: %@", input, ffmpeg.executable(), ec);
      result.error = ec;
      return finish();
    }
    const int status = ffmpeg.waitUntilExit();
    struct stat st;
    if (status != 0)
      ec = {status, conversionCategory()};
    else if (::fstat(out->fd(), &st) != 0 || st.st_size == 0)
      ec = {kWroteNothing, conversionCategory()};
    // What a failed run wrote is no audio file: the temporary goes with
    // `out`, and T stays as it was.
    if (ec) return fail(ec, ec.message());

    // The converted file could not be put in place: the download has
    // failed, and it stays as it came.
    auto notPlaced = [&](std::error_code reason, std::string why) {
      result.error = reason;
      result.downloadFailed = true;
      result.reason = std::move(why);
      finish();
    };
    // T takes the new file, whole and synced, replacing an earlier T.  A
    // link or anything else that is not a regular file there is no earlier
    // T but something planted: it is left as it is (a link that appears
    // after this look is replaced itself, never followed).
    const std::string convertedName = platform::lastPathComponent(converted);
    if (const unsigned type = out->finalNameType(); type != 0 && type != S_IFREG) {
      const bool link = type == S_IFLNK;
      return notPlaced(link ? make_error_code(platform::RootFileError::symbolicLink)
                            : make_error_code(platform::RootFileError::notARegularFile),
                       "cannot put " + convertedName + " in place: " +
                           (link ? "a symbolic link is there" : "something other than a file is there"));
    }
    if ((ec = out->commit(true))) return notPlaced(ec, "cannot put " + convertedName + " in place: " + ec.message());

    // The copy never replaces anything, and fails when it cannot be made.
    ec = platform::createDirectory(kMediaDownloadsDirectory, true);
    if (!ec) ec = platform::copyFromDescriptor(out->fd(), finalPath);
    if (ec)
      return notPlaced(ec, "cannot copy " + convertedName + " to " + kMediaDownloadsDirectory + ": " + ec.message());
    platform::removeItem(input);
    result.path = finalPath;
    finish();
  });
}

}  // namespace downloads
