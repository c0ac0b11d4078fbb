/*
 * Holds one information dictionary behind a mutex and hands its contents out by value.
 */
#include "hostapi/host_interfaces.h"

#include <mutex>

namespace hostapi {

namespace {
std::mutex g_infoMutex;
platform::PlistDict& info() {
  // Not deleted, so it stays usable while static objects are being destroyed.
  static auto* d = new platform::PlistDict;
  return *d;
}
}  // namespace

void setMainBundleInfoDictionary(platform::PlistDict dict) {
  std::lock_guard lock(g_infoMutex);
  info() = std::move(dict);
}

platform::PlistDict mainBundleInfoDictionary() {
  std::lock_guard lock(g_infoMutex);
  return info();
}

std::string mainBundleIdentifier() {
  std::lock_guard lock(g_infoMutex);
  // Points into the dictionary, so the string is copied before the lock goes.
  const std::string* id = platform::stringForKey(&info(), "CFBundleIdentifier");
  return id ? *id : std::string();
}

}  // namespace hostapi
