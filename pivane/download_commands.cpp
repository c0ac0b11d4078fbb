// "pivane download": a download through the service's Add, followed on its
// own object until it has finished, failed or been cancelled (Ctrl-C
// cancels it).  "pivane downloads" lists the downloads' objects and steers
// them.
#include "pivane/cli.h"
#include "pivane/download_objects_client.h"
#include "platform/bus/bus_connection.h"
#include "platform/bus/bus_signals.h"
#include "platform/core/path_util.h"
#include "platform/core/text.h"
#include "platform/net/url_escape.h"
#include "platform/plist/plist_codec.h"
#include "protocol/bus_names.h"
#include "protocol/command_payloads.h"
#include "protocol/download_objects.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>

namespace pivane {
namespace {

using platform::PlistDict;
using platform::PlistValue;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 128 plus 2, the number of SIGINT, which is how a shell reports a command ended by Ctrl-C.
// SIGTERM ends in this status too, because WaitResult::Interrupted does not tell the two signals
// apart.
constexpr int kExitInterrupted = 130;

bool isHttpUrl(const std::string& url) {
  return platform::startsWithIgnoringCase(url, "http://") || platform::startsWithIgnoringCase(url, "https://");
}

// The URL's last path component, decoded; "" when its path has none.
std::string lastComponentOfUrl(const std::string& url) {
  const size_t schemeEnd = url.find("://");
  const size_t pathStart = url.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
  if (pathStart == std::string::npos) return "";
  std::string path = url.substr(pathStart);
  // The query and fragment go before the last component is taken; otherwise "/a.mp3?u=/b" would
  // yield "b" instead of "a.mp3". With neither present, find_first_of returns npos and substr
  // keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  const std::string last = platform::lastPathComponent(path);
  if (last == "/") return "";
  // Decoding comes after the split, so a "%2F" inside the name does not divide it. The decoded
  // name may therefore hold a slash, which is why runDownload still puts it through
  // isPlainFileName. Text that cannot be decoded is used as it stands.
  return platform::percentDecode(last).value_or(last);
}

// Turns the text of --duration into an integer or a real for the Add payload, and throws
// UsageError for anything that is not a plain finite count of seconds from 0 to 1e9.
PlistValue parseDuration(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so end must reach the end of the text:
  // "12x" is refused. It also accepts "inf" and "nan", hence isfinite. The upper bound keeps the
  // cast to int64_t below within range.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0 || seconds > 1e9)
    throw UsageError("--duration wants a number of seconds, not '" + text + "'");
  // Whole numbers travel as integers and others as reals: "180" and "180.0" both give the integer
  // 180, "180.5" gives the real 180.5.
  if (seconds == std::floor(seconds)) return PlistValue(static_cast<int64_t>(seconds));
  return PlistValue(seconds);
}

// Asked anew for each drawing, so a resized window is noticed. The result is never 0: 80 stands in
// when fd is no terminal or reports no columns.
size_t terminalWidth(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The result is width + 2 characters long, brackets included. A fraction of 0.5 with width 10
// fills 5 cells and gives "[=====>    ]"; at 1.0 the bar is full and the arrow is left out.
std::string barOf(double fraction, size_t width) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const size_t filled = static_cast<size_t>(fraction * static_cast<double>(width));
  std::string bar(filled, '=');
  if (filled < width) bar += '>';
  bar.resize(width, ' ');
  return "[" + bar + "]";
}

// Two units at most: 65 gives "1m05s" and 3725 gives "1h02m", the seconds being dropped from one
// hour on.
std::string durationText(uint64_t seconds) {
  char buffer[32];
  if (seconds >= 3600)
    std::snprintf(buffer, sizeof buffer, "%lluh%02llum", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60));
  else
    std::snprintf(buffer, sizeof buffer, "%llum%02llus", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  return buffer;
}

// "12.0 MiB / 20.0 MiB  1.5 MiB/s  0m05s left" (what is known of it).
std::string amountsText(const DownloadView& d) {
  std::string text = byteText(d.received);
  // A total of 0 means the size is not known; the same test guards the divisions by total
  // elsewhere.
  if (d.total) text += " / " + byteText(d.total);
  if (d.state == protocol::kStateRunning) {
    text += "  " + byteText(d.rate) + "/s";
    // The first test prevents a division by zero, the second an unsigned difference that would
    // wrap round to a huge number. With 8 MiB to go at 1.5 MiB/s the integer division gives 5
    // seconds.
    if (d.rate && d.total > d.received) text += "  " + durationText((d.total - d.received) / d.rate) + " left";
  }
  return text;
}

// One line fitted to width: the bar takes what the text leaves.
std::string progressLine(const DownloadView& d, const std::string& name, size_t width) {
  // With an unknown total the bar stays empty at 0%, and only the byte count in the text shows
  // movement.
  const double fraction = d.total ? static_cast<double>(d.received) / static_cast<double>(d.total) : 0.0;
  std::string tail = " " + std::to_string(static_cast<int>(fraction * 100)) + "%  " + amountsText(d) + "  " + name;
  // The 12 is the smallest bar, 10 cells, plus its two brackets. With a tail of 50 characters,
  // width 80 leaves 80 - 50 - 2 = 28 cells, width 120 would leave 68 and is capped at 40, and
  // width 60 falls back to 10, so the line is then cut below.
  const size_t room = width > tail.size() + 12 ? std::min<size_t>(width - tail.size() - 2, 40) : 10;
  std::string line = barOf(fraction, room) + tail;
  // Stays one column short of the width: a line that fills the last column can wrap, and a
  // carriage return would then no longer reach its beginning.
  if (line.size() >= width) line.resize(width > 1 ? width - 1 : width);
  return line;
}

// Follows PropertiesChanged of one object (or of every download, for
// watch), and the service's presence.  A change only sets a flag: the
// properties are read again.
class ObjectWatch {
 public:
  // Returns true only once all the subscriptions are installed. With everyDownload set, path is
  // not used. The callbacks hold this, so the object has to stay where it is as long as the
  // subscriptions live.
  bool start(const std::string& path, bool everyDownload) {
    platform::BusSignalMatch changes;
    changes.sender = kServiceCenter;
    if (everyDownload)
      changes.pathNamespace = protocol::kDownloadObjectsPath;
    else
      changes.path = path;
    changes.interface = protocol::kPropertiesInterface;
    changes.member = "PropertiesChanged";
    changes_ = std::make_unique<platform::BusSignalSubscription>(
        platform::BusConnection::mainConnection(), changes, [this](const std::string&, const std::vector<platform::BusSignalValue>&) { changed = true; });
    // Property changes alone do not tell of downloads that are added or removed, so the object
    // manager is followed too. No member is set, which lets both its added and its removed signals
    // through.
    if (everyDownload) {
      platform::BusSignalMatch objects;
      objects.sender = kServiceCenter;
      objects.path = protocol::kServicePath;
      objects.interface = protocol::kObjectManagerInterface;
      objects_ = std::make_unique<platform::BusSignalSubscription>(
          platform::BusConnection::mainConnection(), objects, [this](const std::string&, const std::vector<platform::BusSignalValue>&) { changed = true; });
    }
    platform::BusSignalMatch owner;
    owner.sender = "org.freedesktop.DBus";
    owner.path = "/org/freedesktop/DBus";
    owner.interface = "org.freedesktop.DBus";
    owner.member = "NameOwnerChanged";
    // Argument 0 of NameOwnerChanged is the name concerned; matching it keeps the comings and
    // goings of other bus names away from the callback.
    owner.arguments.push_back({0, kServiceCenter});
    owner_ = std::make_unique<platform::BusSignalSubscription>(
        platform::BusConnection::mainConnection(), owner, [this](const std::string&, const std::vector<platform::BusSignalValue>& args) {
          // The arguments are the name, its old owner and its new owner. An empty new owner means
          // that nobody holds the name any more; a handover to another owner has a non-empty one
          // and is not counted as leaving.
          const std::string* newOwner = args.size() > 2 ? std::get_if<std::string>(&args[2]) : nullptr;
          if (newOwner && newOwner->empty()) serviceLeft = true;
        });
    using State = platform::BusSignalSubscription::State;
    auto all = [this] {
      std::vector<platform::BusSignalSubscription*> list{changes_.get(), owner_.get()};
      if (objects_) list.push_back(objects_.get());
      return list;
    };
    // The answers to the subscriptions arrive through the main loop, so it has to run here. The
    // wait ends when none is pending, whether installed or failed; the loop after it tells which.
    const WaitResult r = waitUntil(
        [&] {
          for (auto* s : all())
            if (s->state() == State::Pending) return false;
          return true;
        },
        10s);
    // A signal during the wait ends the start without a message.
    if (r == WaitResult::Interrupted) return false;
    for (auto* s : all()) {
      // One subscription that is not installed fails the whole start. Still pending means the 10
      // seconds passed; a settled one without an error text is reported as a lost connection.
      if (s->state() == State::Installed) continue;
      std::fprintf(stderr, "pivane: cannot follow the downloads: %s\n",
                   s->state() == State::Pending ? "the bus did not answer"
                   : s->error().empty()         ? "the bus connection was lost"
                                                : s->error().c_str());
      return false;
    }
    return true;
  }
  bool lost() const {
    using State = platform::BusSignalSubscription::State;
    // objects_ is null when a single download is followed, and all three are null before start, so
    // null pointers are skipped.
    for (const auto* s : {changes_.get(), owner_.get(), objects_.get()})
      if (s && s->state() == State::Lost) return true;
    return false;
  }

