// ferrox-host: the stand-in home-screen host.  It loads the service library,
// creates its application object through SpringBoard's (hookable) init and
// serves the main loop until SIGINT or SIGTERM.
#include "host/startup.h"
#include "host/transfer_limit_entry.h"
#include "host_app/companion_files.h"
#include "host_app/import_direct.h"
#include "host_app/module_loader.h"
#include "host_app/private_bus.h"
#include "host_app/shutdown.h"
#include "host_app/springboard.h"
#include "platform/bus/bus_connection.h"
#include "platform/core/config_file.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/files/device_root.h"
#include "platform/files/file_manager.h"

#include <asio/executor_work_guard.hpp>
#include <asio/signal_set.hpp>

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Goes to stdout when help was asked for and to stderr after a misuse. The two defaults shown are
// the built-in ones, not values from the environment or the configuration file.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: ferrox-host [--root DIR] [--log-stderr] [--module-dir DIR] [--max-transfers N]\n"
               "                   [--max-per-server N] [--import-direct FILE [--duration S] [--artwork IMAGE]]\n"
               "  --root DIR        device root (default: %s)\n"
               "  --log-stderr      mirror every log line to standard error\n"
               "  --module-dir DIR  directory holding libferrox.so (default: %s)\n"
               "  --max-transfers N at most N downloads transfer at once; the others wait\n"
               "                    in order (default: 16)\n"
               "  --max-per-server N  of them at most N from one server (scheme, host and\n"
               "                    port; default: 6)\n"
               "  --import-direct FILE  once up, import FILE (a device path or a path under\n"
               "                    the root) through the store download queue; --duration S\n"
               "                    its length in seconds, --artwork IMAGE its picture\n"
               "  -h, --help        this help\n"
               "  --version         print the version (\"ferrox X.Y.Z\") and exit\n"
               "Options may also be set in $XDG_CONFIG_HOME/ferrox/ferrox.conf (default\n"
               "~/.config/ferrox/ferrox.conf), one \"key = value\" per line: root, max-transfers,\n"
               "max-per-server, module-dir, log-stderr (true or false); the command line wins.\n",
               platform::defaultDeviceRoot().c_str(), hostapp::defaultModuleDir().c_str());
}

// Parses --max-transfers' and --max-per-server's count; none when it is not one from 1 to 100000.
std::optional<size_t> transferCount(const std::string& text) {
  // strtoull reports overflow only through errno, so it is cleared first. "16" gives 16, while
  // "16x" leaves end at the x and is refused. The sign needs its own test because negative text
  // wraps around: "-18446744073709551615" would be read as 1.
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || n == 0 || n > 100000 || text[0] == '-') return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace

