/*
 * Runs one pivane command from the command line and holds the tools that commands share.
 * CommandRegistrar objects fill a registry; runCommandLine then reads the configuration file and
 * the options before the command word, looks the word up, prepares the platform layer and turns
 * the command's result or UsageError into the exit status. The reply timeout is one process-wide
 * value, set before the command runs and read by the calls that wait. Commands parse their
 * arguments with parseOptions or parsePayloadOptions, talk to the service through sendCommand and
 * wait with waitUntil, which keeps the main loop running meanwhile.
 */
#include "pivane/cli.h"

#include "pivane/service_activation.h"
#include "platform/bus/bus_connection.h"
#include "platform/core/config_file.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/files/device_root.h"
#include "protocol/command_payloads.h"

#include <asio/signal_set.hpp>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

namespace pivane {

using platform::PlistDict;
using platform::PlistValue;

namespace {

// Created on first use, so a registrar in any source file finds it whatever the order of static
// initialization. It is not deleted, which keeps pointers to commands valid until the process
// ends. std::less<> lets findCommand search with a string_view.
std::map<std::string, Command, std::less<>>& registry() {
  static auto* commands = new std::map<std::string, Command, std::less<>>;
  return *commands;
}

std::chrono::milliseconds g_replyTimeout = std::chrono::seconds(10);

// substr shortens the count to what s has, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A decimal integer, sign allowed; none when out of the int64/uint64 range.
std::optional<PlistValue> parseInteger(const std::string& text) {
  static const std::regex pattern("[+-]?[0-9]+");
  // strtoll would skip leading spaces and stop quietly at trailing letters; the pattern refuses
  // both beforehand.
  if (!std::regex_match(text, pattern)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // errno was cleared above because strtoll sets it on overflow but leaves it alone on success.
  if (errno == 0) return PlistValue(static_cast<int64_t>(v));
  // A negative number that does not fit int64 has no wider type to go to. A positive one is tried
  // again as unsigned: 18446744073709551615 overflows strtoll and fits uint64 exactly.
  if (text[0] == '-') return std::nullopt;
  // Still ERANGE from the first attempt, so it must be cleared again before strtoull.
  errno = 0;
  const unsigned long long u = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return std::nullopt;
  return PlistValue(static_cast<uint64_t>(u));
}

// With decimalOnly, words and forms that strtod also reads, such as "nan", "inf" or "0x10", are no
// numbers. parseTypedValue asks for this when the user gave no type, so that such texts stay
// strings.
std::optional<PlistValue> parseReal(const std::string& text, bool decimalOnly) {
  static const std::regex decimal("[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?");
  if (text.empty() || (decimalOnly && !std::regex_match(text, decimal))) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return PlistValue(v);
}

// Goes to stdout when help was asked for and to stderr after a usage error. The commands come from
// the registry, so a newly registered one is listed without a change here.
void printUsage(FILE* out) {
  std::fprintf(out,
               "usage: pivane [--root DIR] [--timeout SECONDS] COMMAND [ARGS...]\n"
               "       pivane help [COMMAND]\n"
               "\n"
               "The companion app of the ferrox service, on the command line.\n"
               "\n"
               "Options (before the command):\n"
               "  --root DIR         device root (default: %s)\n"
               "  --timeout SECONDS  how long to wait for a reply from the service (default: 10)\n"
               "  -h, --help         this help\n"
               "  --version          print the version (\"ferrox X.Y.Z\") and exit\n"
               "\n"
               "Commands:\n",
               platform::defaultDeviceRoot().c_str());
  for (const Command* c : registeredCommands()) std::fprintf(out, "  %-12s %s\n", c->name.c_str(), c->summary.c_str());
  std::fprintf(out,
               "\n"
               "The service is reached on the session bus ($DBUS_SESSION_BUS_ADDRESS; without it, the\n"
               "private bus a ferrox-host started, found through $XDG_RUNTIME_DIR/ferrox/bus-address,\n"
               "or DIR/var/run/ferrox/bus-address without XDG_RUNTIME_DIR).\n"
               "root and timeout may also be set in $XDG_CONFIG_HOME/ferrox/ferrox.conf (default\n"
               "~/.config/ferrox/ferrox.conf), one \"key = value\" per line; the command line wins.\n"
               "Exit status: 0 done, 1 failed (e.g. no ferrox service on the bus), 2 usage error.\n");
}

// The details are printed as they are, so a command's text must end with its own newline.
void printCommandHelp(FILE* out, const Command& c) {
  std::fprintf(out, "usage: pivane %s%s%s\n", c.name.c_str(), c.usage.empty() ? "" : " ", c.usage.c_str());
  std::fprintf(out, "%s\n", c.summary.c_str());
  if (!c.details.empty()) std::fprintf(out, "\n%s", c.details.c_str());
}

}  // namespace

CommandRegistrar::CommandRegistrar(Command command) {
  // Copied first, because the move below empties command, and the name is needed as the key and
  // for the message.
  std::string name = command.name;
  // emplace leaves an existing entry alone and reports false. Two commands with one name are a
  // programming error, so the process stops instead of letting the order of initialization choose
  // between them.
  if (!registry().emplace(name, std::move(command)).second) {
    std::fprintf(stderr, "pivane: command %s registered twice\n", name.c_str());
    std::abort();
  }
}

// The pointers lead into the map's nodes, which stay where they are when further commands are
// added. The order is that of the names.
std::vector<const Command*> registeredCommands() {
  std::vector<const Command*> out;
  for (const auto& [name, command] : registry()) out.push_back(&command);
  return out;
}

const Command* findCommand(std::string_view name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second;
}

// For commands with a fixed number of arguments. The first one too many is named in the error.
void requireArgumentCount(const Invocation& invocation, size_t count) {
  if (invocation.args.size() > count) throw UsageError("unexpected argument '" + invocation.args[count] + "'");
  if (invocation.args.size() < count) throw UsageError("missing argument");
}

// True for a flag that was given and for an option that was given a value; parseOptions keeps the
// two apart.
bool ParsedOptions::has(std::string_view name) const {
  return flags.count(std::string(name)) != 0 || values.count(std::string(name)) != 0;
}

std::optional<std::string> ParsedOptions::value(std::string_view name) const {
  auto it = values.find(std::string(name));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// Separates options from positional arguments, which may be mixed in any order. Only the listed
// names are accepted, and when an option is repeated the last value stays.
ParsedOptions parseOptions(const std::vector<std::string>& args, const std::vector<std::string>& valueOptions,
                           const std::vector<std::string>& flagOptions) {
  ParsedOptions parsed;
  auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    for (const auto& n : names)
      if (n == name) return true;
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Everything after a lone "--" is positional, even a text that looks like an option.
      parsed.positional.insert(parsed.positional.end(), args.begin() + i + 1, args.end());
      break;
    }
    // A single dash does not make an option here, so "-5" reaches the command as a positional
    // argument.
    if (!startsWith(arg, "--") || arg.size() == 2) {
      parsed.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> inlineValue;
    // Split at the first "=", so the value may contain more of them: "--start=a=b" is start with
    // "a=b". The value is copied before resize cuts it off the name.
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    if (listed(flagOptions, name)) {
      if (inlineValue) throw UsageError("--" + name + " takes no value");
      parsed.flags.insert(name);
    } else if (listed(valueOptions, name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) throw UsageError("--" + name + " needs a value");
        // The next argument is taken whatever it looks like, and ++i keeps the loop from reading
        // it again. "--start --watch" therefore gives start the value "--watch".
        inlineValue = args[++i];
      }
      parsed.values[name] = *inlineValue;
    } else {
      throw UsageError("unknown option --" + name);
    }
  }
  return parsed;
}

// A given type is binding: a text that does not fit it throws instead of becoming a string.
// Without a type the text decides: "12" is an integer, "1.5" a real, and anything else a string,
// "true" included.
PlistValue parseTypedValue(const std::string& text, std::string_view type) {
  if (type == "s") return PlistValue(text);
  if (type == "i") {
    if (auto v = parseInteger(text)) return *v;
    throw UsageError("'" + text + "' is not an integer (from -2^63 to 2^64-1)");
  }
  if (type == "r") {
    if (auto v = parseReal(text, false)) return *v;
    throw UsageError("'" + text + "' is not a number");
  }
  if (type == "b") {
    if (text == "true" || text == "yes" || text == "1") return PlistValue(true);
    if (text == "false" || text == "no" || text == "0") return PlistValue(false);
    throw UsageError("'" + text + "' is not a boolean (true/false, yes/no, 1/0)");
  }
  if (!type.empty()) throw UsageError("unknown value type ':" + std::string(type) + "' (s, i, r or b)");
  // Integer comes before real, since every integer is also a decimal number. One too large for
  // uint64 falls through: 99999999999999999999 becomes a real.
  if (auto v = parseInteger(text)) return *v;
  if (auto v = parseReal(text, true)) return *v;
  return PlistValue(text);
}

// Reads "--KEY[:TYPE] VALUE" or "--KEY[:TYPE]=VALUE" from args[begin] on; positional arguments are
// refused. For "--Count:i=5" the value "5" is cut off first, then the type "i", which leaves the
// key "Count" with the integer 5.
PlistDict parsePayloadOptions(const std::vector<std::string>& args, size_t begin) {
  PlistDict payload;
  for (size_t i = begin; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!startsWith(arg, "--") || arg.size() == 2) throw UsageError("expected --KEY VALUE, got '" + arg + "'");
    std::string key = arg.substr(2);
    std::optional<std::string> value;
    if (auto eq = key.find('='); eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
    }
    std::string type;
    // The last colon counts, so a key that contains colons itself can still be given when a type
    // follows it.
    if (auto colon = key.rfind(':'); colon != std::string::npos) {
      type = key.substr(colon + 1);
      key.resize(colon);
      // "--key:" is refused here, because parseTypedValue would read an empty type as none given.
      if (type.empty()) throw UsageError("--" + key + ": a value type is missing after ':'");
    }
    if (key.empty()) throw UsageError("'" + arg + "' names no key");
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError("--" + key + " needs a value");
      value = args[++i];
    }
    payload.set(key, parseTypedValue(*value, type));
  }
  return payload;
}

