// File operations on device paths (mapped under the device root).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

bool fileExists(std::string_view devicePath);
bool isDirectory(std::string_view devicePath);
// Creates the directory, with every missing parent when withParents.
std::error_code createDirectory(std::string_view devicePath, bool withParents);
// Copies a file; fails (file_exists) when the destination exists.
std::error_code copyItem(std::string_view fromDevicePath, std::string_view toDevicePath);
std::error_code removeItem(std::string_view devicePath);
std::error_code moveItem(std::string_view fromDevicePath, std::string_view toDevicePath);
// Writes bytes to a temporary file beside the target and renames it into place.
std::error_code writeFileAtomically(std::string_view devicePath, const void* bytes, size_t length);
inline std::error_code writeFileAtomically(std::string_view devicePath, const std::vector<uint8_t>& bytes) {
  return writeFileAtomically(devicePath, bytes.data(), bytes.size());
}
std::optional<std::vector<uint8_t>> readFile(std::string_view devicePath);

}  // namespace platform
