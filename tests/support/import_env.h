// Fixtures for the library imports: the host set up as the host program
// does it, and the music library read back.
#pragma once

#include "platform/files/music_library.h"

#include <chrono>
#include <string>
#include <vector>

namespace ferrox::test {

// Once per process: the host classes, the application object (through the
// host's own init, so sharedApplication answers it and its
// startMediaWebServer starts the real server), then the service's module
// initializer with its hooks on the outside import classes.
void installHostAndHooksOnce();

// The tracks of the library under the current device root; empty when
// there is no library yet.
std::vector<platform::LibraryTrack> libraryTracks();
// Runs the main loop (where imports add their rows) until the library holds
// at least count tracks.
bool waitForLibraryTracks(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace ferrox::test
