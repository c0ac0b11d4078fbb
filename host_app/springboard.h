// The stand-in home-screen host: its application class SpringBoard and the
// application object.  The class's hookable operations (init,
// sharedApplication, startMediaWebServer) live in the hook table, so a
// loaded library can replace them by name.
#pragma once

#include "platform/core/runtime.h"

#include <string>

namespace hostapp {

class SpringBoardApplication : public platform::Object {
 public:
  SpringBoardApplication();
  bool initialised = false;
};

// Registers SpringBoard and the outside classes the host carries
// (QoiTunesImporter, QoiTunesImportHelper).  Idempotent.
void registerHostClasses();

// Creates the application object through SpringBoard's init, as the host
// does at start; returns what init returned.
platform::Object* createApplication();

// The object SpringBoard's sharedApplication answers: the last application
// object whose own init ran.
platform::Object* sharedApplication();

inline constexpr const char* kHostBundleIdentifier = "org.brel.ferrox.host";

}  // namespace hostapp
