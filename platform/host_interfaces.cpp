/*
 * Keeps one information dictionary for the process; a mutex guards it, and readers get copies made
 * under the lock.
 */
#include "platform/host_interfaces.h"

#include <mutex>

namespace platform::host {

namespace {
std::mutex g_infoMutex;
PlistDict& info() {
  // Never deleted, so it stays usable during static destruction.
  static auto* d = new PlistDict;
  return *d;
}
}  // namespace

void setMainBundleInfoDictionary(PlistDict dict) {
  std::lock_guard lock(g_infoMutex);
  info() = std::move(dict);
}

PlistDict mainBundleInfoDictionary() {
  std::lock_guard lock(g_infoMutex);
  return info();
}

std::string mainBundleIdentifier() {
  std::lock_guard lock(g_infoMutex);
  const std::string* id = stringForKey(&info(), "CFBundleIdentifier");
  return id ? *id : std::string();
}

}  // namespace platform::host
