#include "host_app/media_source.h"

#include "host_app/media_web_server.h"
#include "hostapi/host_interfaces.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/files/device_root.h"
#include "platform/net/url_escape.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

namespace hostapp {

namespace {

// What follows this host's server's origin in url ("/Media/Downloads/x",
// "" or "?q"), when url names that origin: http on the loopback host at
// the product's port, or the one the server bound (or would bind).
// Whatever follows, such a URL is never fetched from a server that is not
// this host's own.
std::optional<std::string> targetAtOwnOrigin(const std::string& url) {
  const std::string lower = platform::asciiLowercased(std::string_view(url).substr(0, 64));
  for (int port : {hostapi::kMediaWebServerPort, mediaWebServerPort()}) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      const std::string origin = std::string("http://") + host + ":" + std::to_string(port);
      if (lower.compare(0, origin.size(), origin) != 0) continue;
      const std::string rest = url.substr(origin.size());
      if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return rest;
    }
  }
  return std::nullopt;
}

bool isOwnBase(const std::string& serverURL) {
  auto target = targetAtOwnOrigin(serverURL);
  if (!target) return false;
  while (!target->empty() && target->back() == '/') target->pop_back();
  return *target == hostapi::kMediaWebServerPath;
}

// Says once why files are read from the device: again only for another
// reason, or after the server has listened in between.
std::mutex g_noteMutex;
std::string g_noted;

void noteReadingFromDevice(const std::string& why) {
  std::lock_guard lock(g_noteMutex);
  if (why == g_noted) return;
  g_noted = why;
  platform::LogWarning("media web server: not listening (%@); imports read their files from the device", why);
}

void noteServerListens() {
  std::lock_guard lock(g_noteMutex);
  g_noted.clear();
}

bool hasDotDotComponent(const std::string& path) {
  size_t i = 0;
  while (i <= path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    if (j - i == 2 && path.compare(i, 2, "..") == 0) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

AudioSource audioSourceForOfferedFile(const std::string& devicePath, const std::string& serverURL) {
  AudioSource source;
  source.devicePath = platform::normalizeDevicePath(devicePath);
  const std::string served = std::string(hostapi::kMediaDownloadsDirectory) + "/";
  if (source.devicePath.size() <= served.size() || source.devicePath.compare(0, served.size(), served) != 0 ||
      !isOwnBase(serverURL))
    return source;
  std::string why;
  const auto base = mediaWebServerURL(&why);
  if (!base) {
    noteReadingFromDevice(why);
    return source;
  }
  noteServerListens();
  source.url = *base + "/" + platform::percentEscapePath(source.devicePath.substr(served.size()));
  source.devicePath.clear();
  return source;
}

std::optional<AudioSource> audioSourceForMediaURL(const std::string& url, std::string* refusal) {
  AudioSource source;
  const auto target = targetAtOwnOrigin(url);
  if (!target) {
    source.url = url;
    return source;
  }
  std::string why;
  if (mediaWebServerURL(&why)) {
    noteServerListens();
    source.url = "http://127.0.0.1:" + std::to_string(mediaWebServerPort()) + (target->empty() ? "/" : *target);
    return source;
  }
  noteReadingFromDevice(why);
  // The file the server would have served: the path only (a query or
  // fragment names no file), decoded.  One the server would refuse (".."
  // in it, a bad escape, outside its directory) is refused here too.
  const std::string path = target->substr(0, target->find_first_of("?#"));
  const std::string base = std::string(hostapi::kMediaWebServerPath) + "/";
  std::optional<std::string> decoded;
  if (path.size() > base.size() && path.compare(0, base.size(), base) == 0)
    decoded = platform::percentDecode(path.substr(base.size()));
  if (!decoded || decoded->empty() || hasDotDotComponent(*decoded)) {
    if (refusal) *refusal = "no file of the media web server: " + url;
    return std::nullopt;
  }
  source.devicePath = std::string(hostapi::kMediaDownloadsDirectory) + "/" + *decoded;
  return source;
}

}  // namespace hostapp
