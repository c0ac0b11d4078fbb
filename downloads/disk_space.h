// Whether a body fits the download directory's file system: a transfer of
// known length needs its bytes free there, beyond a reserve kept for
// everything else on that file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace downloads {

inline constexpr uint64_t kFreeSpaceReserve = 64ull * 1024 * 1024;

// The bytes an unprivileged writer may still use on the file system of a
// device path (statvfs); none when it cannot be asked.
std::optional<uint64_t> availableBytes(const std::string& devicePath);

// Why needed more bytes do not fit when available are free, less the
// reserve and what is promised to running downloads and conversions:
// "need 64.0 MiB, 15.8 MiB free, 20.0 MiB promised to running downloads,
// 64 MiB kept free"; none when they fit.
std::optional<std::string> spaceShortfall(uint64_t needed, uint64_t available, uint64_t promised = 0);

// A byte count in MiB with one decimal ("15.8 MiB").
std::string mebibytes(uint64_t bytes);

}  // namespace downloads