// Start-up runs in a fixed order: options, log and device root, bus and service name, files,
// signal handling, modules, application, main loop. The exit status is 2 for bad options or
// configuration, 1 when a start-up step fails, and 0 after help, version or an orderly stop.
int main(int argc, char** argv) {
  std::string root = platform::defaultDeviceRoot();
  std::string moduleDir = hostapp::defaultModuleDir();
  // The environment replaces the built-in directory, and the configuration file and then the
  // command line may replace it in turn. An empty variable counts as unset.
  if (const char* env = std::getenv("FERROX_MODULE_DIR"); env && *env) moduleDir = env;
  bool logStderr = false;
  // Left empty, a limit means that its setter in the service library is neither looked up nor
  // called, so the library's own default stands.
  std::optional<size_t> maxTransfers;
  std::optional<size_t> maxPerServer;
  hostapp::DirectImportOptions directImportOptions;

  // Help and version whatever the configuration holds.
  for (int i = 1; i < argc; ++i) {
    // This pass looks at each argument without regard to its place, so "--root --help" prints the
    // help rather than taking "--help" as a directory.
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("ferrox %s\n", FERROX_VERSION);
      return 0;
    }
  }

  // The configuration file first: the command line that follows wins.
  if (const std::string path = platform::configFilePath(); !path.empty()) {
    std::vector<platform::ConfigEntry> entries;
    std::string error;
    if (!platform::readConfigFile(path, &entries, &error)) {
      std::fprintf(stderr, "ferrox-host: %s\n", error.c_str());
      return 2;
    }
    // Entries are applied in file order, so a later entry for the same key replaces an earlier
    // one.
    for (const auto& entry : entries) {
      const std::string where = path + ":" + std::to_string(entry.line) + ": ";
      if (entry.key == "root") {
        root = entry.value;
      } else if (entry.key == "module-dir") {
        moduleDir = entry.value;
      } else if (entry.key == "log-stderr") {
        if (!platform::parseConfigBool(entry.value, &logStderr)) {
          std::fprintf(stderr, "ferrox-host: %slog-stderr wants true or false, not '%s'\n", where.c_str(),
                       entry.value.c_str());
          return 2;
        }
      } else if (entry.key == "max-transfers" || entry.key == "max-per-server") {
        // A reference to whichever limit the key names, so both share the parsing and the message.
        std::optional<size_t>& count = entry.key == "max-transfers" ? maxTransfers : maxPerServer;
        count = transferCount(entry.value);
        if (!count) {
          std::fprintf(stderr, "ferrox-host: %s%s wants a count from 1 to 100000, not '%s'\n", where.c_str(),
                       entry.key.c_str(), entry.value.c_str());
          return 2;
        }
      }
    }
  }

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the option and moves the loop's own i past it, so the value is not
    // then read as an option. With nothing left it ends the process, since it has no way to return
    // a failure.
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ferrox-host: %s needs a value\n", what);
        usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--root")
      root = value("--root");
    else if (arg == "--module-dir")
      moduleDir = value("--module-dir");
    else if (arg == "--log-stderr")
      logStderr = true;
    else if (arg == "--max-transfers" || arg == "--max-per-server") {
      // arg is a copy, so it still names the option after value() has moved i on; the lines below
      // rely on that.
      const std::string text = value(arg.c_str());
      std::optional<size_t>& count = arg == "--max-transfers" ? maxTransfers : maxPerServer;
      count = transferCount(text);
      if (!count) {
        std::fprintf(stderr, "ferrox-host: %s wants a count from 1 to 100000, not '%s'\n", arg.c_str(), text.c_str());
        usage(stderr);
        return 2;
      }
    } else if (arg == "--import-direct")
      directImportOptions.file = value("--import-direct");
    else if (arg == "--duration")
      directImportOptions.duration = value("--duration");
    else if (arg == "--artwork")
      directImportOptions.artwork = value("--artwork");
    else {
      std::fprintf(stderr, "ferrox-host: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }

  // Opened only now because whether to mirror to stderr is settled by the options above.
  platform::openLog("ferrox-host", logStderr);
  platform::Log("ferrox %@ starting (device root %@)", std::string(FERROX_VERSION), root);
  // Must come before prepareDirectImport, which compares the given file with the device root to
  // turn a host path into a device path.
  platform::setDeviceRoot(root);
  platform::setMainThread();

  std::string directImportError;
  bool directImportMisuse = false;
  const auto directImport = hostapp::prepareDirectImport(directImportOptions, &directImportError, &directImportMisuse);
  // No import comes back both when none was asked for and when the options are wrong; only the
  // message tells them apart. A misuse also prints the usage and exits with 2, while something
  // like an unreadable artwork file exits with 1. Checking here means a bad option stops the host
  // before it touches the bus.
  if (!directImport && !directImportError.empty()) {
    std::fprintf(stderr, "ferrox-host: %s\n", directImportError.c_str());
    if (directImportMisuse) usage(stderr);
    return directImportMisuse ? 2 : 1;
  }

  std::string privateBusAddress;
  // Has to be settled before the main bus connection is first used below, since that needs a bus
  // to talk to. An address is kept only for a bus this process started.
  if (!hostapp::sessionBusAvailable()) {
    std::string error;
    privateBusAddress = hostapp::startPrivateSessionBus(&error);
    if (privateBusAddress.empty()) {
      std::fprintf(stderr, "ferrox-host: no session bus, and a private one could not be started: %s\n", error.c_str());
      return 1;
    }
  }
  // Marks the bus as this host's own to announce and, after the loop, to stop. A session bus that
  // was already there is left alone.
  const bool privateBus = !privateBusAddress.empty();

  // One service per bus: the name is ours before anything else is done (no
  // device root, no web server), or this host leaves and the one that owns
  // it keeps serving.
  bool onBus = false;
  {
    std::string error;
    // Only an owned name sets onBus. After a failed request it stays false, and the host runs on
    // without watching the connection.
    switch (platform::BusConnection::mainConnection().requestNameNow(kVxCommandCenterName, &error)) {
      case platform::BusConnection::NameRequest::owned:
        onBus = true;
        break;
      case platform::BusConnection::NameRequest::takenByAnother:
        std::fprintf(stderr, "ferrox-host: %s is already owned on this bus (another ferrox service runs)\n",
                     kVxCommandCenterName);
        hostapp::stopPrivateSessionBus();
        return 1;
      case platform::BusConnection::NameRequest::failed:
        // Served without the bus, as before: the message center says so.
        platform::LogError("ferrox-host: cannot ask the bus for %@: %@", kVxCommandCenterName, error);
        break;
    }
  }

  // A device path, so this is the device root itself. It must exist before the companion files are
  // put beneath it.
  platform::createDirectory("/", true);
  hostapp::installCompanionFiles();

  if (privateBus) {
    std::string error;
    if (!hostapp::writeBusAddressFile(privateBusAddress, &error))
      platform::LogError("ferrox-host: cannot leave the private bus's address for pivane: %@", error);
    std::printf(
        "ferrox-host: no session bus was running; started a private one.\n"
        "Reach it with:\n  export DBUS_SESSION_BUS_ADDRESS='%s'\n"
        "(pivane finds it by itself, through %s)\n",
        privateBusAddress.c_str(), hostapp::busAddressFileShown().c_str());
    // stdout may be a pipe or a file and then is buffered in full; without the flush the address
    // could stay unseen for as long as the main loop runs.
    std::fflush(stdout);
  }

  // Signals are caught from here on, so a stop during start-up still ends
  // the loop cleanly once it runs.
  auto& ctx = platform::mainContext();
  // Keeps run() from returning while the loop has nothing pending. The stop handler below drops
  // it.
  auto work = asio::make_work_guard(ctx);
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  // Shared by the signal handler and the bus watcher. It refers to main's locals, which outlive
  // the loop because main stays inside ctx.run() until the loop stops. The loop ends only in the
  // callback given to beginShutdown, not when the stop is asked for.
  auto stop = [&] {
    hostapp::beginShutdown([&] {
      work.reset();
      // The service object keeps its AirPlay connection for the life of the
      // process (a pending read on it would keep run() going), so the loop
      // is stopped rather than left to run dry.  Everything that had to end
      // has ended by now.
      ctx.stop();
    });
  };
  signals.async_wait([&](const std::error_code& ec, int) {
    // A cancelled wait arrives with an error set and must not start a shutdown.
    if (!ec) stop();
  });
  // A host whose bus is gone serves nobody (the session ended, or the bus
  // that activated it): it stops as on SIGTERM rather than live on.
  if (onBus) {
    // The handler is given a null bus when the connection closes, and only that leads to a stop.
    // It is not installed when the host began without the name, since such a host is meant to
    // serve without a bus.
    platform::BusConnection::mainConnection().onConnect([&](sd_bus* bus) {
      if (bus) return;
      platform::LogWarning("ferrox-host: the bus connection closed; stopping");
      stop();
    });
  }

  hostapp::registerHostClasses();
  std::string error;
  // The modules must be loaded before createApplication() below, whose init they can hook, and
  // before the dlsym lookups, which find the service library's symbols among those loaded.
  if (!hostapp::loadModules(moduleDir, &error)) {
    std::fprintf(stderr, "ferrox-host: %s\n", error.c_str());
    hostapp::stopPrivateSessionBus();
    return 1;
  }
  if (maxTransfers) {
    // The service library's own setter, applied when start-up brings it up.
    auto setMaxTransfers = reinterpret_cast<VxSetMaxTransfersFn>(::dlsym(RTLD_DEFAULT, kVxSetMaxTransfersSymbol));
    // A limit that was asked for but cannot be applied ends the start-up, rather than letting the
    // host run with a different limit from the one requested.
    if (!setMaxTransfers) {
      std::fprintf(stderr, "ferrox-host: the service library has no %s\n", kVxSetMaxTransfersSymbol);
      hostapp::stopPrivateSessionBus();
      return 1;
    }
    setMaxTransfers(*maxTransfers);
  }
  if (maxPerServer) {
    // Both setters take a single count, so the same function type serves for each.
    auto setMaxPerServer = reinterpret_cast<VxSetMaxTransfersFn>(::dlsym(RTLD_DEFAULT, kVxSetMaxPerServerSymbol));
    if (!setMaxPerServer) {
      std::fprintf(stderr, "ferrox-host: the service library has no %s\n", kVxSetMaxPerServerSymbol);
      hostapp::stopPrivateSessionBus();
      return 1;
    }
    setMaxPerServer(*maxPerServer);
  }
  hostapp::createApplication();
  // This only posts the import. It runs once the loop below is turning, by which time the
  // application object has been created.
  if (directImport) hostapp::scheduleDirectImport(*directImport);

  // Blocks for the life of the service and returns after the shutdown callback has called
  // ctx.stop().
  ctx.run();

  if (privateBus) {
    // The address file goes first, so that clients are not pointed at a bus that is about to end.
    hostapp::removeBusAddressFile();
    hostapp::stopPrivateSessionBus();
  }
  return 0;
}
