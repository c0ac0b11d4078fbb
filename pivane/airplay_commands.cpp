// "pivane airplay": send a video to an AirPlay receiver through the
// service, pause and resume it, stop it, and ask what it is doing.
#include "pivane/cli.h"

#include <cctype>
#include <cstdio>

namespace pivane {
namespace {

const char* kAirplayDetails =
    "  pivane airplay play HOST:PORT VIDEO_URL   the receiver at HOST:PORT plays VIDEO_URL\n"
    "  pivane airplay pause                      pause, or resume when paused\n"
    "  pivane airplay stop                       stop the video\n"
    "  pivane airplay state [--watch]            print none, playing or paused; with --watch,\n"
    "                                            print every change until SIGINT\n"
    "The service answers none of the first three: \"state\" tells how they went.\n";

// The receiver's address as the service reads it: a host, a colon and a
// port number.
bool isReceiverAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  unsigned long port = 0;
  for (size_t i = colon + 1; i < address.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(address[i]))) return false;
    port = port * 10 + static_cast<unsigned long>(address[i] - '0');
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

std::optional<std::string> askState() {
  auto reply = sendCommand("airplayState", nullptr);
  if (!reply) return std::nullopt;  // the reason is printed
  auto name = stateName(*reply);
  if (!name) std::fprintf(stderr, "pivane: the service answered no playback state\n");
  return name;
}

int runPlay(const std::vector<std::string>& args) {
  if (args.size() != 2) throw UsageError("play wants HOST:PORT and VIDEO_URL");
  if (!isReceiverAddress(args[0])) throw UsageError("'" + args[0] + "' is not HOST:PORT");
  if (!isHttpUrl(args[1])) throw UsageError("'" + args[1] + "' is not an http or https URL");
  const platform::PlistDict payload{{"deviceIP", args[0]}, {"videoURL", args[1]}};
  return sendCommand("startAirplay", &payload) ? kExitOk : kExitFailure;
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
  std::optional<std::string> last;
  while (true) {
    auto name = askState();
    if (!name) return kExitFailure;
    if (name != last) {
      std::printf("%s\n", name->c_str());
      std::fflush(stdout);
      last = name;
    }
    if (waitUntil([] { return false; }, std::chrono::milliseconds(500)) == WaitResult::Interrupted) return kExitOk;
  }
}

int runAirplay(Invocation& invocation) {
  if (invocation.args.empty()) throw UsageError("a subcommand is missing");
  const std::string word = invocation.args[0];
  const std::vector<std::string> rest(invocation.args.begin() + 1, invocation.args.end());
  if (word == "play") return runPlay(rest);
  if (word == "pause" || word == "stop") {
    if (!rest.empty()) throw UsageError(word + " takes no arguments");
    return sendCommand(word == "pause" ? "pauseAirplay" : "stopAirplay", nullptr) ? kExitOk : kExitFailure;
  }
  if (word == "state") return runState(rest);
  throw UsageError("unknown subcommand '" + word + "'");
}

const CommandRegistrar registrar({"airplay", "play HOST:PORT VIDEO_URL | pause | stop | state [--watch]",
                                  "play a video on an AirPlay receiver, pause, stop, and report", runAirplay,
                                  kAirplayDetails});

}  // namespace
}  // namespace pivane
