// "pivane download": the companion app's download, as the app does it: the
// record goes into the download list (under the list's lock file), the
// service gets "addDownload", and the progress messages draw a bar until the
// service marks the record finished.  "pivane downloads" prints the list.
#include "downloads/download_files.h"
#include "downloads/download_list.h"
#include "pivane/cli.h"
#include "pivane/download_signal_watch.h"
#include "platform/bus_signals.h"
#include "platform/device_root.h"
#include "platform/file_lock.h"
#include "platform/file_manager.h"
#include "platform/path_util.h"
#include "platform/plist_codec.h"
#include "platform/url_escape.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace pivane {
namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The service fails a transfer that receives nothing for 60 seconds, and
// says so.  When nothing at all arrives for a little longer, the service is
// asked whether it is still there; one that does not answer within the
// second limit is gone.
constexpr std::chrono::seconds kStallLimit = 65s;
constexpr std::chrono::milliseconds kServiceAnswerLimit = 10s;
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
  return platform::percentDecode(last).value_or(last);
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

// The record a download of title updates, read again from the list: the
// one at position watched when it is still of that title, else the last of
// the title (see download_list.h).
std::optional<PlistDict> markedRecord(const std::string& title, size_t watched) {
  auto list = downloads::readDownloadList(nullptr);
  if (!list) return std::nullopt;
  if (watched < list->size()) {
    const PlistDict* atPosition = (*list)[watched].asDict();
    const std::string* t = platform::stringForKey(atPosition, "title");
    if (t && *t == title && isFinished(*atPosition)) return *atPosition;
  }
  auto current = recordTitled(*list, title);
  if (current && isFinished(*current)) return current;
  return std::nullopt;
}

// Waits for the outcome of one try of the download, from its signals.
struct Outcome {
  enum class Kind { finished, failed, serviceLeft, connectionLost, silent, interrupted };
  Outcome() = default;
  explicit Outcome(Kind k, std::string f = {}, std::string r = {})
      : kind(k), file(std::move(f)), reason(std::move(r)) {}
  Kind kind = Kind::silent;
  std::string file;    // finished: the final name
  std::string reason;  // failed: the service's; silent: why the service did not answer
};

