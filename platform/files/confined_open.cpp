/*
 * Opens files beneath the device root and tells why an open was refused. openBeneathRoot is the
 * centre: it normalizes the path, then asks openat2 to resolve it in one call or, where the kernel
 * lacks that or a test turned it off, has walkFromRoot step down one directory at a time. The
 * regular-file and parent openers build on it, while createDirectoriesBeneathRoot descends by
 * itself with the walk's single step. With the root "/" the path goes straight to open(2) and
 * links are followed. Two process-wide atomic flags choose between openat2 and the walk.
 */
#include "platform/files/confined_open.h"

#include "platform/files/device_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace platform {

namespace {

std::atomic<bool> g_openat2Enabled{true};
// Cleared once the kernel answers ENOSYS.
std::atomic<bool> g_kernelHasOpenat2{true};

std::error_code errnoCode(int e) { return {e, std::generic_category()}; }

void setError(std::error_code* error, std::error_code ec) {
  if (error) *error = ec;
}

// ELOOP from a resolution that follows no links means a link was met.
std::error_code openError(int e) { return e == ELOOP ? make_error_code(RootFileError::symbolicLink) : errnoCode(e); }

// The components of a device path in normal form (no "." or "..").
std::vector<std::string> componentsOf(std::string_view devicePath) {
  // The normal form starts with '/', so the scan begins at 1: "/a/b" gives "a" from 1 to 2 and "b"
  // from 3 to 4, and "/" gives an empty vector, which stands for the root itself.
  const std::string normal = normalizeDevicePath(devicePath);
  std::vector<std::string> out;
  size_t i = 1;
  while (i < normal.size()) {
    size_t j = normal.find('/', i);
    if (j == std::string::npos) j = normal.size();
    out.emplace_back(normal.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool machineRoot() { return deviceRoot() == "/"; }

FileDescriptor openRoot(std::error_code* error) {
  FileDescriptor fd(::open(deviceRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) setError(error, errnoCode(errno));
  return fd;
}

// One step down from a directory: the entry must be a directory itself,
// not a link to one.
FileDescriptor openDirectoryStep(int dir, const std::string& name, std::error_code* error) {
  // O_PATH with O_NOFOLLOW succeeds on a link and opens the link itself, so the type test below is
  // what refuses it. O_DIRECTORY is left out because it would answer ENOTDIR for a link and a
  // plain file alike.
  FileDescriptor fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    setError(error, openError(errno));
    return fd;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    setError(error, errnoCode(errno));
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    setError(error, RootFileError::symbolicLink);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    setError(error, errnoCode(ENOTDIR));
    return {};
  }
  return fd;
}

// openat2 beneath root; -1 with errno set (ENOSYS where the kernel lacks it).
int openat2InRoot(int root, const std::string& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // The kernel refuses a mode with flags that create nothing.
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Attempts 0 to 16 make at most 17 calls; after the last one errno still holds EAGAIN or EINTR
  // for the caller to report.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the resolution; it is safe to retry.
    if ((errno != EAGAIN && errno != EINTR) || attempt >= 16) return -1;
  }
}

// The fallback for openat2InRoot. Each name is opened relative to the descriptor of the directory
// before it, so a link put in place of a directory already passed cannot divert the rest of the
// walk.
FileDescriptor walkFromRoot(int root, const std::vector<std::string>& parts, int flags, mode_t mode,
                            std::error_code* error) {
  if (parts.empty()) {
    FileDescriptor fd(::openat(root, ".", flags, mode));
    if (!fd) setError(error, errnoCode(errno));
    return fd;
  }
  FileDescriptor dir;
  int at = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // The old directory is closed only by this assignment, after the next one has been opened
    // through it; at merely borrows the descriptor that dir owns.
    dir = openDirectoryStep(at, parts[i], error);
    if (!dir) return {};
    at = dir.get();
  }
  FileDescriptor fd(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW, mode));
  if (!fd) {
    const int e = errno;
    // O_DIRECTORY meeting a link answers ENOTDIR: name the link.
    struct stat st;
    if (e == ENOTDIR && ::fstatat(at, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      setError(error, RootFileError::symbolicLink);
    else
      setError(error, openError(e));
  }
  return fd;
}

}  // namespace

// With nothing held this makes no system call, so after fd.reset(::open(...)) on an empty object a
// failed open's errno is still there to read. The descriptor passed in must not be the one already
// held, which would be closed and then kept.
void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

const std::error_category& rootFileCategory() {
  struct Category final : std::error_category {
    const char* name() const noexcept override { return "device root"; }
    std::string message(int code) const override {
      switch (static_cast<RootFileError>(code)) {
        case RootFileError::symbolicLink:
          return "a symbolic link on the way (links under the device root are not followed)";
        case RootFileError::notARegularFile:
          return "not a regular file";
      }
      return "unknown error";
    }
    // Lets callers compare with the portable conditions: a symbolicLink error equals
    // std::errc::too_many_symbolic_link_levels, just as a plain ELOOP does.
    std::error_condition default_error_condition(int code) const noexcept override {
      switch (static_cast<RootFileError>(code)) {
        case RootFileError::symbolicLink:
          return std::errc::too_many_symbolic_link_levels;
        case RootFileError::notARegularFile:
          return std::errc::invalid_argument;
      }
      return {code, *this};
    }
  };
  static const Category category;
  return category;
}

std::error_code make_error_code(RootFileError e) { return {static_cast<int>(e), rootFileCategory()}; }

FileDescriptor openBeneathRoot(std::string_view devicePath, int flags, mode_t mode, std::error_code* error) {
  flags |= O_CLOEXEC;
  FileDescriptor fd;
  if (machineRoot()) {
    fd.reset(::open(normalizeDevicePath(devicePath).c_str(), flags, mode));
    if (!fd) setError(error, errnoCode(errno));
    return fd;
  }
  FileDescriptor root = openRoot(error);
  if (!root) return {};
  const std::vector<std::string> parts = componentsOf(devicePath);
  if (g_openat2Enabled && g_kernelHasOpenat2) {
    const std::string normal = normalizeDevicePath(devicePath);
    // The leading slash goes, so "/var/mobile" gives "var/mobile"; "/" becomes "." because an
    // empty path would fail with ENOENT.
    const std::string relative = normal.size() > 1 ? normal.substr(1) : std::string(".");
    fd.reset(openat2InRoot(root.get(), relative, flags, mode));
    // ENOSYS is remembered for the whole process and falls through to the walk. Any other failure
    // is returned below without trying the walk.
    if (!fd && errno == ENOSYS) g_kernelHasOpenat2 = false;
    if (!fd && g_kernelHasOpenat2) {
      setError(error, openError(errno));
      return {};
    }
  }
  if (!fd) fd = walkFromRoot(root.get(), parts, flags, mode, error);
  if (!fd) return {};
  // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
  if (flags & O_PATH) {
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
      setError(error, RootFileError::symbolicLink);
      return {};
    }
  }
  return fd;
}

FileDescriptor openRegularFileForReading(std::string_view devicePath, std::error_code* error, uint64_t* size) {
  FileDescriptor fd = openBeneathRoot(devicePath, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, error);
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    setError(error, errnoCode(errno));
    return {};
  }
  // Tested on the open descriptor, so the answer is about the very file that will be read, even if
  // the name has since been given to another.
  if (!S_ISREG(st.st_mode)) {
    setError(error, RootFileError::notARegularFile);
    return {};
  }
  // O_NONBLOCK only kept the open from waiting; reads of a regular file
  // ignore it, but whoever takes the descriptor over gets a plain one.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

std::optional<DirectoryEntry> openParentBeneathRoot(std::string_view devicePath, std::error_code* error) {
  const std::string normal = normalizeDevicePath(devicePath);
  DirectoryEntry entry;
  if (normal == "/") {
    entry.directory = machineRoot() ? FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) : openRoot(error);
    if (!entry.directory) {
      if (machineRoot()) setError(error, errnoCode(errno));
      return std::nullopt;
    }
    return entry;
  }
  const size_t slash = normal.rfind('/');
  entry.name = normal.substr(slash + 1);
  entry.directory = openBeneathRoot(slash == 0 ? "/" : normal.substr(0, slash), O_PATH | O_DIRECTORY, 0, error);
  if (!entry.directory) return std::nullopt;
  return entry;
}

std::error_code createDirectoriesBeneathRoot(std::string_view devicePath) {
  std::error_code ec;
  if (machineRoot()) {
    std::filesystem::create_directories(normalizeDevicePath(devicePath), ec);
    return ec;
  }
  // The root is created as the user named it; below it nothing is created
  // through a link.
  std::filesystem::create_directories(deviceRoot(), ec);
  if (ec) return ec;
  FileDescriptor dir = openRoot(&ec);
  if (!dir) return ec;
  for (const auto& part : componentsOf(devicePath)) {
    // EEXIST also covers a plain file or a link of that name; the step that follows tells them
    // apart and fails with ENOTDIR or symbolicLink, leaving the entry as it was.
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return errnoCode(errno);
    FileDescriptor next = openDirectoryStep(dir.get(), part, &ec);
    if (!next) return ec;
    dir = std::move(next);
  }
  return {};
}

void setOpenat2EnabledForTesting(bool enabled) { g_openat2Enabled = enabled; }

}  // namespace platform
