// "pivane download": the companion app's download, as the app does it: the
// record goes into the download list (under the list's lock file), the
// service gets "addDownload", and the progress messages draw a bar until the
// service marks the record finished.  "pivane downloads" prints the list.
#include "downloads/download_list.h"
#include "pivane/cli.h"
#include "platform/device_root.h"
#include "platform/file_lock.h"
#include "platform/file_manager.h"
#include "platform/path_util.h"
#include "platform/plist_codec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pivane {
namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The service fails a transfer that receives nothing for 60 seconds; a
// little more than that with nothing moving means it is not coming.  A body
// that came whole and waits for its conversion is given longer.
constexpr auto kStallLimit = 65s;
constexpr auto kConversionLimit = 10min;
// How long writing the list waits for the service or another app to finish
// its own write.
constexpr auto kListLockWait = 10s;

// Changes the list under its lock: change gets the records and returns
// false to leave the file as it is.  False (the reason printed) on failure.
bool changeList(const downloads::DownloadListChange& change) {
  const std::error_code ec = downloads::changeDownloadList(change, kListLockWait);
  if (!ec) return true;
  const std::string listFile = platform::hostPath(downloads::kDownloadListPath);
  if (ec.category() == downloads::downloadListCategory())
    std::fprintf(stderr, "pivane: the download list %s %s; it is left as it is\n", listFile.c_str(),
                 ec.message().c_str());
  else if (ec == std::errc::timed_out)
    std::fprintf(stderr, "pivane: cannot lock the download list %s: another writer holds it\n", listFile.c_str());
  else
    std::fprintf(stderr, "pivane: cannot change the download list %s: %s\n", listFile.c_str(), ec.message().c_str());
  return false;
}

bool isFinished(const PlistDict& record) {
  const PlistValue* v = platform::valueForKey(&record, "inProgress");
  if (!v) return true;
  const bool* b = v->asBoolean();
  return b ? !*b : !platform::integerValue(v).value_or(0);
}

