/*
 * Asks the file system how much room is left behind a device path, and decides whether a body fits
 * beside the reserve and what is promised to running work.
 */
#include "downloads/disk_space.h"

#include "platform/files/confined_open.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cstdio>

namespace downloads {

std::optional<uint64_t> availableBytes(const std::string& devicePath) {
  std::error_code ec;
  const platform::FileDescriptor directory = platform::openBeneathRoot(devicePath, O_PATH | O_DIRECTORY, 0, &ec);
  struct statvfs st;
  if (!directory || ::fstatvfs(directory.get(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::optional<std::string> spaceShortfall(uint64_t needed, uint64_t available, uint64_t promised) {
  const uint64_t kept = kFreeSpaceReserve + promised;
  // Compared before subtracting, because unsigned values would wrap. With 100 MiB free and 20 MiB
  // promised, 16 MiB are usable; with 15.8 MiB free, none.
  const uint64_t usable = available > kept ? available - kept : 0;
  if (needed <= usable) return std::nullopt;
  return "need " + mebibytes(needed) + ", " + mebibytes(available) + " free, " + mebibytes(promised) +
         " promised to running downloads, " + std::to_string(kFreeSpaceReserve >> 20) + " MiB kept free";
}

std::string mebibytes(uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace downloads
