/*
 * Compares real paths, not spellings, to decide whether a file lies in a directory, then opens
 * such a path and judges the file by its descriptor. The open expects a path that is already
 * resolved.
 */
#include "host_app/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace hostapp {

namespace {
std::optional<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}
}  // namespace

std::optional<std::string> resolveInside(const std::string& machineDir, const std::string& machinePath) {
  if (machinePath.find('\0') != std::string::npos) return std::nullopt;
  const auto dir = realPath(machineDir);
  const auto path = realPath(machinePath);
  if (!dir || !path) return std::nullopt;
  // The closing slash keeps siblings out: with /srv/media, the path /srv/media2/a fails the
  // compare.
  const std::string prefix = *dir == "/" ? "/" : *dir + "/";
  if (path->size() <= prefix.size() || path->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return path;
}

int openRegularFileNoFollow(const std::string& realPath, long long* size) {
  const int fd = ::open(realPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Chosen before close, which may change errno; st starts zeroed, so a failed fstat gives
    // EINVAL.
    const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = error;
    return -1;
  }
  // O_NONBLOCK only kept a FIFO from blocking the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (size) *size = static_cast<long long>(st.st_size);
  return fd;
}

}  // namespace hostapp