// The record the service updates for a title.
std::optional<PlistDict> recordTitled(const PlistArray& list, const std::string& title) {
  const auto position = downloads::recordPositionForTitle(list, title);
  if (!position) return std::nullopt;
  return *list[*position].asDict();
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    const char c = static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

bool isHttpUrl(const std::string& url) {
  std::string lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// The URL's last path component, decoded; "" when its path has none.
std::string lastComponentOfUrl(const std::string& url) {
  const size_t schemeEnd = url.find("://");
  const size_t pathStart = url.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
  if (pathStart == std::string::npos) return "";
  std::string path = url.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  const std::string last = platform::lastPathComponent(path);
  if (last == "/") return "";
  return percentDecoded(last).value_or(last);
}

PlistValue parseDuration(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0 || seconds > 1e9)
    throw UsageError("--duration wants a number of seconds, not '" + text + "'");
  if (seconds == std::floor(seconds)) return PlistValue(static_cast<int64_t>(seconds));
  return PlistValue(seconds);
}

// The bar, redrawn in place on a terminal; elsewhere one line per tenth.
class ProgressBar {
 public:
  explicit ProgressBar(std::string file) : file_(std::move(file)), tty_(::isatty(STDERR_FILENO)) {}

  void show(double fraction, long messages) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (tty_) {
      constexpr int kWidth = 30;
      const int filled = static_cast<int>(fraction * kWidth);
      std::string bar(static_cast<size_t>(filled), '=');
      if (filled < kWidth) bar += '>';
      bar.resize(kWidth, ' ');
      std::fprintf(stderr, "\r[%s] %3d%%  %s  (%ld)", bar.c_str(), static_cast<int>(fraction * 100), file_.c_str(),
                   messages);
      drawn_ = true;
    } else {
      const int tenth = static_cast<int>(fraction * 10);
      if (tenth <= lastTenth_) return;
      lastTenth_ = tenth;
      std::fprintf(stderr, "%s: %d%%\n", file_.c_str(), tenth * 10);
    }
    std::fflush(stderr);
  }
  void note(const std::string& text) {
    end();
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  void end() {
    if (drawn_) std::fprintf(stderr, "\n");
    drawn_ = false;
  }

 private:
  std::string file_;
  bool tty_;
  bool drawn_ = false;
  int lastTenth_ = -1;
};

int runDownload(Invocation& invocation) {
  const ParsedOptions options = parseOptions(invocation.args, {"title", "output", "duration"});
  if (options.positional.size() != 1) throw UsageError("one URL, please");
  const std::string url = options.positional[0];
  if (!isHttpUrl(url)) throw UsageError("the URL must be http:// or https://");
  const std::string fromUrl = lastComponentOfUrl(url);
  const std::string output = options.value("output").value_or(fromUrl);
  if (!platform::isPlainFileName(output))
    throw UsageError(options.has("output") ? "--output must be a plain file name"
                                           : "the URL names no file; give --output NAME");
  std::string title = options.value("title").value_or(platform::deletingPathExtension(output));
  if (title.empty()) title = output;
  const PlistValue duration = parseDuration(options.value("duration").value_or("0"));

  const PlistDict payload{{"title", title}, {"url", url}, {"outputFilename", output}, {"duration", duration}};
  PlistDict record = payload;
  record.set("inProgress", PlistValue(true));

  // Listen first, so that no progress message goes unheard.
  long messages = 0;
  std::optional<double> lastFraction;
  std::string lastFile;
  auto lastMovement = Clock::now();
  ProgressBar bar(output);
  ProgressListener listener;
  if (!listener.start([&](const Progress& progress) {
        if (progress.file != output) return;  // another download's
        ++messages;
        lastMovement = Clock::now();
        lastFraction = progress.completionPercent;
        bar.show(progress.completionPercent.value_or(0), messages);
      }))
    return kExitFailure;

  // The service marks the last record of the title, at the first position
  // holding one identical to it.  A record identical to ours from an earlier
  // try that never finished is that position, so it is the one to watch;
  // when it is the last of its title already, no second one is added.
  bool added = false;
  size_t watched = 0;
  if (!changeList([&](PlistArray& list) {
        const PlistValue ours(record);
        const auto last = recordTitled(list, title);
        added = !(last && PlistValue(*last) == ours);
        if (added) list.push_back(ours);
        watched = *downloads::recordPositionForTitle(list, title);
        return added;
      }))
    return kExitFailure;

  if (!sendCommand("addDownload", &payload)) {
    // Nobody will finish it: take our record out again.
    if (added)
      changeList([&](PlistArray& list) {
        for (size_t i = list.size(); i-- > 0;)
          if (list[i] == PlistValue(record)) {
            list.erase(list.begin() + static_cast<long>(i));
            return true;
          }
        return false;
      });
    return kExitFailure;
  }

  // Watch the list for the record to be marked finished; read it again
  // only when the file has changed.
  std::optional<PlistDict> finished;
  struct stat seen {};
  auto lastLook = Clock::time_point();
  const std::string listFile = platform::hostPath(downloads::kDownloadListPath);
  auto look = [&] {
    const auto now = Clock::now();
    if (now - lastLook < 100ms) return;
    lastLook = now;
    struct stat st {};
    if (::stat(listFile.c_str(), &st) != 0) return;
    if (st.st_ino == seen.st_ino && st.st_mtim.tv_sec == seen.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == seen.st_mtim.tv_nsec && st.st_size == seen.st_size)
      return;
    seen = st;
    auto list = downloads::readDownloadList(nullptr);
    if (!list) return;
    if (watched < list->size()) {
      const PlistDict* atPosition = (*list)[watched].asDict();
      const std::string* t = platform::stringForKey(atPosition, "title");
      if (t && *t == title && isFinished(*atPosition)) {
        finished = *atPosition;
        return;
      }
    }
    auto current = recordTitled(*list, title);
    if (current && isFinished(*current)) finished = current;
  };
  bool stalled = false;
  auto done = [&] {
    look();
    if (finished) return true;
    const bool bodyWhole = lastFraction && *lastFraction >= 1.0;
    const bool converting = bodyWhole && platform::pathExtension(output) == "aac";
    if (Clock::now() - lastMovement > (converting ? kConversionLimit : kStallLimit)) stalled = true;
    return stalled;
  };
  const WaitResult r = waitUntil(done);
  if (r == WaitResult::Interrupted) {
    bar.note("pivane: interrupted; the service goes on with the download");
    return kExitFailure;
  }
  if (stalled) {
    std::string seenText;
    if (messages == 0)
      seenText = "no progress message came";
    else if (lastFraction && *lastFraction >= 1.0)
      seenText = "the whole body came (" + std::to_string(messages) + " progress messages), but the record " +
                 "was not marked finished";
    else
      seenText = std::to_string(messages) + " progress messages, the last at " +
                 std::to_string(static_cast<int>(lastFraction.value_or(0) * 100)) + "%";
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
        lastFraction && *lastFraction >= 1.0 && platform::pathExtension(output) == "aac" ? kConversionLimit
                                                                                         : kStallLimit);
    bar.note("pivane: nothing moved for " + std::to_string(limit.count()) + " s; last seen: " + seenText +
             "; the record of \"" + title + "\" is still in progress");
    return kExitFailure;
  }
  bar.end();
  const std::string* finalName = platform::stringForKey(&*finished, "outputFilename");
  const std::string name = finalName ? *finalName : output;
  std::printf("%s: finished as %s\n", title.c_str(), name.c_str());
  if (platform::pathExtension(output) == "aac" && platform::pathExtension(name) == "aac")
    std::fprintf(stderr, "pivane: the conversion to m4a failed; the download is kept as %s\n", name.c_str());
  return kExitOk;
}

