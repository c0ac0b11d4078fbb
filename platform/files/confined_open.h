// Opening files beneath the device root.  Every file the service opens
// under the root is opened here, so that none of them resolves outside it:
// no symbolic link below the root is followed (a link to a file outside, or
// a linked directory, is refused with RootFileError::symbolicLink, even one
// that would stay inside), and no device path climbs above the root.  The
// root itself may be reached through links: where it lies is the user's
// choice.  With the root "/" device paths are the machine's own, and they
// are opened as the machine resolves them.
//
// Where the kernel has openat2, one call resolves the whole path from the
// root with RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS; elsewhere the path is
// walked one component at a time from the root with O_NOFOLLOW.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// A descriptor that is closed when its owner goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Why a file beneath the root was refused (other failures are errno values
// of the generic category).
enum class RootFileError {
  symbolicLink = 1,  // the path holds a symbolic link below the root
  notARegularFile,   // a read found a directory, FIFO, socket or device
};
const std::error_category& rootFileCategory();
std::error_code make_error_code(RootFileError e);

}  // namespace platform

template <>
struct std::is_error_code_enum<platform::RootFileError> : std::true_type {};

namespace platform {

// Opens a device path beneath the root with open(2)'s flags and mode
// (O_CLOEXEC is always added).  A link in the last component is refused as
// well as one on the way, O_PATH or not.  Empty with *error set on failure.
FileDescriptor openBeneathRoot(std::string_view devicePath, int flags, mode_t mode, std::error_code* error);

// Opens a regular file for reading.  The open never blocks: it is made
// non-blocking, so a FIFO with no writer or a device answers at once, and
// anything but a regular file is then refused (notARegularFile).  The
// descriptor returned blocks again; *size gets the file's size.
FileDescriptor openRegularFileForReading(std::string_view devicePath, std::error_code* error, uint64_t* size = nullptr);

// The directory that holds a device path's last component, opened beneath
// the root (O_PATH), and that component: for creating, renaming and
// removing entries with the *at calls.  The component is empty for "/"
// (the directory is then the root itself).
struct DirectoryEntry {
  FileDescriptor directory;
  std::string name;
};
std::optional<DirectoryEntry> openParentBeneathRoot(std::string_view devicePath, std::error_code* error);

// Creates the directory at a device path and every missing parent beneath
// the root (the root too, when it is missing).  A link on the way is
// refused, never created through.
std::error_code createDirectoriesBeneathRoot(std::string_view devicePath);

// Test seam: false makes every open walk the path as kernels without
// openat2 do.
void setOpenat2EnabledForTesting(bool enabled);

}  // namespace platform