// A word with a dot is taken as a complete message name; others get the service's name in front.
std::string messageNameForWord(const std::string& word) {
  if (word.find('.') != std::string::npos) return word;
  return std::string(kServiceCenter) + "." + word;
}

std::chrono::milliseconds replyTimeout() { return g_replyTimeout; }
void setReplyTimeout(std::chrono::milliseconds timeout) { g_replyTimeout = timeout; }

// Sends a command and returns the reply, or prints why there is none and returns nothing, so
// callers need not report again. It sends at most twice: the second time only after the bus has
// started the service.
std::optional<PlistDict> sendCommand(const std::string& word, const PlistDict* payload) {
  std::string error;
  auto* center = platform::MessageCenter::centerNamed(kServiceCenter);
  auto reply = center->sendMessageAndReceiveReply(messageNameForWord(word), payload, replyTimeout(), &error);
  if (!reply && error == platform::kNoServiceOnBus) {
    // Nobody serves the name: a bus with the installed activation file
    // starts the service, and the command goes again.
    std::string startError;
    switch (startServiceByName(kServiceCenter, replyTimeout(), &startError)) {
      case Activation::Started:
        reply = center->sendMessageAndReceiveReply(messageNameForWord(word), payload, replyTimeout(), &error);
        break;
      // The error still says that nobody serves the name, so the ordinary message below is
      // printed.
      case Activation::NotActivatable:
        break;
      case Activation::Failed:
        std::fprintf(stderr, "pivane: no ferrox service on the bus, and the bus could not start one: %s\n",
                     startError.c_str());
        // Returns here because the reason has been printed; going on would report the missing
        // service a second time.
        return std::nullopt;
    }
  }
  if (reply) return reply;
  if (error == platform::kNoServiceOnBus)
    std::fprintf(stderr, "pivane: no ferrox service on the bus\n");
  else if (startsWith(error, "no session bus") || startsWith(error, "cannot connect to the session bus"))
    std::fprintf(stderr, "pivane: no ferrox service on the bus (%s)\n", error.c_str());
  else
    std::fprintf(stderr, "pivane: %s: %s\n", messageNameForWord(word).c_str(), error.c_str());
  return std::nullopt;
}

