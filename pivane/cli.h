// pivane's command framework: the subcommand registry, option parsing, and
// the bus helpers every subcommand uses.
//
// Adding a subcommand is a one-file change.  Create pivane/<area>_commands.cpp
// and register the command there with a static registrar; main() finds it:
//
//   #include "pivane/cli.h"
//
//   namespace {
//   int runState(pivane::Invocation& invocation) {
//     pivane::requireArgumentCount(invocation, 0);        // UsageError -> exit 2
//     auto reply = pivane::sendCommand("airplayState", nullptr);
//     if (!reply) return pivane::kExitFailure;             // the reason is printed
//     std::printf("%s\n", pivane::formatReply(*reply).c_str());
//     return pivane::kExitOk;
//   }
//   const pivane::CommandRegistrar registrar({
//       "state", "", "print the AirPlay playback state", runState});
//   }  // namespace
//
// A command with sub-words ("airplay play|pause|stop|state") registers once
// and dispatches on invocation.args[0].  By the time run is called the
// device root (--root) is set, the calling thread is the main thread, and
// platform log entries are printed to stderr.  Throw UsageError for bad
// usage: pivane prints it with the command's usage line and exits with 2.
#pragma once

#include "platform/bus/message_center.h"
#include "platform/plist/plist_value.h"
#include "protocol/bus_names.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pivane {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr const char* kServiceCenter = protocol::kServiceName;
inline constexpr const char* kListenerCenter = protocol::kListenerName;
inline constexpr const char* kProgressMessage = protocol::kProgressMessageName;

struct Invocation {
  std::string name;               // the subcommand word
  std::vector<std::string> args;  // what follows it
};

struct Command {
  std::string name;
  std::string usage;    // the arguments, as shown after "pivane NAME"
  std::string summary;  // one line for "pivane --help"
  std::function<int(Invocation&)> run;
  std::string details = {};  // more lines for "pivane help NAME"
};

struct CommandRegistrar {
  explicit CommandRegistrar(Command command);
};

// Every registered command, sorted by name.
std::vector<const Command*> registeredCommands();
const Command* findCommand(std::string_view name);

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError unless there are exactly count arguments.
void requireArgumentCount(const Invocation& invocation, size_t count);

// Options of a subcommand: "--name VALUE" or "--name=VALUE" for the value
// options listed, "--name" for the flags, everything else positional ("--"
// ends the options).  Unknown options and missing values are UsageErrors.
struct ParsedOptions {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;

  bool has(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
};
ParsedOptions parseOptions(const std::vector<std::string>& args, const std::vector<std::string>& valueOptions,
                           const std::vector<std::string>& flagOptions = {});

// A payload from "--KEY[:TYPE] VALUE" pairs (see "pivane help send" for
// the typing rules).  Throws UsageError.
platform::PlistDict parsePayloadOptions(const std::vector<std::string>& args, size_t begin = 0);
// One value: type "" guesses (integer, then real, else string), "s" string,
// "i" integer, "r" real, "b" boolean.  Throws UsageError.
platform::PlistValue parseTypedValue(const std::string& text, std::string_view type);

// The full message name of a command word: "org.brel.ferrox." + word; a
// word holding a "." is already a full name.
std::string messageNameForWord(const std::string& word);

// How long sendCommand waits for a reply (--timeout).
std::chrono::milliseconds replyTimeout();
void setReplyTimeout(std::chrono::milliseconds timeout);

// Sends a command to the service and waits for its reply.  A null payload
// sends the name alone.  On failure prints the reason to stderr ("pivane:
// no ferrox service on the bus" when nobody owns "org.brel.ferrox") and
// returns none.
std::optional<platform::PlistDict> sendCommand(const std::string& word, const platform::PlistDict* payload);

// A reply as text: one "key = value" line per entry, in the property-list
// description style for nested values; "" for an empty reply.
std::string formatReply(const platform::PlistDict& reply);

// One progress message from the service.
struct Progress {
  std::string file;                         // "file", "" when absent
  std::optional<double> completionPercent;  // "completionPercent": a fraction from 0 to 1
  platform::PlistDict payload;              // all of it
};

// Owns "org.brel.dllistener" and hands every progress message to the
// handler, on the main thread while the main loop runs (see waitUntil).
class ProgressListener {
 public:
  using Handler = std::function<void(const Progress&)>;
  // Blocks, running the main loop, until the name is ours.  False (the
  // reason printed) when it cannot be had: no bus, or another listener.
  bool start(Handler handler, std::chrono::milliseconds timeout = std::chrono::seconds(5));
};

// Runs the main loop until done() holds, SIGINT/SIGTERM arrives or the
// timeout (none: no limit) passes.  SIGINT and SIGTERM are caught only
// while it runs (outside, they end the process as usual), so work to
// repeat while waiting goes in every: it is called at once and then every
// period, inside the wait, and a signal during it is not lost.
enum class WaitResult { Done, Interrupted, TimedOut };
WaitResult waitUntil(const std::function<bool()>& done,
                     std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                     const std::function<void()>& every = {},
                     std::chrono::milliseconds period = std::chrono::seconds(1));

// Runs the command line; what main() does.
int runCommandLine(int argc, char** argv);

}  // namespace pivane
