// Loads the service library into the host before the application object
// exists, so that its module initializer runs first.
#pragma once

#include <string>

namespace hostapp {

// dlopens every "lib*.so" of dir (in name order); false, with error set,
// when one fails to load.
bool loadModules(const std::string& dir, std::string* error);

}  // namespace hostapp
