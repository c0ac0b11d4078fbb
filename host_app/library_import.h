// Taking an audio file into the music library: the file is fetched (from
// the media web server) or copied (from a device path) into the library's
// own directory, then the track goes into the database.
//
// startLibraryImport() never waits, so the main loop may call it: the copy
// or fetch and the row run on the background pool, and the outcome comes
// back to the main loop.  importIntoLibrary() does it all on the calling
// thread, for callers that may block.
#pragma once

#include "platform/files/music_library.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace hostapp {

struct AudioSource {
  std::string url;         // fetched with GET when not empty
  std::string devicePath;  // else copied from this file
};

// What came of an import: the new track's id, or none and the reason.
struct LibraryImportResult {
  std::optional<int64_t> id;
  std::string error;
};
using LibraryImportDone = std::function<void(const LibraryImportResult&)>;

// Copies or fetches the source and adds the track on the background pool
// (its inputs taken by value), then calls done on the main loop.  Returns
// at once; any thread.  Nothing is left behind on failure, nor when the
// pool is asked to stop (shutdown) during the copy.
void startLibraryImport(platform::LibraryTrack track, AudioSource source, LibraryImportDone done);
// The same for a caller already on a background worker: the copy or fetch
// runs on the calling thread, the rest as above.
void importOnWorker(platform::LibraryTrack track, AudioSource source, LibraryImportDone done);

// Both steps on the calling thread; the new track's id, or none with
// *error set (nothing is left behind).
std::optional<int64_t> importIntoLibrary(platform::LibraryTrack track, const AudioSource& source, std::string* error);

// Why a device path names no file that can be imported (missing, not a
// regular file, or reached through a link); none when it can.  Cheap: it
// opens the file beneath the root, it reads nothing.
std::optional<std::string> unimportableFileProblem(const std::string& devicePath);

// How long a fetch may take: to connect, with nothing arriving, and in all
// (a server that sends a byte now and then would pass the stall check).
struct FetchLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::seconds stall = std::chrono::seconds(30);
  std::chrono::milliseconds overall = std::chrono::minutes(5);
};

// GET url (http or https, no redirects, an error status is a failure) into
// the file at devicePath, written beside it first (beneath the root) and
// renamed into place.  Fails past any of the limits, and when the
// background pool is asked to stop.
bool fetchToFile(const std::string& url, const std::string& devicePath, std::string* error,
                 const FetchLimits& limits = {});

// The bytes of a regular file named by a device path, opened beneath the
// device root; none with *error set otherwise.
std::optional<std::vector<uint8_t>> readDeviceFileInsideRoot(const std::string& devicePath, std::string* error);

}  // namespace hostapp
