// The host program's maintenance option "--import-direct FILE [--duration S]
// [--artwork IMAGE]": once the service is up, the host starts its media web
// server and hands FILE to the service's direct store import.
#pragma once

#include "platform/plist/plist_value.h"

#include <optional>
#include <string>

namespace hostapp {

struct DirectImportOptions {
  std::string file;                     // --import-direct (empty: none asked)
  std::optional<std::string> duration;  // --duration, seconds
  std::optional<std::string> artwork;   // --artwork, a file of the user's
};

struct DirectImport {
  std::string devicePath;
  platform::PlistDict data;  // "duration" (seconds), "imageData" when given
};

// Checks the options once the device root is set: FILE a device path or a
// path under the device root (made a device path), S a number, IMAGE a
// readable file.  None with *error set (a message for the user) when they
// do not hold; *usageError tells a misuse from a failure.
std::optional<DirectImport> prepareDirectImport(const DirectImportOptions& options, std::string* error,
                                                bool* usageError);

// Posts the import to the main loop: start the media web server, then call
// the service's direct import with the server's URL.
void scheduleDirectImport(DirectImport import);

}  // namespace hostapp
