#include "platform/core/path_util.h"

namespace platform {

namespace {
std::string_view trimTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}
}  // namespace

std::string lastPathComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
  const std::string last = lastPathComponent(path);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos || last == "/") return "";
  return last.substr(dot + 1);
}

std::string deletingPathExtension(std::string_view path) {
  path = trimTrailingSlashes(path);
  const std::string ext = pathExtension(path);
  const std::string last = lastPathComponent(path);
  if (ext.empty() && (last.empty() || last.back() != '.')) return std::string(path);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos) return std::string(path);
  return std::string(path.substr(0, path.size() - (last.size() - dot)));
}

std::string replacingPathExtension(std::string_view path, std::string_view ext) {
  return deletingPathExtension(path) + "." + std::string(ext);
}

std::string appendingPathComponent(std::string_view dir, std::string_view component) {
  std::string out(trimTrailingSlashes(dir));
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  if (out.empty()) return std::string(component);
  if (out.back() != '/') out += '/';
  out += component;
  return out;
}

std::string deletingLastPathComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace platform