  // Set by the callbacks and cleared by the reader just before it reads. Clearing it after the
  // read could wipe out a change that came in meanwhile.
  bool changed = false;
  // Nothing here sets this back to false: once the service has left, the watch counts as over even
  // if the name gets a new owner.
  bool serviceLeft = false;

 private:
  std::unique_ptr<platform::BusSignalSubscription> changes_;
  std::unique_ptr<platform::BusSignalSubscription> objects_;
  std::unique_ptr<platform::BusSignalSubscription> owner_;
};

// Checks all the arguments before the Add call, so a usage error leaves no download behind. After
// Add it works on the object path from the reply: subscribe, read through refresh until result is
// set, and cancel on a signal.
int runDownload(Invocation& invocation) {
  const ParsedOptions options = parseOptions(invocation.args, {"title", "output", "duration", "retries"}, {"detach"});
  if (options.positional.size() != 1) throw UsageError("one URL, please");
  const std::string url = options.positional[0];
  if (!isHttpUrl(url)) throw UsageError("the URL must be http:// or https://");
  const std::string fromUrl = lastComponentOfUrl(url);
  const std::string output = options.value("output").value_or(fromUrl);
  if (!platform::isPlainFileName(output))
    throw UsageError(options.has("output") ? "--output must be a plain file name"
                                           : "the URL names no file; give --output NAME");
  std::string title = options.value("title").value_or(platform::deletingPathExtension(output));
  // Reached by an explicit empty --title as well as by a file name that has nothing left without
  // its extension.
  if (title.empty()) title = output;
  const PlistValue duration = parseDuration(options.value("duration").value_or("0"));
  int64_t retries = 0;
  if (auto text = options.value("retries")) {
    char* end = nullptr;
    const long n = std::strtol(text->c_str(), &end, 10);
    // *end catches trailing text such as "3x". A number too large for long comes back from strtol
    // as its largest or smallest value, so the range test refuses it too.
    if (text->empty() || *end != '\0' || n < 0 || n > 30)
      throw UsageError("--retries wants a count from 0 to 30, not '" + *text + "'");
    retries = n;
  }
  // The name expected after conversion, "a.m4a" for "a.aac" and otherwise output itself. It is not
  // sent to the service; it only serves to recognise at the end that a conversion was due.
  const std::string converted =
      platform::pathExtension(output) == "aac" ? platform::replacingPathExtension(output, "m4a") : output;

  const bool detach = options.has("detach");
  PlistDict add{{protocol::kUrlKey, url},
                {protocol::kOutputFilenameKey, output},
                {protocol::kTitleKey, title},
                {protocol::kDurationKey, duration}};
  // Without retries the key is left out of the payload altogether, instead of being sent as 0.
  if (retries) add.set(protocol::kRetriesKey, retries);
  platform::BusCallFailure failure;
  auto reply =
      callService(protocol::kServicePath, protocol::kDownloadsManagerInterface, protocol::kAddMethod, {add}, &failure);
  const std::string* path = reply ? reply->asString() : nullptr;
  if (!path) {
    // A reply that is not a string carries no failure of its own, so one is made up. Its empty
    // name keeps it out of the "refused" branch below.
    if (reply) failure = {"", "the service answered no download"};
    // Errors under the service's own prefix mean it looked at the request and declined it; others,
    // such as a missing service, go through describeFailure.
    if (failure.name.rfind("org.brel.ferrox.Error.", 0) == 0)
      std::fprintf(stderr, "pivane: download refused: %s\n", failure.message.c_str());
    else
      std::fprintf(stderr, "pivane: %s\n", describeFailure(failure).c_str());
    return kExitFailure;
  }
  // The last component of the object path is the number that "pivane downloads" takes: steer
  // appends it to kDownloadObjectsPath to get the path back.
  const std::string number = platform::lastPathComponent(*path);
  if (detach) {
    std::printf("%s\n", number.c_str());
    return kExitOk;
  }
  ObjectWatch watch;
  // The subscriptions are in place before the first read, so a change that falls between the two
  // still sets the flag.
  if (!watch.start(*path, false)) return kExitFailure;

  const bool tty = ::isatty(STDERR_FILENO);
  // The download may have moved on, or even finished, before the subscription was installed, so
  // the first pass reads without waiting for a signal.
  watch.changed = true;
  bool drawn = false;
  // Below any real step, so that 0% is printed once.
  int shownTenth = -1;
  std::string shownState;
  // Closes the unfinished progress line before a message is printed. Clearing drawn keeps a second
  // call from adding an empty line.
  auto endLine = [&] {
    if (drawn) std::fprintf(stderr, "\n");
    drawn = false;
  };
  std::optional<DownloadView> last;
  // The exit status once the outcome is known; setting it is what ends the wait.
  std::optional<int> result;
  auto refresh = [&] {
    if (result) return;
    watch.changed = false;
    platform::BusCallFailure readFailure;
    std::optional<DownloadView> view = fetchDownload(*path, &readFailure);
    if (!view) {
      // Only a failure that shows the object or the service to be gone ends the command. After any
      // other, result stays empty and a later pass reads again, about a second on if no signal
      // comes first.
      if (watch.serviceLeft || readFailure.name.find("UnknownObject") != std::string::npos ||
          readFailure.name.find("ServiceUnknown") != std::string::npos ||
          readFailure.name.find("NameHasNoOwner") != std::string::npos) {
        endLine();
        std::fprintf(stderr, "pivane: the ferrox service left the bus; download %s is kept in the list\n",
                     number.c_str());
        result = kExitFailure;
      }
      return;
    }
    last = view;
    const DownloadView& d = *view;
    if (d.state == protocol::kStateFinished) {
      endLine();
      std::printf("%s: finished as %s\n", title.c_str(), d.file.c_str());
      // The output was an "aac" file and the finished file still is one, so the conversion did not
      // take place. The download itself counts as a success all the same.
      if (converted != output && platform::pathExtension(d.file) == "aac")
        std::fprintf(stderr, "pivane: the conversion to m4a failed; the download is kept as %s\n", d.file.c_str());
      result = kExitOk;
      return;
    }
    if (d.state == protocol::kStateFailed) {
      endLine();
      std::fprintf(stderr, "pivane: download failed: %s\n", d.error.c_str());
      result = kExitFailure;
      return;
    }
    if (d.state == protocol::kStateCancelled) {
      endLine();
      std::fprintf(stderr, "pivane: download %s was cancelled\n", number.c_str());
      result = kExitFailure;
      return;
    }
    if (tty) {
      const std::string name = d.state == protocol::kStateRunning ? output : output + " (" + d.state + ")";
      // Goes back to the first column and erases the line before drawing, so a shorter line leaves
      // no remains of a longer one. There is no newline, which is why drawn is set.
      std::fprintf(stderr, "\r\033[K%s", progressLine(d, name, terminalWidth(STDERR_FILENO)).c_str());
      drawn = true;
    } else {
      // Without a terminal a state is printed only when it changes; running is left out because
      // the percentages below stand for it.
      if (d.state != shownState && d.state != protocol::kStateRunning)
        std::fprintf(stderr, "%s: %s\n", output.c_str(), d.state.c_str());
      // Integer division gives whole tenths: 45 of 100 bytes is step 4, printed as "40%". A jump
      // from step 2 to step 5 prints only "50%".
      const int tenth = d.total ? static_cast<int>(10 * d.received / d.total) : 0;
      // Steps only go up, so a count that falls back prints nothing until it passes the highest
      // step shown. With an unknown total the second test allows a single "0%".
      if (tenth > shownTenth && (d.total || shownTenth < 0)) {
        shownTenth = tenth;
        std::fprintf(stderr, "%s: %d%%\n", output.c_str(), tenth * 10);
      }
    }
    shownState = d.state;
    std::fflush(stderr);
  };
  // The reads run inside the wait, where Ctrl-C is caught; a change is
  // read at once, and every second in any case.
  auto lastRead = Clock::now() - 1h;
  const WaitResult r = waitUntil([&] { return result.has_value() || watch.lost(); }, std::nullopt,
                                 [&] {
                                   // Comes before the read so that the command ends without
                                   // another call. A result that is already set is kept.
                                   if (watch.serviceLeft && !result) {
                                     endLine();
                                     std::fprintf(stderr,
                                                  "pivane: the ferrox service left the bus; download %s is kept in "
                                                  "the list\n",
                                                  number.c_str());
                                     result = kExitFailure;
                                     return;
                                   }
                                   // Passes come every 50 ms, but most need no call: a read
                                   // happens when a signal has set the flag or a second has gone
                                   // by since the last one.
                                   if (!watch.changed && Clock::now() - lastRead < 1s) return;
                                   lastRead = Clock::now();
                                   refresh();
                                 },
                                 50ms);
  // The handler for the signal ended with the wait, so a second Ctrl-C during the cancel call ends
  // the process as usual. The status is 130 whether or not the cancel succeeds.
  if (r == WaitResult::Interrupted) {
    endLine();
    platform::BusCallFailure cancelFailure;
    if (callService(*path, protocol::kDownloadInterface, protocol::kCancelMethod, {}, &cancelFailure))
      std::fprintf(stderr, "pivane: interrupted; download %s cancelled\n", number.c_str());
    else
      std::fprintf(stderr, "pivane: interrupted; download %s not cancelled: %s\n", number.c_str(),
                   describeFailure(cancelFailure).c_str());
    return kExitInterrupted;
  }
  // The wait has no timeout, so ending it without a signal or a result means that watch.lost()
  // held.
  if (!result) {
    endLine();
    std::fprintf(stderr, "pivane: the connection to the bus was lost\n");
    return kExitFailure;
  }
  return *result;
}

// ---- pivane downloads ---------------------------------------------------------

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  // Taken as unsigned char so that bytes from 0x80 on, as in UTF-8 text, are not negative and do
  // not fall under the control-character test; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The comma goes in front of each object but the first, so none trails the last one. An empty list
// prints as "[]" on one line.
void printJson(const std::vector<DownloadView>& downloads) {
  std::printf("[");
  for (size_t i = 0; i < downloads.size(); ++i) {
    const DownloadView& d = downloads[i];
    std::printf(
        "%s\n  {\"number\": %llu, \"state\": %s, \"received\": %llu, \"total\": %llu, \"rate\": %llu, "
        "\"queuePosition\": %u, \"title\": %s, \"file\": %s, \"url\": %s, \"error\": %s}",
        i ? "," : "", static_cast<unsigned long long>(d.number), jsonString(d.state).c_str(),
        static_cast<unsigned long long>(d.received), static_cast<unsigned long long>(d.total),
        static_cast<unsigned long long>(d.rate), d.queuePosition, jsonString(d.title).c_str(),
        jsonString(d.file).c_str(), jsonString(d.url).c_str(), jsonString(d.error).c_str());
  }
  std::printf("%s]\n", downloads.empty() ? "" : "\n");
}

std::string cut(std::string text, size_t width) {
  if (text.size() > width) text.resize(width);
  return text;
}

// The table: NUMBER STATE RECEIVED/TOTAL RATE TITLE FILE, fitted to width
// (0: not fitted) with, for a terminal, a bar for each running download.
void printTable(const std::vector<DownloadView>& downloads, size_t width, bool bars) {
  if (downloads.empty()) {
    std::printf("no downloads\n");
    return;
  }
  // 5 is the length of the heading "TITLE", so the column is never narrower than its own heading.
  size_t titleWidth = 5;
  for (const auto& d : downloads) titleWidth = std::max(titleWidth, d.title.size());
  // The cap applies only when fitting to a width; piped output takes its column from the longest
  // title.
  if (width) titleWidth = std::min<size_t>(titleWidth, 24);
  auto line = [&](std::string text) {
    if (width && text.size() >= width) text.resize(width - 1);
    std::printf("%s\n", text.c_str());
  };
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%-4s  %-9s  %-21s  %-11s  %-*s  %s", "N", "STATE", "RECEIVED/TOTAL", "RATE",
                static_cast<int>(titleWidth), "TITLE", "FILE");
  line(buffer);
  for (const auto& d : downloads) {
    std::string amounts = byteText(d.received) + "/" + (d.total ? byteText(d.total) : std::string("?"));
    std::string rate = d.state == protocol::kStateRunning ? byteText(d.rate) + "/s" : "-";
    // A queued download with a non-zero position shows it, as in "queued 3"; the other states
    // appear as they are.
    std::string state =
        d.state == protocol::kStateQueued && d.queuePosition ? "queued " + std::to_string(d.queuePosition) : d.state;
    // The %-*s format pads a short title but does not shorten a long one, so cut does that to keep
    // the columns behind it aligned.
    std::snprintf(buffer, sizeof buffer, "%-4llu  %-9s  %-21s  %-11s  %-*s  ",
                  static_cast<unsigned long long>(d.number), state.c_str(), amounts.c_str(), rate.c_str(),
                  static_cast<int>(titleWidth), cut(d.title, titleWidth).c_str());
    std::string text = buffer + d.file;
    if (d.state == protocol::kStateFailed && !d.error.empty()) text += "  (" + d.error + ")";
    line(text);
    // Indented by six columns, so the bar gets the width less 6: 74 on an 80-column terminal. The
    // name is empty because the row above already shows title and file.
    if (bars && d.state == protocol::kStateRunning) line("      " + progressLine(d, "", width ? width - 6 : 80));
  }
}

// Sends one method call per download. A failed call is reported and the remaining numbers are
// still tried; the status is 1 if at least one failed.
int steer(const std::string& action, const std::vector<std::string>& numbers) {
  static const std::map<std::string, std::string> methods{{"pause", protocol::kPauseMethod},
                                                          {"resume", protocol::kResumeMethod},
                                                          {"cancel", protocol::kCancelMethod},
                                                          {"retry", protocol::kRetryMethod},
                                                          {"remove", protocol::kRemoveMethod}};
  // at() throws for a word that is not in the map, so the words runDownloads lets through have to
  // match these keys.
  const std::string& method = methods.at(action);
  if (numbers.empty()) throw UsageError(action + " wants the numbers of downloads");
  // All numbers are checked before the first call: in "cancel 3 4 x" the bad word stops the
  // command while 3 and 4 are still untouched. Digits only also keeps the text a single component
  // of the object path; "0" and "07" are refused.
  for (const std::string& n : numbers)
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n[0] == '0')
      throw UsageError("'" + n + "' is not a download number");
  int status = kExitOk;
  for (const std::string& n : numbers) {
    platform::BusCallFailure failure;
    const std::string path = std::string(protocol::kDownloadObjectsPath) + "/" + n;
    if (!callService(path, protocol::kDownloadInterface, method, {}, &failure)) {
      // The method names come from the fixed table above, so an unknown method is read like an
      // unknown object: nothing is there under that number.
      const bool unknown = failure.name.find("UnknownObject") != std::string::npos ||
                           failure.name.find("UnknownMethod") != std::string::npos;
      std::fprintf(stderr, "pivane: download %s: %s\n", n.c_str(),
                   unknown ? "no such download" : describeFailure(failure).c_str());
      status = kExitFailure;
    }
  }
  return status;
}

