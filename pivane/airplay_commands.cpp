// "pivane airplay": send a video to an AirPlay receiver through the
// service, pause and resume it, stop it, and ask what it is doing.
#include "pivane/airplay_discovery.h"
#include "pivane/cli.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pivane {
namespace {

// The state names and the default of 5 seconds are written out by hand and have to change together
// with stateName() and kDefaultDiscoveryTime.
const char* kAirplayDetails =
    "  pivane airplay play RECEIVER VIDEO_URL    the receiver plays VIDEO_URL; RECEIVER is\n"
    "                                            HOST:PORT ([ADDRESS]:PORT for IPv6), or a\n"
    "                                            name that \"devices\" lists (exact, or a\n"
    "                                            unique prefix; a text with a \":\" is HOST:PORT),\n"
    "                                            looked up for up to pivane's --timeout\n"
    "  pivane airplay pause                      pause, or resume when paused\n"
    "  pivane airplay stop                       stop the video\n"
    "  pivane airplay state [--watch]            print none, playing or paused; with --watch,\n"
    "                                            print every change until SIGINT\n"
    "  pivane airplay devices [--timeout S]      list the receivers on the network (through\n"
    "                                            Avahi, for up to S seconds, default 5): name,\n"
    "                                            HOST:PORT, model and device id, tab-separated\n"
    "The service answers none of play, pause and stop: \"state\" tells how they went.\n";

// How long "devices" waits at most; it ends as soon as Avahi has reported
// what it knows, usually within a second.
constexpr std::chrono::seconds kDefaultDiscoveryTime{5};

// The receiver's address as the service reads it: a host, a colon and a
// port number.
bool isReceiverAddress(const std::string& address) {
  // The last colon divides host from port, so the colons inside an IPv6 address stay with the
  // host: "[::1]:7000" gives "[::1]" and 7000. Both sides must be non-empty.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  unsigned long port = 0;
  for (size_t i = colon + 1; i < address.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(address[i]))) return false;
    port = port * 10 + static_cast<unsigned long>(address[i] - '0');
    // Testing the range after each digit keeps the number small however long the text is: 65536 is
    // refused at its fifth digit, before it could overflow. Port 0 passes the loop and is refused
    // at the end.
    if (port > 65535) return false;
  }
  for (size_t i = 0; i < colon; ++i)
    if (std::isspace(static_cast<unsigned char>(address[i]))) return false;
  return port > 0;
}

bool isHttpUrl(const std::string& url) {
  return (url.rfind("http://", 0) == 0 && url.size() > 7) || (url.rfind("https://", 0) == 0 && url.size() > 8);
}

// "none", "playing" or "paused"; none when the reply holds no known state.
std::optional<std::string> stateName(const platform::PlistDict& reply) {
  const auto value = platform::integerValue(platform::valueForKey(&reply, "playbackState"));
  if (!value) return std::nullopt;
  switch (*value) {
    case 0:
      return "none";
    case 1:
      return "playing";
    case 2:
      return "paused";
    default:
      return std::nullopt;
  }
}

// Asks the service once. By the time this returns nothing, the reason is already on stderr, so
// callers only have to turn it into an exit status.
std::optional<std::string> askState() {
  auto reply = sendCommand("airplayState", nullptr);
  if (!reply) return std::nullopt;  // the reason is printed
  auto name = stateName(*reply);
  if (!name) std::fprintf(stderr, "pivane: the service answered no playback state\n");
  return name;
}

// An IP address written without its port.
bool isBareAddress(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two kinds. The parsed bytes are dropped,
  // since only the syntax matters. Brackets are stripped first because inet_pton() does not accept
  // them: "[::1]" is tested as "::1".
  unsigned char bytes[16];
  std::string inner = text;
  if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  return inet_pton(AF_INET, inner.c_str(), bytes) == 1 || inet_pton(AF_INET6, inner.c_str(), bytes) == 1;
}

// Prints why discovery gave nothing; the exit status.
int discoveryFailed(const Discovery& discovery) {
  if (discovery.status == Discovery::Status::NoAvahi)
    std::fprintf(stderr, "pivane: Avahi is not running on the system bus (%s)\n", discovery.error.c_str());
  else
    std::fprintf(stderr, "pivane: looking for receivers failed: %s\n", discovery.error.c_str());
  return kExitFailure;
}

// Gives the names quoted and separated by commas, as in 'Den', 'Hall', for use inside an error
// message.
std::string nameList(const std::vector<Receiver>& receivers) {
  std::string out;
  for (const auto& receiver : receivers) out += (out.empty() ? "'" : ", '") + receiver.name + "'";
  return out;
}

