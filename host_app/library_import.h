// Taking an audio file into the music library: the file is fetched (from
// the media web server) or copied (from a device path) into the library's
// own directory, then the track goes into the database.  Runs on the
// caller's thread; blocking.
#pragma once

#include "platform/music_library.h"

#include <chrono>
#include <optional>
#include <string>

namespace hostapp {

struct AudioSource {
  std::string url;         // fetched with GET when not empty
  std::string devicePath;  // else copied from this file
};

// The new track's id, or none with *error set (nothing is left behind).
std::optional<int64_t> importIntoLibrary(platform::LibraryTrack track, const AudioSource& source, std::string* error);

// GET url (http or https, no redirects, an error status is a failure) into
// the file machinePath, written beside it first and renamed into place.
// Fails when connecting takes longer than connectTimeout or nothing
// arrives for stallTimeout.
bool fetchToFile(const std::string& url, const std::string& machinePath, std::string* error,
                 std::chrono::seconds connectTimeout = std::chrono::seconds(10),
                 std::chrono::seconds stallTimeout = std::chrono::seconds(30));

// The bytes of a regular file named by a device path whose real path lies
// inside the device root; none with *error set otherwise.
std::optional<std::vector<uint8_t>> readDeviceFileInsideRoot(const std::string& devicePath, std::string* error);

}  // namespace hostapp