// The downloads until Ctrl-C: on a terminal the table is redrawn, fitted to
// its width, with the last events (failures, cancellations, the service
// leaving) beneath; elsewhere one line per event.
int watchDownloads(bool json) {
  // With --json the output is treated as if it were not a terminal, so no escape sequences get in
  // among it.
  const bool tty = ::isatty(STDOUT_FILENO) && !json;
  ObjectWatch watch;
  if (!watch.start({}, true)) return kExitFailure;
  // The downloads as of the last successful read, by number. Comparing the next read with it
  // yields the events, and the table is drawn from it.
  std::map<uint64_t, DownloadView> known;
  std::deque<std::string> events;
  bool first = true;
  // Set by the pass that notices the service leaving. That pass still draws the last known table
  // with the note beneath; later ones return at once and leave it standing.
  bool gone = false;
  auto note = [&](std::string text) {
    if (tty) {
      events.push_back(std::move(text));
      while (events.size() > 5) events.pop_front();
    } else {
      std::printf("%s\n", text.c_str());
    }
  };
  auto refresh = [&] {
    watch.changed = false;
    if (gone) return;
    if (watch.serviceLeft) {
      gone = true;
      note("the ferrox service left the bus");
    }
    std::optional<std::vector<DownloadView>> downloads;
    if (!gone) downloads = fetchDownloads();
    if (downloads) {
      std::map<uint64_t, DownloadView> now;
      for (const auto& d : *downloads) {
        auto before = known.find(d.number);
        // A number not seen before is news except in the first read, where it was simply there
        // already; a known one is news when its state differs.
        const bool news = before == known.end() ? !first : before->second.state != d.state;
        if (!tty && (d.state == protocol::kStateRunning || d.state == protocol::kStateFinished) && d.total) {
          const int tenth = static_cast<int>(10 * d.received / d.total);
          // -1 stands for nothing shown yet, so a download that is new or has just learned its
          // total prints its first step. Going from 390 to 410 of 1000 bytes moves from step 3 to
          // step 4 and prints "40%".
          const int shown = before == known.end() || !before->second.total
                                ? -1
                                : static_cast<int>(10 * before->second.received / before->second.total);
          if (tenth != shown) std::printf("%s  %s  %d%%\n", d.title.c_str(), d.file.c_str(), tenth * 10);
        }
        // Off the terminal there is no table to start from, so the first read reports each
        // download's present state as an event.
        if (news || (first && !tty)) {
          if (d.state == protocol::kStateFinished)
            note(d.title + ": finished as " + d.file);
          else if (d.state == protocol::kStateFailed)
            note(d.title + ": failed: " + d.error);
          else if (d.state == protocol::kStateCancelled)
            note(d.title + ": cancelled");
          else if (!tty || d.state == protocol::kStatePaused)
            note(d.title + ": " + d.state);
        }
        now[d.number] = d;
      }
      // Whatever was known and is missing from the new read has been taken out of the list. This
      // has to come before known is replaced.
      for (const auto& [number, d] : known)
        if (!now.count(number)) note(d.title + ": removed");
      if (first && !tty && !json && now.empty()) std::printf("no downloads\n");
      known = std::move(now);
      first = false;
    }
    // Runs even when the read failed, drawing the last known downloads again. The map hands them
    // over in order of number.
    if (tty) {
      std::vector<DownloadView> list;
      for (const auto& [n, d] : known) list.push_back(d);
      std::printf("\033[H\033[2J");
      printTable(list, terminalWidth(STDOUT_FILENO), true);
      for (const auto& e : events) {
        std::string text = e;
        const size_t width = terminalWidth(STDOUT_FILENO);
        if (text.size() >= width) text.resize(width - 1);
        std::printf("%s\n", text.c_str());
      }
    } else if (json && downloads) {
      std::vector<DownloadView> list;
      for (const auto& [n, d] : known) list.push_back(d);
      printJson(list);
    }
    std::fflush(stdout);
  };
  // Runs before the wait, so the list appears at once; a signal here still ends the process in the
  // usual way. The subscriptions already stand, so changes from now on are caught.
  refresh();
  const WaitResult r = waitUntil([&] { return watch.lost(); }, std::nullopt,
                                 [&] {
                                   // A terminal is redrawn on each 250 ms pass, which also adapts
                                   // the table to a resized window. Elsewhere a read needs a
                                   // change, as repeated output would be of no use.
                                   if (watch.changed || watch.serviceLeft || tty) refresh();
                                 },
                                 250ms);
  // Ctrl-C is the normal way out of the watch, hence status 0, unlike runDownload, where it
  // cancels.
  if (r == WaitResult::Interrupted) return kExitOk;
  std::fprintf(stderr, "pivane: the connection to the bus was lost\n");
  return kExitFailure;
}

