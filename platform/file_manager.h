// File operations on device paths, beneath the device root: each one opens
// what it touches through confined_open.h, so no link below the root is
// followed and nothing outside the root is read, written or removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// Whether something (a link too) is at the path.
bool fileExists(std::string_view devicePath);
// Whether a directory (not a link to one) is at the path.
bool isDirectory(std::string_view devicePath);
// Creates the directory, with every missing parent when withParents.
std::error_code createDirectory(std::string_view devicePath, bool withParents);
// Copies a regular file; fails (file_exists) when the destination exists.
std::error_code copyItem(std::string_view fromDevicePath, std::string_view toDevicePath);
// Removes a file, a link (not what it leads to) or an empty directory.
std::error_code removeItem(std::string_view devicePath);
std::error_code moveItem(std::string_view fromDevicePath, std::string_view toDevicePath);
// Writes bytes to a temporary file beside the target and renames it into
// place (a link at the target is replaced, not written through).
std::error_code writeFileAtomically(std::string_view devicePath, const void* bytes, size_t length);
inline std::error_code writeFileAtomically(std::string_view devicePath, const std::vector<uint8_t>& bytes) {
  return writeFileAtomically(devicePath, bytes.data(), bytes.size());
}
// The bytes of a regular file; none (with *error set) for anything else,
// which is refused without waiting (a FIFO never blocks the read).
std::optional<std::vector<uint8_t>> readFile(std::string_view devicePath, std::error_code* error);
inline std::optional<std::vector<uint8_t>> readFile(std::string_view devicePath) {
  return readFile(devicePath, nullptr);
}

}  // namespace platform