int runDownload(Invocation& invocation) {
  const ParsedOptions options = parseOptions(invocation.args, {"title", "output", "duration", "retries"});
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
  int retries = 0;
  if (auto text = options.value("retries")) {
    char* end = nullptr;
    const long n = std::strtol(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0' || n < 0 || n > 30)
      throw UsageError("--retries wants a count from 0 to 30, not '" + *text + "'");
    retries = static_cast<int>(n);
  }
  // A converted "aac" download finishes under its "m4a" name.
  const std::string converted =
      platform::pathExtension(output) == "aac" ? platform::replacingPathExtension(output, "m4a") : output;

  const PlistDict payload{{"title", title}, {"url", url}, {"outputFilename", output}, {"duration", duration}};
  PlistDict record = payload;
  record.set("inProgress", PlistValue(true));

  // Follow the signals first, so that none of this download's goes unheard.
  ProgressBar bar(output);
  long messages = 0;
  auto lastMovement = Clock::now();
  std::optional<Outcome> outcome;
  bool serviceGone = false;
  DownloadSignalWatch watch;
  const bool watching = watch.start(
      title,
      [&](const DownloadEvent& event) {
        if (outcome || event.title != title) return;
        lastMovement = Clock::now();
        switch (event.kind) {
          case DownloadEvent::Kind::progress:
            if (event.file != output) return;
            ++messages;
            bar.show(event.fraction, messages);
            break;
          case DownloadEvent::Kind::finished:
            if (event.file == output || event.file == converted) outcome = Outcome{Outcome::Kind::finished, event.file};
            break;
          case DownloadEvent::Kind::failed:
            if (event.file == output) outcome = Outcome{Outcome::Kind::failed, event.file, event.reason};
            break;
        }
      },
      [&] {
        serviceGone = true;
        if (!outcome) outcome = Outcome{Outcome::Kind::serviceLeft};
      });
  if (!watching) return kExitFailure;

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

  const std::string target = platform::appendingPathComponent(downloads::kDownloadDirectory, output);
  for (int attempt = 0;; ++attempt) {
    outcome.reset();
    if (!sendCommand("addDownload", &payload)) {
      // Nobody will finish it: take our record out again.
      if (added && attempt == 0)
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

    // Waits until an outcome arrives.  Silence is no outcome while the
    // service answers (a download may wait for a free transfer, or be
    // converted); one that no longer answers is gone.
    lastMovement = Clock::now();
    while (!outcome) {
      const WaitResult r =
          waitUntil([&] { return outcome || watch.lost() || Clock::now() - lastMovement > kStallLimit; });
      if (r == WaitResult::Interrupted) outcome = Outcome{Outcome::Kind::interrupted};
      if (outcome) break;
      if (watch.lost()) {
        outcome = Outcome{Outcome::Kind::connectionLost};
        break;
      }
      std::string why;
      if (platform::busPeerAnswers(kServiceCenter, kServiceAnswerLimit, &why)) {
        lastMovement = Clock::now();
        continue;
      }
      outcome = Outcome{Outcome::Kind::silent, "", why};
    }

    switch (outcome->kind) {
      case Outcome::Kind::finished: {
        bar.end();
        const std::optional<PlistDict> finished = markedRecord(title, watched);
        if (!finished) {
          std::fprintf(stderr,
                       "pivane: the download finished as %s, but its record in the download list was not marked "
                       "finished\n",
                       outcome->file.c_str());
          return kExitFailure;
        }
        const std::string* finalName = platform::stringForKey(&*finished, "outputFilename");
        const std::string name = finalName ? *finalName : outcome->file;
        std::printf("%s: finished as %s\n", title.c_str(), name.c_str());
        if (converted != output && platform::pathExtension(name) == "aac")
          std::fprintf(stderr, "pivane: the conversion to m4a failed; the download is kept as %s\n", name.c_str());
        return kExitOk;
      }
      case Outcome::Kind::failed:
        // A try that was cut off left what it received; another try
        // continues from there.
        if (attempt < retries && downloads::hasPartial(target, url)) {
          bar.note("pivane: retrying (" + std::to_string(attempt + 1) + "/" + std::to_string(retries) +
                   ") after: " + outcome->reason);
          const auto pause = std::chrono::seconds(1) * (1 << std::min(attempt, 10));
          const WaitResult r = waitUntil([&] { return serviceGone; }, pause);
          if (r == WaitResult::Interrupted) {
            bar.note("pivane: interrupted; the download is not tried again");
            return kExitFailure;
          }
          if (!serviceGone) continue;
          outcome = Outcome{Outcome::Kind::serviceLeft};
          break;
        }
        bar.note("pivane: download failed: " + outcome->reason);
        return kExitFailure;
      case Outcome::Kind::interrupted:
        bar.note("pivane: interrupted; the service goes on with the download");
        return kExitFailure;
      default:
        break;
    }
    if (outcome->kind == Outcome::Kind::serviceLeft)
      bar.note("pivane: the ferrox service left the bus; the record of \"" + title + "\" is still in progress");
    else if (outcome->kind == Outcome::Kind::connectionLost)
      bar.note("pivane: the connection to the bus was lost; the record of \"" + title + "\" is still in progress");
    else
      bar.note("pivane: nothing moved for " + std::to_string(kStallLimit.count()) +
               " s and the ferrox service does not answer (" + outcome->reason + "); it is gone, and the record of \"" +
               title + "\" is still in progress");
    return kExitFailure;
  }
}

std::string recordText(const PlistDict& d, const char* key) {
  const PlistValue* value = platform::valueForKey(&d, key);
  if (!value) return std::string("-");
  if (const std::string* s = value->asString()) return *s;
  return platform::describe(*value);
}

// A download as the signals showed it.
struct LiveDownload {
  double fraction = 0;
  int shownTenth = -1;
  bool running = true;
};
using LiveKey = std::pair<std::string, std::string>;  // title, file

std::string barText(double fraction) {
  constexpr int kWidth = 20;
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int filled = static_cast<int>(fraction * kWidth);
  std::string bar(static_cast<size_t>(filled), '=');
  if (filled < kWidth) bar += '>';
  bar.resize(kWidth, ' ');
  return "[" + bar + "] " + std::to_string(static_cast<int>(fraction * 100)) + "%";
}

// The list as a table: STATE, TITLE, FILE, URL, and a live bar for each
// running download the signals told of.
void printList(const PlistArray& list, const std::map<LiveKey, LiveDownload>* live) {
  if (list.empty()) {
    std::printf("no downloads\n");
    return;
  }
  struct Row {
    std::string state, title, file, url;
  };
  std::vector<Row> rows;
  size_t titleWidth = 5, fileWidth = 4, urlWidth = 3;
  for (const auto& v : list) {
    const PlistDict* d = v.asDict();
    if (!d) continue;
    rows.push_back({isFinished(*d) ? "finished" : "in progress", recordText(*d, "title"),
                    recordText(*d, "outputFilename"), recordText(*d, "url")});
    titleWidth = std::max(titleWidth, rows.back().title.size());
    fileWidth = std::max(fileWidth, rows.back().file.size());
    urlWidth = std::max(urlWidth, rows.back().url.size());
  }
  std::printf("%-11s  %-*s  %-*s  %s\n", "STATE", static_cast<int>(titleWidth), "TITLE", static_cast<int>(fileWidth),
              "FILE", "URL");
  for (const auto& row : rows) {
    const LiveDownload* running = nullptr;
    if (live && row.state != "finished")
      if (auto it = live->find({row.title, row.file}); it != live->end() && it->second.running) running = &it->second;
    if (running)
      std::printf("%-11s  %-*s  %-*s  %-*s  %s\n", row.state.c_str(), static_cast<int>(titleWidth), row.title.c_str(),
                  static_cast<int>(fileWidth), row.file.c_str(), static_cast<int>(urlWidth), row.url.c_str(),
                  barText(running->fraction).c_str());
    else
      std::printf("%-11s  %-*s  %-*s  %s\n", row.state.c_str(), static_cast<int>(titleWidth), row.title.c_str(),
                  static_cast<int>(fileWidth), row.file.c_str(), row.url.c_str());
  }
}

std::optional<PlistArray> readListOrSay() {
  std::error_code ec;
  auto list = downloads::readDownloadList(&ec);
  if (!list)
    std::fprintf(stderr, "pivane: the download list %s %s\n", platform::hostPath(downloads::kDownloadListPath).c_str(),
                 ec.message().c_str());
  return list;
}

// The list, then what the signals tell until Ctrl-C: on a terminal the
// table is redrawn with a bar for each running download; elsewhere each
// change is a line of its own (progress at every tenth).
int watchDownloads() {
  const bool tty = ::isatty(STDOUT_FILENO);
  std::map<LiveKey, LiveDownload> live;
  bool dirty = true;
  DownloadSignalWatch watch;
  const bool watching = watch.start(
      std::nullopt,
      [&](const DownloadEvent& event) {
        LiveDownload& d = live[{event.title, event.file}];
        switch (event.kind) {
          case DownloadEvent::Kind::progress: {
            d.running = true;
            d.fraction = event.fraction;
            const int tenth = static_cast<int>(std::clamp(event.fraction, 0.0, 1.0) * 10);
            if (!tty && tenth != d.shownTenth)
              std::printf("%s  %s  %d%%\n", event.title.c_str(), event.file.c_str(), tenth * 10);
            d.shownTenth = tenth;
            break;
          }
          case DownloadEvent::Kind::finished:
            d.running = false;
            if (!tty) std::printf("%s: finished as %s\n", event.title.c_str(), event.file.c_str());
            break;
          case DownloadEvent::Kind::failed:
            d.running = false;
            if (!tty) std::printf("%s: failed: %s\n", event.title.c_str(), event.reason.c_str());
            break;
        }
        dirty = true;
        if (!tty) std::fflush(stdout);
      },
      [&] {
        if (!tty) std::printf("the ferrox service left the bus\n");
        for (auto& [key, d] : live) d.running = false;
        dirty = true;
        std::fflush(stdout);
      });
  if (!watching) return kExitFailure;

  auto list = readListOrSay();
  if (!list) return kExitFailure;
  if (!tty) {
    printList(*list, nullptr);
    std::fflush(stdout);
  }
  const std::string listFile = platform::hostPath(downloads::kDownloadListPath);
  struct stat seen {};
  ::stat(listFile.c_str(), &seen);
  const WaitResult r = waitUntil([&] { return watch.lost(); }, std::nullopt,
                                 [&] {
                                   struct stat st {};
                                   if (::stat(listFile.c_str(), &st) == 0 &&
                                       (st.st_ino != seen.st_ino || st.st_mtim.tv_nsec != seen.st_mtim.tv_nsec ||
                                        st.st_mtim.tv_sec != seen.st_mtim.tv_sec || st.st_size != seen.st_size)) {
                                     seen = st;
                                     if (auto fresh = downloads::readDownloadList(nullptr)) {
                                       list = std::move(fresh);
                                       dirty = true;
                                     }
                                   }
                                   if (tty && dirty) {
                                     std::printf("\033[H\033[2J");
                                     printList(*list, &live);
                                     std::fflush(stdout);
                                   }
                                   dirty = false;
                                 },
                                 200ms);
  if (r == WaitResult::Interrupted) return kExitOk;
  std::fprintf(stderr, "pivane: the connection to the bus was lost\n");
  return kExitFailure;
}

int runDownloads(Invocation& invocation) {
  const ParsedOptions options = parseOptions(invocation.args, {}, {"watch"});
  if (!options.positional.empty()) throw UsageError("unexpected argument '" + options.positional[0] + "'");
  if (options.has("watch")) return watchDownloads();
  auto list = readListOrSay();
  if (!list) return kExitFailure;
  printList(*list, nullptr);
  return kExitOk;
}

const CommandRegistrar downloadRegistrar(
    {"download", "URL [--title T] [--output NAME] [--duration SECONDS] [--retries N]",
     "download a file through the service, with a progress bar, until it is finished", runDownload,
     "Adds the download to the download list (in progress), sends \"addDownload\" and follows\n"
     "the service's download signals: a progress bar on standard error, then \"TITLE: finished\n"
     "as FILE\" once the service has marked the record finished (an \"aac\" download is\n"
     "converted and finishes as FILE.m4a in the media downloads directory), or \"pivane:\n"
     "download failed: REASON\" as soon as it fails.  Any number can run at once.\n"
     "  --output NAME       the file name in the download directory (default: the URL's last\n"
     "                      path component)\n"
     "  --title T           the download's title (default: NAME without its extension)\n"
     "  --duration SECONDS  the track's duration, handed to the music-library import (default 0)\n"
     "  --retries N         when a try is cut off after part of the file came, try again up to\n"
     "                      N times, after 1 s, 2 s, 4 s ...; each continues where the last\n"
     "                      stopped (default 0)\n"
     "Exit status 1 when the download fails, when the service is not running (the record is\n"
     "taken out again) or leaves the bus, or when nothing moves for 65 s and the service\n"
     "does not answer.\n"});
const CommandRegistrar downloadsRegistrar(
    {"downloads", "[--watch]", "print the download list", runDownloads,
     "One line per record: its state, title, file name and URL.\n"
     "  --watch   then follow the downloads until Ctrl-C: on a terminal the list is redrawn\n"
     "            with a bar for each running download; otherwise each step is a line\n"
     "            (\"TITLE  FILE  40%\", \"TITLE: finished as FILE\", \"TITLE: failed: REASON\")\n"});

}  // namespace
}  // namespace pivane
