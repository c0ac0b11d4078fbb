// Loads the service library into the host before the application object
// exists, so that its module initializer runs first.
#pragma once

#include <string>

namespace hostapp {

// dlopens every "lib*.so" of dir (in name order); false, with error set,
// when one fails to load.
bool loadModules(const std::string& dir, std::string* error);

// Where the service library is, relative to the running host program:
// "../lib/ferrox" beside an installed host's "bin", else "../lib" of the
// build tree; the installed place when neither holds it (the error then
// names it).
std::string defaultModuleDir();

}  // namespace hostapp