// A first positional word selects an action, and --watch and --json then have no effect; without
// one the downloads are listed or watched.
int runDownloads(Invocation& invocation) {
  const ParsedOptions options = parseOptions(invocation.args, {}, {"watch", "json"});
  if (!options.positional.empty()) {
    const std::string& action = options.positional[0];
    const std::vector<std::string> rest(options.positional.begin() + 1, options.positional.end());
    if (action == "clear") {
      if (!rest.empty()) throw UsageError("clear takes no numbers");
      platform::BusCallFailure failure;
      if (!callService(protocol::kServicePath, protocol::kDownloadsManagerInterface, protocol::kClearMethod, {},
                       &failure)) {
        std::fprintf(stderr, "pivane: %s\n", describeFailure(failure).c_str());
        return kExitFailure;
      }
      return kExitOk;
    }
    if (action == "pause" || action == "resume" || action == "cancel" || action == "retry" || action == "remove")
      return steer(action, rest);
    throw UsageError("unknown action '" + action + "'");
  }
  if (options.has("watch")) return watchDownloads(options.has("json"));
  auto downloads = fetchDownloads();
  if (!downloads) return kExitFailure;
  if (options.has("json"))
    printJson(*downloads);
  else
    printTable(*downloads, ::isatty(STDOUT_FILENO) ? terminalWidth(STDOUT_FILENO) : 0, false);
  return kExitOk;
}

