// "pivane airplay": send a video to an AirPlay receiver through the
// service, pause and resume it, stop it, and ask what it is doing.
#include "pivane/airplay_bus.h"
#include "pivane/airplay_discovery.h"
#include "pivane/cli.h"
#include "platform/bus/bus_connection.h"
#include "platform/bus/bus_signals.h"
#include "protocol/airplay_interface.h"
#include "protocol/bus_errors.h"
#include "protocol/bus_names.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pivane {
namespace {

// The text ends with its own newline, because printCommandHelp prints the details without adding
// one.
const char* kAirplayDetails =
    "  pivane airplay play RECEIVER VIDEO_URL [--start S]\n"
    "                                            the receiver plays VIDEO_URL (from S seconds);\n"
    "                                            RECEIVER is HOST:PORT ([ADDRESS]:PORT for IPv6,\n"
    "                                            [fe80::1%eth0]:PORT with a zone), or a name that\n"
    "                                            \"devices\" lists (exact, or a unique prefix, in\n"
    "                                            any case; a text with a \":\" is HOST:PORT),\n"
    "                                            looked up for up to pivane's --timeout; exits 1\n"
    "                                            with the reason when the receiver refuses or\n"
    "                                            cannot be reached\n"
    "  pivane airplay pause                      pause, or resume when paused\n"
    "  pivane airplay resume                     resume\n"
    "  pivane airplay seek S                     go to S seconds\n"
    "  pivane airplay stop                       stop the video\n"
    "  pivane airplay state [--watch]            print the state (none, loading, playing,\n"
    "                                            paused), position/duration in seconds and the\n"
    "                                            receiver; with --watch, every change until\n"
    "                                            SIGINT\n"
    "  pivane airplay devices [--timeout S]      list the receivers on the network (through\n"
    "                                            Avahi, for up to S seconds, default 5): name,\n"
    "                                            HOST:PORT, model and device id, tab-separated\n"
    "pause, resume, seek and stop exit 1 when nothing plays.\n";

// How long "play" waits for the service's answer: the receiver's own limit
// (10 s) and a name lookup come before it.
constexpr std::chrono::seconds kPlayAnswerTime{40};

// How long "devices" waits at most; it ends as soon as Avahi has reported
// what it knows, usually within a second.
constexpr std::chrono::seconds kDefaultDiscoveryTime{5};

// The receiver's address as the service reads it: a host, a colon and a
// port number.
bool isReceiverAddress(const std::string& address) {
  // The last colon divides host and port, so the colons inside a bracketed IPv6 address stay in
  // the host: "[fe80::1%eth0]:7000" gives the host "[fe80::1%eth0]" and the port 7000.
  const size_t colon = address.rfind(':');
  // Refuses a text without a colon, an empty host (":7000") and an empty port ("host:").
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  unsigned long port = 0;
  for (size_t i = colon + 1; i < address.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(address[i]))) return false;
    port = port * 10 + static_cast<unsigned long>(address[i] - '0');
    // Testing after each digit keeps port from overflowing however long the text is: "99999999" is
    // refused at its fifth digit, when port is 99999.
    if (port > 65535) return false;
  }
  for (size_t i = 0; i < colon; ++i)
    if (std::isspace(static_cast<unsigned char>(address[i]))) return false;
  // An all-zero port such as "host:0" gets through the loop and is refused here.
  return port > 0;
}

bool isHttpUrl(const std::string& url) {
  return (url.rfind("http://", 0) == 0 && url.size() > 7) || (url.rfind("https://", 0) == 0 && url.size() > 8);
}

// Prints why a call failed; the exit status.
int callFailed(const AirplayCallError& error) {
  std::fprintf(stderr, "pivane: %s\n", error.message.c_str());
  return kExitFailure;
}

