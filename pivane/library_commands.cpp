// "pivane library": the tracks of the music library under the device root
// (read-only).  "pivane import FILE --duration S": the app's "import"
// command for a file, then a look at the library for its track.
#include "pivane/cli.h"
#include "platform/files/device_root.h"
#include "platform/files/file_manager.h"
#include "platform/files/music_library.h"
#include "protocol/command_payloads.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

namespace pivane {
namespace {

using namespace std::chrono_literals;

// How long "import" looks for the new track before it says it saw none.
// The service imports while it handles the command, before it replies, so
// the track is normally there at once.
constexpr auto kImportLookLimit = 3s;

std::string orDash(const std::optional<std::string>& s) { return s && !s->empty() ? *s : "-"; }

std::string formatDuration(const std::optional<double>& ms) {
  // Beyond about 2.9e11 years the seconds no longer fit a long long.
  if (!ms || !std::isfinite(*ms) || *ms < 0 || *ms >= 9e21) return "-";
  const auto total = static_cast<long long>(*ms / 1000.0 + 0.5);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  return buf;
}

std::string formatDate(double secondsSince1970) {
  if (!std::isfinite(secondsSince1970) || std::fabs(secondsSince1970) >= 9e18) return "-";
  const std::time_t t = static_cast<std::time_t>(secondsSince1970);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "-";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void printTrack(const platform::LibraryTrack& t) {
  std::printf("%lld. %s\n", static_cast<long long>(t.id), orDash(t.title).c_str());
  std::printf("   artist %s, album %s, duration %s, year %s\n", orDash(t.artist).c_str(), orDash(t.album).c_str(),
              formatDuration(t.durationMilliseconds).c_str(), t.year ? std::to_string(*t.year).c_str() : "-");
  std::printf("   kind %s, type %s, software %s, artwork %s\n", orDash(t.mediaKind).c_str(), orDash(t.type).c_str(),
              orDash(t.software).c_str(),
              t.artwork.empty() ? "none" : (std::to_string(t.artwork.size()) + " bytes").c_str());
  const bool store = t.genre || t.purchaseDate || t.composer || t.transactionIdentifier || t.bundleIdentifier;
  if (store) {
    std::printf("   genre %s, composer %s, purchased %s\n", orDash(t.genre).c_str(), orDash(t.composer).c_str(),
                t.purchaseDate ? formatDate(*t.purchaseDate).c_str() : "-");
    std::printf("   transaction %s, bundle %s\n", orDash(t.transactionIdentifier).c_str(),
                orDash(t.bundleIdentifier).c_str());
    std::printf("   description %s / %s\n", orDash(t.shortDescription).c_str(), orDash(t.longDescription).c_str());
    std::printf("   copyright %s\n", orDash(t.copyright).c_str());
  }
  std::printf("   file %s\n", t.filePath.c_str());
  std::printf("   from %s\n", !t.sourceURL.empty() ? t.sourceURL.c_str() : t.sourcePath.c_str());
  std::printf("   imported by %s on %s\n", t.importedBy.c_str(), formatDate(t.addedAt).c_str());
}

// The library's tracks; none (the reason printed) when it cannot be read.
// A library that does not exist yet has no tracks.
std::optional<std::vector<platform::LibraryTrack>> readTracks() {
  if (!platform::fileExists(platform::kMusicLibraryDatabasePath)) return std::vector<platform::LibraryTrack>{};
  std::string error;
  auto library = platform::MusicLibrary::open(true, &error);
  if (library) {
    auto tracks = library->tracks(&error);
    if (error.empty()) return tracks;
  }
  std::fprintf(stderr, "pivane: cannot read the music library %s: %s\n",
               platform::hostPath(platform::kMusicLibraryDatabasePath).c_str(), error.c_str());
  return std::nullopt;
}

int runLibrary(Invocation& invocation) {
  requireArgumentCount(invocation, 0);
  auto tracks = readTracks();
  if (!tracks) return kExitFailure;
  if (tracks->empty()) {
    std::printf("no tracks\n");
    return kExitOk;
  }
  for (const auto& t : *tracks) printTrack(t);
  return kExitOk;
}

size_t tracksFrom(const std::vector<platform::LibraryTrack>& tracks, const std::string& devicePath) {
  size_t n = 0;
  for (const auto& t : tracks) n += t.sourcePath == devicePath;
  return n;
}

int runImport(Invocation& invocation) {
  const ParsedOptions options = parseOptions(invocation.args, {"duration"});
  if (options.positional.size() != 1) throw UsageError("expected one FILE");
  const std::string& file = options.positional[0];
  // A path under the device root names its file there; any other absolute
  // path is a device path already.
  std::string devicePath;
  if (auto p = platform::devicePathForHostPath(file))
    devicePath = *p;
  else if (!file.empty() && file.front() == '/')
    devicePath = platform::normalizeDevicePath(file);
  else
    throw UsageError("FILE must be a device path (/var/mobile/...) or a path under the device root " +
                     platform::deviceRoot());

  const auto durationText = options.value("duration");
  if (!durationText) throw UsageError("--duration S is missing");
  // A file of the machine that is not under the root: the service reaches
  // nothing outside it, so say so now rather than send a path it cannot see.
  if (!platform::fileExists(devicePath) && ::access(file.c_str(), F_OK) == 0) {
    std::fprintf(stderr,
                 "pivane: %s is outside the device root %s: only files under it can be imported "
                 "(copy it there, e.g. to %s/var/mobile/Media/Downloads/)\n",
                 file.c_str(), platform::deviceRoot().c_str(), platform::deviceRoot().c_str());
    return kExitFailure;
  }
  char* end = nullptr;
  const double seconds = std::strtod(durationText->c_str(), &end);
  // Milliseconds, as the download road hands them to the import.
  if (end == durationText->c_str() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 1e12)
    throw UsageError("--duration needs a number of seconds, not '" + *durationText + "'");
  const auto milliseconds = static_cast<int64_t>(std::llround(seconds * 1000.0));

  const auto before = readTracks();
  const size_t had = before ? tracksFrom(*before, devicePath) : 0;

  const platform::PlistDict payload{{protocol::kFilePathKey, devicePath}, {protocol::kDurationKey, milliseconds}};
  if (!sendCommand("import", &payload)) return kExitFailure;

  const auto deadline = std::chrono::steady_clock::now() + kImportLookLimit;
  for (;;) {
    if (auto tracks = readTracks(); tracks && tracksFrom(*tracks, devicePath) > had) {
      for (auto it = tracks->rbegin(); it != tracks->rend(); ++it)
        if (it->sourcePath == devicePath) {
          std::printf("imported %s as track %lld, \"%s\"\n", devicePath.c_str(), static_cast<long long>(it->id),
                      orDash(it->title).c_str());
          break;
        }
      return kExitOk;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr,
               "pivane: import of %s sent, but no track from it is in the library after %lld s; "
               "the service's log says why\n",
               devicePath.c_str(), static_cast<long long>(kImportLookLimit.count()));
  return kExitFailure;
}

const CommandRegistrar libraryRegistrar({"library", "", "print the tracks of the music library", runLibrary});
const CommandRegistrar importRegistrar(
    {"import", "FILE --duration S", "import an audio file into the music library", runImport,
     "Sends \"import\" with FILE as \"filePath\" (a path under the device root is turned into a\n"
     "device path) and S seconds as \"duration\" in milliseconds, then looks for the\n"
     "file's track in the library: exit status 1 when none came.\n"});

}  // namespace
}  // namespace pivane