// One "key = value" line per entry, with newlines between the lines and none at the end; an empty
// reply gives an empty string.
std::string formatReply(const PlistDict& reply) {
  std::string out;
  for (const auto& [key, value] : reply) {
    if (!out.empty()) out += '\n';
    out += key + " = " + platform::describe(value);
  }
  return out;
}

// Registers the handler, starts serving and waits until the bus has decided who owns the
// listener's name. Returns true only when this process owns it; on an interrupt it returns false
// without a message.
bool ProgressListener::start(Handler handler, std::chrono::milliseconds timeout) {
  auto* center = platform::MessageCenter::centerNamed(kListenerCenter);
  // Registered before the server runs, so that no message can arrive without a handler.
  center->registerForMessageName(
      kProgressMessage, this,
      [handler = std::move(handler)](const std::string&, const PlistDict* payload) -> std::optional<PlistDict> {
        Progress progress;
        // A message may come without a payload; the handler then still runs, with an empty one.
        if (payload) progress.payload = *payload;
        if (const std::string* file = platform::stringForKey(payload, protocol::kProgressFileKey))
          progress.file = *file;
        progress.completionPercent =
            platform::doubleValue(platform::valueForKey(payload, protocol::kCompletionPercentKey));
        handler(progress);
        return std::nullopt;
      });
  if (platform::sessionBusAddress().empty()) {
    std::fprintf(stderr,
                 "pivane: no session bus: DBUS_SESSION_BUS_ADDRESS is not set, and no private bus address was found\n");
    return false;
  }
  center->runServerOnCurrentThread();
  using Ownership = platform::MessageCenter::NameOwnership;
  // Ownership is decided by an answer from the bus, which is handled only while the main loop
  // runs, as it does inside waitUntil.
  const WaitResult r = waitUntil([center] { return center->nameOwnership() != Ownership::Pending; }, timeout);
  if (r == WaitResult::Interrupted) return false;
  if (center->nameOwnership() == Ownership::Owned) return true;
  if (r == WaitResult::TimedOut)
    std::fprintf(stderr, "pivane: the bus did not answer the request for %s\n", kListenerCenter);
  else
    std::fprintf(stderr, "pivane: cannot own %s on the bus (is another pivane listening?)\n", kListenerCenter);
  return false;
}

