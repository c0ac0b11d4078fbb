// Advisory locks across processes: an exclusive flock(2) on a lock file of
// its own.  A file that is replaced by rename cannot carry the lock itself
// (the lock would stay on the old file), so writers of such a file agree on
// a separate lock file beside it and take this lock around their
// read-modify-write.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating when missing) the lock file at a device path and takes
  // an exclusive lock on it.  With a timeout the wait ends after it
  // (timed_out); without one it waits as long as the lock is held.  Its
  // directory must exist; the file is opened beneath the root, and anything
  // but a regular file there is refused.
  static FileLock acquire(std::string_view devicePath, std::optional<std::chrono::milliseconds> timeout,
                          std::error_code* error = nullptr);
  // The same, on a machine path (for programs outside the device root's view).
  static FileLock acquireMachinePath(const std::string& machinePath, std::optional<std::chrono::milliseconds> timeout,
                                     std::error_code* error = nullptr);

  bool locked() const { return fd_ >= 0; }
  explicit operator bool() const { return locked(); }
  // Releases the lock (also done by the destructor).
  void unlock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  // Takes the lock on an open descriptor (closed on failure).
  static FileLock lockOpenFile(int fd, std::optional<std::chrono::milliseconds> timeout, std::error_code* error);
  int fd_ = -1;
};

}  // namespace platform