// Both arguments are checked before any lookup, so a mistyped URL is reported at once instead of
// after a wait for the network. A name is turned into its address here, and the service receives
// an address either way.
int runPlay(const std::vector<std::string>& args) {
  if (args.size() != 2) throw UsageError("play wants a receiver (HOST:PORT or a name) and VIDEO_URL");
  if (!isHttpUrl(args[1])) throw UsageError("'" + args[1] + "' is not an http or https URL");
  std::string address = args[0];
  if (address.find(':') != std::string::npos || isBareAddress(address)) {
    if (!isReceiverAddress(address)) throw UsageError("'" + address + "' is not HOST:PORT");
  } else {
    const Discovery discovery = discoverReceivers(replyTimeout());
    if (discovery.status != Discovery::Status::Ok) return discoveryFailed(discovery);
    const auto matches = receiversNamed(discovery.receivers, address);
    if (matches.empty())
      throw UsageError("no receiver is named '" + address + "'" +
                       (discovery.receivers.empty() ? std::string(" (none found)")
                                                    : " (found: " + nameList(discovery.receivers) + ")"));
    // Discovery keeps one entry per name, so several matches mean that the text is a prefix of
    // more than one name. Playing on an arbitrary one is avoided by listing them all.
    if (matches.size() > 1) throw UsageError("'" + address + "' names several receivers: " + nameList(matches));
    // The discovered address already carries its port, and brackets for IPv6, so it has the same
    // form as a typed one.
    address = matches[0].address;
  }
  const platform::PlistDict payload{{"deviceIP", address}, {"videoURL", args[1]}};
  return sendCommand("startAirplay", &payload) ? kExitOk : kExitFailure;
}

int runDevices(const std::vector<std::string>& args) {
  const ParsedOptions options = parseOptions(args, {"timeout"});
  if (!options.positional.empty()) throw UsageError("unexpected argument '" + options.positional[0] + "'");
  std::chrono::milliseconds timeout = kDefaultDiscoveryTime;
  if (auto text = options.value("timeout")) {
    char* end = nullptr;
    const double seconds = std::strtod(text->c_str(), &end);
    // The end pointer must reach the end of the text, which refuses "5s"; an empty text would pass
    // that test and is caught separately. Writing !(seconds > 0) also refuses NaN, for which every
    // ordering comparison is false. The upper limit refuses infinity and keeps the conversion to
    // milliseconds in range.
    if (text->empty() || end != text->c_str() + text->size() || !(seconds > 0) || seconds > 86400)
      throw UsageError("--timeout wants a number of seconds (up to 86400), not '" + *text + "'");
    // Rounding up keeps a tiny positive time from becoming zero: 0.0004 seconds give 1 ms.
    timeout = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
  }
  const Discovery discovery = discoverReceivers(timeout);
  if (discovery.status != Discovery::Status::Ok) return discoveryFailed(discovery);
  // Finding nothing is not a failure: the note goes to stderr, stdout stays empty for scripts and
  // the exit status is still success.
  if (discovery.receivers.empty()) std::fprintf(stderr, "pivane: no AirPlay receivers found\n");
  // An unknown model or device id prints as "-", so each line keeps four non-empty columns even
  // for tools that merge adjacent tabs.
  auto field = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  for (const auto& receiver : discovery.receivers)
    std::printf("%s\t%s\t%s\t%s\n", receiver.name.c_str(), receiver.address.c_str(), field(receiver.model).c_str(),
                field(receiver.deviceId).c_str());
  return kExitOk;
}

int runState(const std::vector<std::string>& args) {
  const ParsedOptions options = parseOptions(args, {}, {"watch"});
  if (!options.positional.empty()) throw UsageError("unexpected argument '" + options.positional[0] + "'");
  if (!options.has("watch")) {
    auto name = askState();
    if (!name) return kExitFailure;
    std::printf("%s\n", name->c_str());
    return kExitOk;
  }
  // Empty until the first answer, which therefore counts as a change and is printed. The answers
  // playing, playing, paused give two lines.
  std::optional<std::string> last;
  bool failed = false;
  // No time limit is passed, so the watch goes on until a request fails or the user interrupts it.
  // The state is polled every 500 ms, and a change that reverts between two polls goes unnoticed.
  const WaitResult r = waitUntil([&] { return failed; }, std::nullopt,
                                 [&] {
                                   auto name = askState();
                                   if (!name) {
                                     failed = true;
                                     return;
                                   }
                                   if (name != last) {
                                     std::printf("%s\n", name->c_str());
                                     // Output to a pipe is buffered in blocks; without the flush a
                                     // reading program would see changes long after they happened.
                                     std::fflush(stdout);
                                     last = name;
                                   }
                                 },
                                 std::chrono::milliseconds(500));
  // An interrupt is the normal way to end a watch and counts as success. Ending through the failed
  // flag does not.
  return r == WaitResult::Interrupted ? kExitOk : kExitFailure;
}

int runAirplay(Invocation& invocation) {
  if (invocation.args.empty()) throw UsageError("a subcommand is missing");
  const std::string word = invocation.args[0];
  // Skipping the first argument is valid only because the empty list was refused above.
  const std::vector<std::string> rest(invocation.args.begin() + 1, invocation.args.end());
  if (word == "play") return runPlay(rest);
  if (word == "pause" || word == "stop") {
    if (!rest.empty()) throw UsageError(word + " takes no arguments");
    return sendCommand(word == "pause" ? "pauseAirplay" : "stopAirplay", nullptr) ? kExitOk : kExitFailure;
  }
  if (word == "state") return runState(rest);
  if (word == "devices") return runDevices(rest);
  throw UsageError("unknown subcommand '" + word + "'");
}

// Constructed during static initialization, before main() runs. This object is the only thing here
// that refers to runAirplay(), so removing it would leave the subcommands unreachable.
const CommandRegistrar registrar({"airplay",
                                  "play RECEIVER VIDEO_URL | pause | stop | state [--watch] | devices [--timeout S]",
                                  "play a video on an AirPlay receiver, pause, stop, report, list receivers",
                                  runAirplay, kAirplayDetails});

}  // namespace
}  // namespace pivane