// Runs the main loop until done() holds, SIGINT or SIGTERM arrives, or the timeout passes; without
// a timeout it waits as long as it takes. When every is given, it is called at once and then again
// a period after each call has ended.
WaitResult waitUntil(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> timeout,
                     const std::function<void()>& every, std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  // Shared with the handler because it can run after this function has returned: destroying
  // signals cancels the wait, and the cancelled handler is still delivered by a later turn of the
  // main loop. A reference to a local would dangle by then.
  auto interrupted = std::make_shared<bool>(false);
  asio::signal_set signals(platform::mainContext(), SIGINT, SIGTERM);
  signals.async_wait([interrupted](const std::error_code& ec, int) {
    // A cancelled wait arrives with an error code and is not an interrupt.
    if (!ec) *interrupted = true;
  });
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  auto nextTick = Clock::now();
  while (true) {
    // Tested first, so a condition that already holds gives Done even with a timeout of zero, and
    // Done wins when a signal came at the same time.
    if (done()) return WaitResult::Done;
    if (*interrupted) return WaitResult::Interrupted;
    auto now = Clock::now();
    if (now >= deadline) return WaitResult::TimedOut;
    if (every && now >= nextTick) {
      every();
      nextTick = Clock::now() + period;
      // Back to the top without sleeping, since every() may have made done() true or used up the
      // remaining time.
      continue;
    }
    now = Clock::now();
    // Without a timeout the deadline is the clock's maximum; the limit of one second turns it into
    // a short sleep, after which the loop looks at everything again.
    auto until = std::min(deadline, now + std::chrono::seconds(1));
    if (every) until = std::min(until, nextTick);
    // The cast cuts off fractions of a millisecond. With 0.4 ms left it would give 0 and the loop
    // would spin; the added millisecond carries the sleep past the wanted time.
    platform::runMainLoopUntil(
        [&] { return *interrupted || done(); },
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1));
  }
}