// Reads the properties once, within pivane's reply timeout. On failure the reason is already on
// stderr, so callers just return kExitFailure and print nothing more.
std::optional<AirplayStatus> askStatus() {
  AirplayCallError error;
  auto status = readAirplayStatus(replyTimeout(), &error);
  if (!status) callFailed(error);
  return status;
}

// Runs one method that answers quickly and turns the outcome into an exit status; success prints
// nothing. runPlay does not use it, because its answer may take longer than the ordinary reply
// timeout.
int call(const std::string& method, const std::vector<platform::BusSignalValue>& arguments = {}) {
  AirplayCallError error;
  if (!callAirplay(method, arguments, replyTimeout(), &error)) return callFailed(error);
  return kExitOk;
}

// Reads a position in seconds, zero included. The UsageError it throws reaches runCommandLine,
// which prints the command's usage and exits 2.
double secondsArgument(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end must be the end of the text:
  // "12.5" passes, "12.5s" does not. It also reads "inf" and "nan", which isfinite refuses.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0)
    throw UsageError("'" + text + "' is not a number of seconds");
  return seconds;
}

// An IP address written without its port.
bool isBareAddress(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two families. Only whether the text
  // parses matters; the bytes are dropped.
  unsigned char bytes[16];
  std::string inner = text;
  // inet_pton knows no brackets, so "[::1]" is tested as "::1".
  if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  return inet_pton(AF_INET, inner.c_str(), bytes) == 1 || inet_pton(AF_INET6, inner.c_str(), bytes) == 1;
}

// Prints why discovery gave nothing; the exit status.
int discoveryFailed(const Discovery& discovery) {
  // A missing Avahi gets its own message, since the cure is to start it; the other failures come
  // from an Avahi or a bus that did answer.
  if (discovery.status == Discovery::Status::NoAvahi)
    std::fprintf(stderr, "pivane: Avahi is not running on the system bus (%s)\n", discovery.error.c_str());
  else
    std::fprintf(stderr, "pivane: looking for receivers failed: %s\n", discovery.error.c_str());
  return kExitFailure;
}

// Joins the names for an error message, each in single quotes: 'Den', 'Kitchen'. An empty list
// gives an empty string.
std::string nameList(const std::vector<Receiver>& receivers) {
  std::string out;
  for (const auto& receiver : receivers) out += (out.empty() ? "'" : ", '") + receiver.name + "'";
  return out;
}

// Checks the arguments first, then finds the receiver's address, then makes one blocking call. The
// URL and --start are checked before discovery, so a typing error is reported without waiting for
// the network.
int runPlay(const std::vector<std::string>& allArgs) {
  const ParsedOptions options = parseOptions(allArgs, {"start"});
  const std::vector<std::string>& args = options.positional;
  if (args.size() != 2) throw UsageError("play wants a receiver (HOST:PORT or a name) and VIDEO_URL");
  if (!isHttpUrl(args[1])) throw UsageError("'" + args[1] + "' is not an http or https URL");
  const double start = options.value("start") ? secondsArgument(*options.value("start")) : 0.0;
  std::string address = args[0];
  if (address.find(':') != std::string::npos || isBareAddress(address)) {
    if (!isReceiverAddress(address)) throw UsageError("'" + address + "' is not HOST:PORT");
  } else {
    const Discovery discovery = discoverReceivers(replyTimeout());
    if (discovery.status != Discovery::Status::Ok) return discoveryFailed(discovery);
    const auto matches = receiversNamed(discovery.receivers, address);
    // A name that matches nothing is a usage error (exit 2), while a discovery that failed exits 1
    // above. The message lists what was found, so the user can correct the name.
    if (matches.empty())
      throw UsageError("no receiver is named '" + address + "'" +
                       (discovery.receivers.empty() ? std::string(" (none found)")
                                                    : " (found: " + nameList(discovery.receivers) + ")"));
    // receiversNamed returns several when a prefix is shared: "living" fits both "Living Room" and
    // "Living Den". Playing on a guessed one could start a video in the wrong room, so the user
    // must choose.
    if (matches.size() > 1) throw UsageError("'" + address + "' names several receivers: " + nameList(matches));
    address = matches[0].address;
  }
  // The answer comes once the receiver took the video, or why it did not.
  AirplayCallError error;
  // The service takes the address, the URL and the start in this order, and the start is sent as 0
  // when --start is absent. The wait is the longer of the two times: 40 s with the default reply
  // timeout of 10 s, but 60 s after "--timeout 60".
  if (!callAirplay(protocol::kPlayMethod, {address, args[1], start},
                   std::max<std::chrono::milliseconds>(kPlayAnswerTime, replyTimeout()), &error))
    return callFailed(error);
  return kExitOk;
}

