#include "tests/support/import_env.h"

#include "host/startup.h"
#include "host_app/springboard.h"
#include "platform/main_loop.h"

#include <thread>

namespace ferrox::test {

void installHostAndHooksOnce() {
  static bool done = false;
  if (done) return;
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (libraryTracks().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return libraryTracks().size() >= count;
}

}  // namespace ferrox::test