// Returns the exit status of the process. Options before the first word without a dash are
// pivane's own; whatever follows that word belongs to the command.
int runCommandLine(int argc, char** argv) {
  std::string root = platform::defaultDeviceRoot();
  // --timeout's value; false when it is not a number of seconds up to a day.
  auto setTimeout = [](const std::string& text) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // The comparison is negated so that NaN is refused as well; the limit of a day shuts out
    // infinity before the conversion to an integer.
    if (text.empty() || end != text.c_str() + text.size() || !(seconds > 0) || seconds > 86400) return false;
    setReplyTimeout(std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000))));
    return true;
  };
  // The configuration file's root and timeout, before the command line,
  // which wins.  Its faults are reported once a command is to run (help
  // and the version need none of it).
  std::string configError;
  if (const std::string path = platform::configFilePath(); !path.empty()) {
    std::vector<platform::ConfigEntry> entries;
    // A file that could not be read completely contributes nothing, so no half of it takes effect;
    // its error is kept for later.
    if (!platform::readConfigFile(path, &entries, &configError)) entries.clear();
    for (const auto& entry : entries) {
      if (entry.key == "root") {
        root = entry.value;
      } else if (entry.key == "timeout" && !setTimeout(entry.value) && configError.empty()) {
        // Only the first fault is kept, and the line number leads the user to it.
        configError = path + ":" + std::to_string(entry.line) +
                      ": timeout wants a number of seconds (up to 86400), not '" + entry.value + "'";
      }
    }
  }
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!startsWith(arg, "-")) break;
    if (arg == "-h" || arg == "--help") {
      printUsage(stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::printf("ferrox %s\n", FERROX_VERSION);
      return kExitOk;
    }
    // Takes the text after "=" or else the next argument, and in that case moves i on so that the
    // loop does not read the value as an option. It must therefore be called at most once per
    // option.
    auto value = [&]() -> std::optional<std::string> {
      if (auto eq = arg.find('='); eq != std::string::npos) return arg.substr(eq + 1);
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    const std::string name = arg.substr(0, arg.find('='));
    if (name == "--root" || name == "--timeout") {
      auto v = value();
      // An empty value counts as missing, so "--root=" does not set an empty device root.
      if (!v || v->empty()) {
        std::fprintf(stderr, "pivane: %s needs a value\n", name.c_str());
        return kExitUsage;
      }
      if (name == "--root") {
        root = *v;
      } else if (!setTimeout(*v)) {
        std::fprintf(stderr, "pivane: --timeout wants a number of seconds (up to 86400), not '%s'\n", v->c_str());
        return kExitUsage;
      }
    } else {
      std::fprintf(stderr, "pivane: unknown option %s\n", arg.c_str());
      printUsage(stderr);
      return kExitUsage;
    }
  }
  if (i >= argc) {
    printUsage(stderr);
    return kExitUsage;
  }

  const std::string word = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  // "--help" (or "-h") anywhere after the command, before a lone "--",
  // asks for the command's help: "pivane airplay play --help".
  bool helpAsked = false;
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") helpAsked = true;
  }
  const bool asksForHelp = word == "help" || helpAsked;
  // After a faulty configuration file no command runs, as it might use the wrong root or timeout,
  // but help still works.
  if (!configError.empty() && !asksForHelp) {
    std::fprintf(stderr, "pivane: %s\n", configError.c_str());
    return kExitUsage;
  }
  if (word == "help") {
    if (args.empty()) {
      printUsage(stdout);
      return kExitOk;
    }
    const Command* c = findCommand(args[0]);
    if (!c) {
      std::fprintf(stderr, "pivane: unknown command '%s'\n", args[0].c_str());
      return kExitUsage;
    }
    printCommandHelp(stdout, *c);
    return kExitOk;
  }
  // Looked up before helpAsked is considered, so "--help" after an unknown word reports the word.
  const Command* command = findCommand(word);
  if (!command) {
    std::fprintf(stderr, "pivane: unknown command '%s' (pivane --help lists them)\n", word.c_str());
    return kExitUsage;
  }
  if (helpAsked) {
    printCommandHelp(stdout, *command);
    return kExitOk;
  }

  // The command may use the device root, the main loop and the log from its first line, so they
  // are set up before it runs; the help paths above have returned without needing them.
  platform::setDeviceRoot(root);
  platform::setMainThread();
  platform::openLog("pivane", false);
  // Log lines go to stderr, which leaves stdout to the command's own output.
  platform::setLogSink([](const std::string& line) { std::fprintf(stderr, "pivane: %s\n", line.c_str()); });

  Invocation invocation{word, std::move(args)};
  try {
    return command->run(invocation);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "pivane %s: %s\n", word.c_str(), e.what());
    std::fprintf(stderr, "usage: pivane %s%s%s\n", command->name.c_str(), command->usage.empty() ? "" : " ",
                 command->usage.c_str());
    return kExitUsage;
  }
}

}  // namespace pivane