// The --timeout read here comes after the command word and limits only the discovery. The one
// before the command, which replyTimeout() returns, has no effect on this subcommand.
int runDevices(const std::vector<std::string>& args) {
  const ParsedOptions options = parseOptions(args, {"timeout"});
  if (!options.positional.empty()) throw UsageError("unexpected argument '" + options.positional[0] + "'");
  std::chrono::milliseconds timeout = kDefaultDiscoveryTime;
  if (auto text = options.value("timeout")) {
    char* end = nullptr;
    const double seconds = std::strtod(text->c_str(), &end);
    // Written as !(seconds > 0) so that NaN, which compares false with everything, is refused too.
    // The upper limit also refuses infinity and keeps the conversion to milliseconds in range.
    if (text->empty() || end != text->c_str() + text->size() || !(seconds > 0) || seconds > 86400)
      throw UsageError("--timeout wants a number of seconds (up to 86400), not '" + *text + "'");
    // Rounding up keeps a tiny but positive time from becoming zero: 0.0001 s is 0.1 ms and
    // becomes 1 ms.
    timeout = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
  }
  const Discovery discovery = discoverReceivers(timeout);
  if (discovery.status != Discovery::Status::Ok) return discoveryFailed(discovery);
  // Finding nothing is not a failure: the note goes to stderr, stdout stays empty for a script
  // that reads it, and the exit status is 0.
  if (discovery.receivers.empty()) std::fprintf(stderr, "pivane: no AirPlay receivers found\n");
  // An empty model or device id is printed as "-", so every line shows four filled columns even to
  // tools that merge neighbouring tabs.
  auto field = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  for (const auto& receiver : discovery.receivers)
    std::printf("%s\t%s\t%s\t%s\n", receiver.name.c_str(), receiver.address.c_str(), field(receiver.model).c_str(),
                field(receiver.deviceId).c_str());
  return kExitOk;
}

