/*
 * Sets up the host and the module's hooks once in a process, and opens the music library anew for
 * each read, so that a wait sees the tracks added since.
 */
#include "tests/support/import_env.h"

#include "host/startup.h"
#include "host_app/springboard.h"
#include "platform/core/main_loop.h"
#include "tests/support/test_env.h"

namespace ferrox::test {

void installHostAndHooksOnce() {
  static bool done = false;
  if (done) return;
  // Set before the work without a lock, so calls must not overlap.
  done = true;
  platform::setMainThread();
  hostapp::registerHostClasses();
  hostapp::createApplication();
  VxModuleInitializer();
}

std::vector<platform::LibraryTrack> libraryTracks() {
  std::string error;
  auto library = platform::MusicLibrary::open(true, &error);
  if (!library) return {};
  return library->tracks(&error);
}

bool waitForLibraryTracks(size_t count, std::chrono::milliseconds timeout) {
  return runUntil([count] { return libraryTracks().size() >= count; }, timeout);
}

}  // namespace ferrox::test
