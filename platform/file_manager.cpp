#include "platform/file_manager.h"

#include "platform/device_root.h"
#include "platform/path_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

namespace platform {

namespace {
std::error_code lastError() { return {errno, std::generic_category()}; }

std::error_code writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

std::string uniqueSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
  return buf;
}
}  // namespace

bool fileExists(std::string_view devicePath) {
  struct stat st;
  return ::lstat(hostPath(devicePath).c_str(), &st) == 0;
}

bool isDirectory(std::string_view devicePath) {
  struct stat st;
  return ::stat(hostPath(devicePath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code createDirectory(std::string_view devicePath, bool withParents) {
  std::error_code ec;
  const std::string path = hostPath(devicePath);
  if (withParents) {
    std::filesystem::create_directories(path, ec);
  } else if (::mkdir(path.c_str(), 0777) != 0) {
    ec = lastError();
  }
  return ec;
}

std::error_code copyItem(std::string_view fromDevicePath, std::string_view toDevicePath) {
  const std::string from = hostPath(fromDevicePath);
  const std::string to = hostPath(toDevicePath);
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return lastError();
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return std::make_error_code(std::errc::invalid_argument);
  }
  // O_EXCL: an existing destination is never overwritten.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    auto ec = lastError();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  std::vector<uint8_t> buf(1 << 20);
  while (true) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      ec = lastError();
      break;
    }
    if (r == 0) break;
    if ((ec = writeAll(out, buf.data(), static_cast<size_t>(r)))) break;
  }
  ::close(in);
  if (::close(out) != 0 && !ec) ec = lastError();
  if (ec) ::unlink(to.c_str());
  return ec;
}

std::error_code removeItem(std::string_view devicePath) {
  std::error_code ec;
  if (!std::filesystem::remove(hostPath(devicePath), ec) && !ec)
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec;
}

std::error_code moveItem(std::string_view fromDevicePath, std::string_view toDevicePath) {
  if (::rename(hostPath(fromDevicePath).c_str(), hostPath(toDevicePath).c_str()) != 0) return lastError();
  return {};
}

std::error_code writeFileAtomically(std::string_view devicePath, const void* bytes, size_t length) {
  const std::string target = hostPath(devicePath);
  const std::string temp =
      appendingPathComponent(deletingLastPathComponent(target), "." + lastPathComponent(target) + uniqueSuffix());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return lastError();
  std::error_code ec = writeAll(fd, static_cast<const uint8_t*>(bytes), length);
  if (!ec && ::fsync(fd) != 0) ec = lastError();
  if (::close(fd) != 0 && !ec) ec = lastError();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = lastError();
  if (ec) ::unlink(temp.c_str());
  return ec;
}

std::optional<std::vector<uint8_t>> readFile(std::string_view devicePath) {
  int fd = ::open(hostPath(devicePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return out;
}

}  // namespace platform
