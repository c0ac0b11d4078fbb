// "pivane send": any command word with any payload, and "pivane listen":
// the progress messages the service sends while it downloads.
#include "pivane/cli.h"

#include <cstdio>
#include <cstdlib>

namespace pivane {
namespace {

// The key types described here are parsed by parsePayloadOptions and the words are checked against
// protocol::kCommandWords, so a change to either needs this text changed too.
const char* kSendDetails =
    "Sends the message \"org.brel.ferrox.WORD\" (a WORD holding a \".\" is sent as the whole\n"
    "message name) and prints the reply, one \"key = value\" line per entry; nothing for an\n"
    "empty reply.\n"
    "\n"
    "The payload is built from the options, one key each:\n"
    "  --KEY VALUE     VALUE is an integer if it is one (decimal, e.g. 3, -7), else a real if\n"
    "                  it is a decimal number (2.5, 1e3), else a string\n"
    "  --KEY:s VALUE   a string, whatever it looks like (e.g. --duration:s 3)\n"
    "  --KEY:i VALUE   an integer (from -2^63 to 2^64-1)\n"
    "  --KEY:r VALUE   a real (also inf, nan)\n"
    "  --KEY:b VALUE   a boolean: true/false, yes/no, 1/0\n"
    "  --KEY=VALUE     the same, in one word (also --KEY:T=VALUE)\n"
    "Without options the name goes alone (no payload: D-Bus signature \"s\");\n"
    "--empty-payload sends an empty dictionary instead.\n"
    "\n"
    "The six commands and the keys they read:\n"
    "  pivane send addDownload --title T --url URL --outputFilename NAME --duration SECONDS\n"
    "  pivane send import --filePath PATH --duration SECONDS\n"
    "  pivane send startAirplay --deviceIP ADDRESS --videoURL URL\n"
    "  pivane send pauseAirplay\n"
    "  pivane send stopAirplay\n"
    "  pivane send airplayState        (the one command with a reply: playbackState)\n";

int runSend(Invocation& invocation) {
  if (invocation.args.empty()) throw UsageError("a command word is missing");
  const std::string word = invocation.args[0];
  // A leading "-" means an option came before the word, as in "pivane send --title T".
  if (word.empty() || word[0] == '-') throw UsageError("expected a command word, got '" + word + "'");
  // A word is one of the service's commands; a full name (with a ".") goes
  // as it is.
  if (word.find('.') == std::string::npos) {
    // The loop runs on after a match because it also collects the list of words for the error
    // message.
    bool known = false;
    std::string words;
    for (const char* w : protocol::kCommandWords) {
      known = known || word == w;
      words += std::string(words.empty() ? "" : ", ") + w;
    }
    if (!known) throw UsageError("unknown command word '" + word + "' (one of " + words + ", or a full message name)");
  }

  std::vector<std::string> rest(invocation.args.begin() + 1, invocation.args.end());
  bool emptyPayload = false;
  // erase returns the next element, so the iterator advances only when nothing was removed. The
  // flag may stand anywhere after the word and is matched whole: "--title=--empty-payload" keeps
  // its value.
  for (auto it = rest.begin(); it != rest.end();) {
    if (*it == "--empty-payload") {
      emptyPayload = true;
      it = rest.erase(it);
    } else {
      ++it;
    }
  }
  // Stays unset when there are neither options nor the flag, and then a null pointer is sent on,
  // meaning no payload at all. With options present the flag changes nothing.
  std::optional<platform::PlistDict> payload;
  if (!rest.empty() || emptyPayload) payload = parsePayloadOptions(rest);

  auto reply = sendCommand(word, payload ? &*payload : nullptr);
  if (!reply) return kExitFailure;
  // An empty reply is still a success; only a missing one gives kExitFailure.
  if (!reply->empty()) std::printf("%s\n", formatReply(*reply).c_str());
  return kExitOk;
}

int runListen(Invocation& invocation) {
  const ParsedOptions options = parseOptions(invocation.args, {"count", "timeout"});
  if (!options.positional.empty()) throw UsageError("unexpected argument '" + options.positional[0] + "'");
  std::optional<long> count;
  if (auto v = options.value("count")) {
    char* end = nullptr;
    const long n = std::strtol(v->c_str(), &end, 10);
    // Rejects text without digits, trailing characters such as "3x", and zero or negative numbers.
    if (end == v->c_str() || *end || n <= 0) throw UsageError("--count wants a positive number");
    count = n;
  }
  std::optional<std::chrono::milliseconds> timeout;
  if (auto v = options.value("timeout")) {
    char* end = nullptr;
    const double seconds = std::strtod(v->c_str(), &end);
    // Written as !(seconds > 0) so that NaN, which fails every comparison, is refused too. The
    // upper limit shuts out infinity and keeps the milliseconds well within int64_t.
    if (end == v->c_str() || *end || !(seconds > 0) || seconds > 1e6) throw UsageError("--timeout wants seconds");
    // Fractions of a second count, so 2.5 becomes 2500; anything below a millisecond is cut off.
    timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }

  // Declared before the listener because the handler holds a reference to it: locals are destroyed
  // in reverse order, so the counter outlives the listener.
  long received = 0;
  ProgressListener listener;
  if (!listener.start([&](const Progress& progress) {
        ++received;
        if (progress.completionPercent)
          std::printf("%s %g\n", progress.file.c_str(), *progress.completionPercent);
        else
          std::printf("%s -\n", progress.file.c_str());
        // Output to a pipe or file is buffered in blocks, so without the flush a reader would see
        // the lines late.
        std::fflush(stdout);
      }))
    return kExitFailure;
  // Goes to stderr so that stdout carries progress lines alone.
  std::fprintf(stderr, "pivane: listening on %s\n", kListenerCenter);
  std::fflush(stderr);

  // Without --count the condition never becomes true, and only the timeout or an interruption ends
  // the wait. The test is >= because several messages may arrive between two checks.
  const WaitResult r = waitUntil([&] { return count && received >= *count; }, timeout);
  // Running out of time is a failure only if a count was asked for; otherwise the timeout is
  // simply how long to listen.
  if (r == WaitResult::TimedOut && count) return kExitFailure;
  return kExitOk;
}

// Constructed during static initialisation. kSendDetails is a pointer to a literal, set before any
// constructor runs, so it is ready for use here.
const CommandRegistrar sendRegistrar({"send", "WORD [--empty-payload] [--KEY[:TYPE] VALUE]...",
                                      "send a command to the service and print its reply", runSend, kSendDetails});
const CommandRegistrar listenRegistrar(
    {"listen", "[--count N] [--timeout SECONDS]",
     "own org.brel.dllistener and print every progress message (file and completionPercent)", runListen,
     "Prints one line per progress message: the file name and the completion fraction (0 to 1).\n"
     "Runs until SIGINT, or until N messages came (--count), or for SECONDS (--timeout;\n"
     "exit status 1 when --count was not reached by then).\n"});

}  // namespace
}  // namespace pivane
