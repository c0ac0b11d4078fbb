/*
 * Carries out file operations on device paths. An operation that makes, removes or renames an
 * entry first opens its parent directory, then acts on the bare name through that descriptor, so
 * its later steps stay in the same directory even if the path to it changes meanwhile. Errors
 * travel back as errno values in the generic category. An operation that creates a file and then
 * fails removes it again before returning.
 */
#include "platform/file_manager.h"

#include "platform/confined_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace platform {

namespace {
// Must run directly after the failed call, before anything else can change errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

// Loops because write may take only part: of 10 bytes with 4 taken, p moves on by 4 and 6 remain.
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

// One generator per thread, so no lock is needed. The value is padded to 16 hex digits: 255 gives
// ".00000000000000ff.tmp".
std::string uniqueSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
  return buf;
}

// The parent of a path that names an entry (not "/").
std::optional<DirectoryEntry> entryOf(std::string_view devicePath, std::error_code* ec) {
  auto entry = openParentBeneathRoot(devicePath, ec);
  // An empty name means the root itself, which has no parent entry to act on. Here ec is written
  // without a check, so callers must pass one.
  if (entry && entry->name.empty()) {
    *ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  return entry;
}
}  // namespace

bool fileExists(std::string_view devicePath) {
  std::error_code ec;
  auto entry = openParentBeneathRoot(devicePath, &ec);
  if (!entry) return false;
  struct stat st;
  if (entry->name.empty()) return ::fstat(entry->directory.get(), &st) == 0;
  // The link itself is examined, so a dangling link still counts as existing.
  return ::fstatat(entry->directory.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isDirectory(std::string_view devicePath) {
  std::error_code ec;
  // O_PATH needs no read permission on the directory itself.
  return static_cast<bool>(openBeneathRoot(devicePath, O_PATH | O_DIRECTORY, 0, &ec));
}

std::error_code createDirectory(std::string_view devicePath, bool withParents) {
  if (withParents) return createDirectoriesBeneathRoot(devicePath);
  std::error_code ec;
  auto entry = entryOf(devicePath, &ec);
  if (!entry) return ec;
  if (::mkdirat(entry->directory.get(), entry->name.c_str(), 0777) != 0) return lastError();
  return {};
}

std::error_code copyItem(std::string_view fromDevicePath, std::string_view toDevicePath) {
  std::error_code ec;
  // The source is opened first, so a missing one leaves no empty destination behind.
  FileDescriptor in = openRegularFileForReading(fromDevicePath, &ec);
  if (!in) return ec;
  auto to = entryOf(toDevicePath, &ec);
  if (!to) return ec;
  // O_EXCL: an existing destination (a link too) is never overwritten.
  FileDescriptor out(
      ::openat(to->directory.get(), to->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return lastError();
  std::vector<uint8_t> buf(1 << 20);
  while (true) {
    ssize_t r = ::read(in.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      ec = lastError();
      break;
    }
    if (r == 0) break;
    if ((ec = writeAll(out.get(), buf.data(), static_cast<size_t>(r)))) break;
  }
  // Close can report a write error that came late. An earlier error is kept, and release() stops
  // the destructor from closing the descriptor again.
  if (::close(out.release()) != 0 && !ec) ec = lastError();
  // Reached only after O_EXCL created the file, so this removes the partial copy and not an
  // earlier file.
  if (ec) ::unlinkat(to->directory.get(), to->name.c_str(), 0);
  return ec;
}

std::error_code removeItem(std::string_view devicePath) {
  std::error_code ec;
  auto entry = entryOf(devicePath, &ec);
  if (!entry) return ec;
  if (::unlinkat(entry->directory.get(), entry->name.c_str(), 0) == 0) return {};
  // Linux answers EISDIR when unlink meets a directory; only then is it removed as one, which
  // fails unless it is empty.
  if (errno != EISDIR) return lastError();
  if (::unlinkat(entry->directory.get(), entry->name.c_str(), AT_REMOVEDIR) == 0) return {};
  return lastError();
}

std::error_code moveItem(std::string_view fromDevicePath, std::string_view toDevicePath) {
  std::error_code ec;
  auto from = entryOf(fromDevicePath, &ec);
  if (!from) return ec;
  auto to = entryOf(toDevicePath, &ec);
  if (!to) return ec;
  // An existing destination file is replaced, unlike in copyItem. A move between file systems
  // fails with EXDEV.
  if (::renameat(from->directory.get(), from->name.c_str(), to->directory.get(), to->name.c_str()) != 0)
    return lastError();
  return {};
}

std::error_code writeFileAtomically(std::string_view devicePath, const void* bytes, size_t length) {
  std::error_code ec;
  auto entry = entryOf(devicePath, &ec);
  if (!entry) return ec;
  const int dir = entry->directory.get();
  // The temporary file shares the target's directory because rename cannot cross file systems.
  const std::string temp = "." + entry->name + uniqueSuffix();
  FileDescriptor fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return lastError();
  ec = writeAll(fd.get(), static_cast<const uint8_t*>(bytes), length);
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  if (!ec && ::fsync(fd.get()) != 0) ec = lastError();
  if (::close(fd.release()) != 0 && !ec) ec = lastError();
  if (!ec && ::renameat(dir, temp.c_str(), dir, entry->name.c_str()) != 0) ec = lastError();
  if (ec) ::unlinkat(dir, temp.c_str(), 0);
  return ec;
}

std::optional<std::vector<uint8_t>> readFile(std::string_view devicePath, std::error_code* error) {
  std::error_code ec;
  uint64_t size = 0;
  FileDescriptor fd = openRegularFileForReading(devicePath, &ec, &size);
  if (!fd) {
    if (error) *error = ec;
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  // The size is only a hint; the loop reads to the end, even if the file has grown since.
  out.reserve(static_cast<size_t>(size));
  uint8_t buf[65536];
  while (true) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (error) *error = lastError();
      return std::nullopt;
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  if (error) error->clear();
  return out;
}

}  // namespace platform