// The options named here are only text for the help. A new one also has to go into the
// parseOptions lists in runDownload, or it is refused as unknown.
const CommandRegistrar downloadRegistrar(
    {"download", "URL [--title T] [--output NAME] [--duration SECONDS] [--retries N] [--detach]",
     "download a file through the service, with a progress bar, until it is finished", runDownload,
     "Adds the download (the service's Add, which writes its record in the download list) and\n"
     "follows its own object: a bar with bytes, rate and time left on standard error, then\n"
     "\"TITLE: finished as FILE\" (an \"aac\" download is converted and finishes as FILE.m4a in\n"
     "the media downloads directory), or \"pivane: download failed: REASON\" and exit status 1.\n"
     "Ctrl-C cancels the download (exit status 130).  Any number can run at once.\n"
     "  --output NAME       the file name in the download directory (default: the URL's last\n"
     "                      path component)\n"
     "  --title T           the download's title (default: NAME without its extension)\n"
     "  --duration SECONDS  the track's duration, handed to the music-library import (default 0)\n"
     "  --retries N         the service tries a transient failure (a 5xx, 408 or 429 answer, a\n"
     "                      reset, a drop, a time-out) again up to N times, after growing\n"
     "                      pauses, from what came where the server allows it (default 0)\n"
     "  --detach            print the download's number and return at once\n"
     "Exit status 1 when the download is refused, fails or is cancelled, when the service is\n"
     "not running or leaves the bus.\n"});