int runDownloads(Invocation& invocation) {
  requireArgumentCount(invocation, 0);
  std::error_code ec;
  auto list = downloads::readDownloadList(&ec);
  if (!list) {
    std::fprintf(stderr, "pivane: the download list %s %s\n", platform::hostPath(downloads::kDownloadListPath).c_str(),
                 ec.message().c_str());
    return kExitFailure;
  }
  if (list->empty()) {
    std::printf("no downloads\n");
    return kExitOk;
  }
  struct Row {
    std::string state, title, file, url;
  };
  std::vector<Row> rows;
  size_t titleWidth = 5, fileWidth = 4;
  for (const auto& v : *list) {
    const PlistDict* d = v.asDict();
    if (!d) continue;
    auto text = [&](const char* key) {
      const PlistValue* value = platform::valueForKey(d, key);
      if (!value) return std::string("-");
      if (const std::string* s = value->asString()) return *s;
      return platform::describe(*value);
    };
    rows.push_back({isFinished(*d) ? "finished" : "in progress", text("title"), text("outputFilename"), text("url")});
    titleWidth = std::max(titleWidth, rows.back().title.size());
    fileWidth = std::max(fileWidth, rows.back().file.size());
  }
  std::printf("%-11s  %-*s  %-*s  %s\n", "STATE", static_cast<int>(titleWidth), "TITLE", static_cast<int>(fileWidth),
              "FILE", "URL");
  for (const auto& row : rows)
    std::printf("%-11s  %-*s  %-*s  %s\n", row.state.c_str(), static_cast<int>(titleWidth), row.title.c_str(),
                static_cast<int>(fileWidth), row.file.c_str(), row.url.c_str());
  return kExitOk;
}

const CommandRegistrar downloadRegistrar(
    {"download", "URL [--title T] [--output NAME] [--duration SECONDS]",
     "download a file through the service, with a progress bar, until it is finished", runDownload,
     "Adds the download to the download list (in progress), sends \"addDownload\" and shows\n"
     "the progress messages as a bar on standard error until the service marks the record\n"
     "finished; then prints \"TITLE: finished as FILE\" (an \"aac\" download is converted and\n"
     "finishes as FILE.m4a in the media downloads directory).\n"
     "  --output NAME       the file name in the download directory (default: the URL's last\n"
     "                      path component)\n"
     "  --title T           the download's title (default: NAME without its extension)\n"
     "  --duration SECONDS  the track's duration, handed to the music-library import (default 0)\n"
     "Exit status 1 when the service is not running (the record is taken out again), or when\n"
     "nothing moves for 65 s (10 min while a finished body is converted).\n"});
const CommandRegistrar downloadsRegistrar({"downloads", "", "print the download list", runDownloads,
                                           "One line per record: its state, title, file name and URL.\n"});

}  // namespace
}  // namespace pivane
