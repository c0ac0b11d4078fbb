/*
 * Keeps the device root and converts between device paths and machine paths without resolving
 * links. components() drops "." and empty parts and resolves "..", normalizeDevicePath joins the
 * result, and hostPath and devicePathForHostPath add or strip the root. The root is settled at its
 * first use or by setDeviceRoot; deviceRoot() hands out a reference without a lock, so the root
 * must be set before other threads use it.
 */
#include "platform/files/device_root.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace platform {

namespace {
std::string g_root;
std::once_flag g_rootOnce;

void ensureRoot() {
  std::call_once(g_rootOnce, [] {
    if (g_root.empty()) g_root = defaultDeviceRoot();
  });
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) {
      std::string_view part = path.substr(i, j - i);
      // A ".." with nothing to remove is dropped: "/a/../../b" pushes and pops "a", ignores the
      // second ".." and ends as "/b".
      if (part == "..") {
        if (!out.empty()) out.pop_back();
      } else if (part != ".") {
        out.push_back(part);
      }
    }
    i = j;
  }
  return out;
}
}  // namespace

std::string defaultDeviceRoot() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/share";
  }
  return base + "/ferrox/device";
}

void setDeviceRoot(const std::string& root) {
  // Uses up the flag, so that a later ensureRoot() cannot run its default.
  std::call_once(g_rootOnce, [] {});
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root, ec);
  std::string r = normalizeDevicePath(ec ? root : absolute.string());
  g_root = r;
}

const std::string& deviceRoot() {
  ensureRoot();
  return g_root;
}

std::string normalizeDevicePath(std::string_view devicePath) {
  std::string out;
  for (auto part : components(devicePath)) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string hostPath(std::string_view devicePath) {
  const std::string& root = deviceRoot();
  const std::string normal = normalizeDevicePath(devicePath);
  if (root == "/") return normal;
  if (normal == "/") return root;
  return root + normal;
}

std::optional<std::string> devicePathForHostPath(std::string_view machinePath) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(std::filesystem::path(std::string(machinePath)), ec);
  const std::string normal = normalizeDevicePath(ec ? std::string(machinePath) : absolute.string());
  const std::string& root = deviceRoot();
  if (root == "/") return normal;
  if (normal == root) return std::string("/");
  // The character after the root must be a slash: with the root "/r/dev", "/r/device/x" begins
  // with the same text but has 'i' there and lies outside.
  if (normal.size() > root.size() && normal.compare(0, root.size(), root) == 0 && normal[root.size()] == '/')
    return normal.substr(root.size());
  return std::nullopt;
}

}  // namespace platform
