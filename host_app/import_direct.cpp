#include "host_app/import_direct.h"

#include "host/direct_import_entry.h"
#include "host_app/media_web_server.h"
#include "hostapi/host_interfaces.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/files/device_root.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace hostapp {

std::optional<DirectImport> prepareDirectImport(const DirectImportOptions& options, std::string* error,
                                                bool* usageError) {
  *usageError = false;
  auto misuse = [&](std::string message) -> std::optional<DirectImport> {
    *error = std::move(message);
    *usageError = true;
    return std::nullopt;
  };
  if (options.file.empty()) {
    if (options.duration || options.artwork) return misuse("--duration and --artwork go with --import-direct");
    return std::nullopt;
  }

  DirectImport import;
  // A path under the device root names its file there; any other absolute
  // path is already a device path.
  if (auto devicePath = platform::devicePathForHostPath(options.file))
    import.devicePath = *devicePath;
  else if (options.file.front() == '/')
    import.devicePath = platform::normalizeDevicePath(options.file);
  else
    return misuse("--import-direct needs a device path or a path under the device root " + platform::deviceRoot() +
                  ": " + options.file);

  if (options.duration) {
    const platform::PlistValue text(*options.duration);
    const auto seconds = platform::doubleValue(&text);
    if (!seconds || !(*seconds >= 0) || *seconds > 1e9) return misuse("--duration needs seconds: " + *options.duration);
    import.data.set("duration", *seconds);
  }
  if (options.artwork) {
    std::ifstream in(*options.artwork, std::ios::binary);
    if (!in.is_open()) {
      *error = "cannot open " + *options.artwork + ": " + std::strerror(errno);
      return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      *error = "cannot read " + *options.artwork;
      return std::nullopt;
    }
    import.data.set("imageData", platform::PlistValue::data(std::move(bytes)));
  }
  return import;
}

void scheduleDirectImport(DirectImport import) {
  platform::postToMain([import = std::move(import)] {
    startMediaWebServer();
    // The service library was loaded with its symbols global.
    auto fn = reinterpret_cast<VxImportFileDirectFn>(::dlsym(RTLD_DEFAULT, kVxImportFileDirectSymbol));
    if (!fn) {
      platform::LogError("import-direct: the service library has no direct import");
      return;
    }
    // The URL of the port the server really bound; the product's when it
    // does not listen (the store then reads the file from the device).
    fn(import.devicePath, import.data, mediaWebServerURL().value_or(hostapi::kMediaWebServerURL));
  });
}

}  // namespace hostapp