// Without --watch, one read and one line. With it, a subscription on the main connection says when
// to look, and askStatus does the looking on a connection of its own.
int runState(const std::vector<std::string>& args) {
  const ParsedOptions options = parseOptions(args, {}, {"watch"});
  if (!options.positional.empty()) throw UsageError("unexpected argument '" + options.positional[0] + "'");
  if (!options.has("watch")) {
    auto status = askStatus();
    if (!status) return kExitFailure;
    std::printf("%s\n", describeAirplayStatus(*status).c_str());
    return kExitOk;
  }
  // Each PropertiesChanged of the interface from the service is one look
  // at the properties; nothing is asked in between.
  bool failed = false;
  // Starts without a value, so the first line differs from it and is printed whatever it says.
  std::optional<std::string> last;
  auto show = [&] {
    auto status = askStatus();
    if (!status) {
      failed = true;
      return;
    }
    const std::string line = describeAirplayStatus(*status);
    // A signal may announce a change that leaves the described line as it was; the same line is
    // not printed twice in a row.
    if (line != last) {
      std::printf("%s\n", line.c_str());
      // Into a pipe, stdout is buffered in blocks; without the flush a reader would see changes
      // late.
      std::fflush(stdout);
      last = line;
    }
  };
  // The handler only sets this flag, and the blocking read is left to the loop below. Several
  // signals that arrive before the loop looks are answered by one read.
  bool changed = false;
  platform::BusSignalMatch match;
  match.sender = protocol::kServiceName;
  match.path = protocol::kServicePath;
  match.interface = "org.freedesktop.DBus.Properties";
  match.member = "PropertiesChanged";
  // The first argument of PropertiesChanged names the interface that changed, so changes of other
  // interfaces on the same object do not wake the loop.
  match.arguments = {{0, protocol::kAirplayInterface}};
  platform::BusSignalSubscription changes(
      platform::BusConnection::mainConnection(), match, [&](const std::string&, const std::vector<platform::BusSignalValue>&) { changed = true; });
  using State = platform::BusSignalSubscription::State;
  // The subscription has to be in place before the first read. In the other order, a change
  // between the read and the subscription would go unseen until the next one.
  if (waitUntil([&] { return changes.state() != State::Pending; }, replyTimeout()) != WaitResult::Done ||
      changes.state() != State::Installed) {
    std::fprintf(stderr, "pivane: cannot follow the AirPlay state: %s\n",
                 changes.error().empty() ? "no answer from the bus" : changes.error().c_str());
    return kExitFailure;
  }
  // What holds now, then every change.
  show();
  while (!failed) {
    const WaitResult r = waitUntil([&] { return changed || changes.state() == State::Lost; });
    // SIGINT is the ordinary way to end the watch, so it counts as success; waitUntil reports
    // SIGTERM the same way.
    if (r == WaitResult::Interrupted) return kExitOk;
    if (changes.state() == State::Lost) {
      std::fprintf(stderr, "pivane: the connection to the bus was lost\n");
      return kExitFailure;
    }
    // Cleared before the read, not after it: a signal handled later sets the flag again and leads
    // to another read, so the last line printed does not stay out of date.
    changed = false;
    show();
  }
  // Reached only after a failed read, whose reason askStatus has printed.
  return kExitFailure;
}

// Makes "pause" a toggle with two calls: the state is read first, and "paused" selects the resume
// method. Every other state, "none" included, gets the pause method, and the service's answer
// decides the exit status.
int runPause() {
  auto status = askStatus();
  if (!status) return kExitFailure;
  return call(status->state == protocol::kAirplayStatePaused ? protocol::kAirplayResumeMethod
                                                             : protocol::kAirplayPauseMethod);
}

// Takes the subcommand from the first argument and hands on the rest. Wrong use is thrown as
// UsageError; a failed call comes back as an exit status.
int runAirplay(Invocation& invocation) {
  if (invocation.args.empty()) throw UsageError("a subcommand is missing");
  const std::string word = invocation.args[0];
  const std::vector<std::string> rest(invocation.args.begin() + 1, invocation.args.end());
  if (word == "play") return runPlay(rest);
  if (word == "pause" || word == "resume" || word == "stop") {
    if (!rest.empty()) throw UsageError(word + " takes no arguments");
    if (word == "pause") return runPause();
    // "pause" has returned above, so the word is "resume" or "stop" here.
    return call(word == "resume" ? protocol::kAirplayResumeMethod : protocol::kStopMethod);
  }
  if (word == "seek") {
    if (rest.size() != 1) throw UsageError("seek wants a position in seconds");
    return call(protocol::kSeekMethod, {secondsArgument(rest[0])});
  }
  if (word == "state") return runState(rest);
  if (word == "devices") return runDevices(rest);
  throw UsageError("unknown subcommand '" + word + "'");
}

// The constructor enters the command in the registry during static initialization, before main
// looks commands up, so no central list has to name it.
const CommandRegistrar registrar(
    {"airplay",
     "play RECEIVER VIDEO_URL [--start S] | pause | resume | seek S | stop | state [--watch] | "
     "devices [--timeout S]",
     "play a video on an AirPlay receiver, pause, stop, report, list receivers", runAirplay, kAirplayDetails});

}  // namespace
}  // namespace pivane