// A new action word needs its place in the test in runDownloads and in the method table of steer
// as well as in this text.
const CommandRegistrar downloadsRegistrar(
    {"downloads", "[--json] [--watch] | pause|resume|cancel|retry|remove N... | clear",
     "list the downloads, or steer them", runDownloads,
     "One line per download: its number, state, bytes received and total, rate, title and\n"
     "file (a failed one with its reason).\n"
     "  --json    the same as a JSON array of objects (number, state, received, total, rate,\n"
     "            queuePosition, title, file, url, error)\n"
     "  --watch   then follow the downloads until Ctrl-C: on a terminal the table is redrawn,\n"
     "            fitted to its width, with a bar for each running download and the last\n"
     "            failures, cancellations and the service leaving beneath; otherwise each\n"
     "            step is a line (\"TITLE  FILE  40%\", \"TITLE: finished as FILE\",\n"
     "            \"TITLE: failed: REASON\", \"TITLE: cancelled\")\n"
     "  pause N...   pause downloads (queued or running); their partials are kept\n"
     "  resume N...  queue paused downloads again; they continue from their partials\n"
     "  cancel N...  cancel downloads; what they received goes\n"
     "  retry N...   queue failed or cancelled downloads again\n"
     "  remove N...  take finished, failed or cancelled downloads out of the list (their\n"
     "               files stay)\n"
     "  clear        remove every finished, failed and cancelled download\n"});

}  // namespace
}  // namespace pivane
