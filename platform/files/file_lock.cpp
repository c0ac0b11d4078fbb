#include "platform/files/file_lock.h"

#include "platform/files/confined_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform {

FileLock::~FileLock() { unlock(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::unlock() {
  if (fd_ < 0) return;
  // Closing the only descriptor of this open file releases the flock.
  ::close(fd_);
  fd_ = -1;
}

FileLock FileLock::acquire(std::string_view devicePath, std::optional<std::chrono::milliseconds> timeout,
                           std::error_code* error) {
  // Beneath the root, and a regular file only: opened without waiting (a
  // FIFO or device there answers at once), then checked.  Each acquire
  // opens the file anew (see acquireMachinePath).
  std::error_code ec;
  FileDescriptor fd = openBeneathRoot(devicePath, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666, &ec);
  if (fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
      ec = {errno, std::generic_category()};
    else if (!S_ISREG(st.st_mode))
      ec = RootFileError::notARegularFile;
    if (ec) fd.reset();
  }
  if (!fd) {
    if (error) *error = ec;
    return FileLock();
  }
  return lockOpenFile(fd.release(), timeout, error);
}

FileLock FileLock::acquireMachinePath(const std::string& machinePath, std::optional<std::chrono::milliseconds> timeout,
                                      std::error_code* error) {
  // Each acquire opens the file anew: flock locks belong to the open file,
  // so two acquires in one process exclude each other as two processes do.
  int fd = ::open(machinePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (error) *error = {errno, std::generic_category()};
    return FileLock();
  }
  return lockOpenFile(fd, timeout, error);
}

FileLock FileLock::lockOpenFile(int fd, std::optional<std::chrono::milliseconds> timeout, std::error_code* error) {
  auto fail = [&](std::error_code ec) {
    if (error) *error = ec;
    return FileLock();
  };
  if (!timeout) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail({e, std::generic_category()});
    }
    if (error) error->clear();
    return FileLock(fd);
  }

  // flock has no timed form: try without blocking, backing off from 1 ms to
  // 20 ms between tries, until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (error) error->clear();
      return FileLock(fd);
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int e = errno;
      ::close(fd);
      return fail({e, std::generic_category()});
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      return fail(std::make_error_code(std::errc::timed_out));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace platform
