#include "host_app/module_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace hostapp {

bool loadModules(const std::string& dir, std::string* error) {
  std::error_code ec;
  std::vector<std::string> libraries;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Only the service library itself: the platform library it links
    // against is already loaded by the host.
    if (name == "libferrox.so") libraries.push_back(entry.path().string());
  }
  if (ec) {
    if (error) *error = "cannot read " + dir + ": " + ec.message();
    return false;
  }
  if (libraries.empty()) {
    if (error) *error = "no service library (libferrox.so) in " + dir;
    return false;
  }
  std::sort(libraries.begin(), libraries.end());
  for (const auto& path : libraries) {
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
      if (error) *error = dlerror();
      return false;
    }
  }
  return true;
}

std::string defaultModuleDir() {
  std::error_code ec;
  // Empty when unreadable: the places are then relative to the directory.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path prefix = program.parent_path() / "..";
  const std::filesystem::path installed = (prefix / "lib" / "ferrox").lexically_normal();
  for (const auto& dir : {installed, (prefix / "lib").lexically_normal()}) {
    if (std::filesystem::exists(dir / "libferrox.so", ec)) return dir.string();
  }
  return installed.string();
}

}  // namespace hostapp
