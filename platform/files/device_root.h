// Device paths.  Inside the service every path is a device path, written as
// on the device ("/var/mobile/Media/Downloads/Song.m4a").  The platform maps
// a device path under the device root only where it touches the file system;
// any device path, ".." and all, maps to a place inside the root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The default root: $XDG_DATA_HOME/ferrox/device, or ~/.local/share/ferrox/device.
std::string defaultDeviceRoot();

// Sets the root (made absolute).  "/" makes device paths the machine's own.
void setDeviceRoot(const std::string& root);
const std::string& deviceRoot();

// The device path in normal form: absolute, no "." or ".." components, no
// repeated or trailing slashes.  ".." at the top stays at the top.
std::string normalizeDevicePath(std::string_view devicePath);

// The machine path of a device path, inside the root.
std::string hostPath(std::string_view devicePath);

// The device path of a machine path that lies inside the root; none when it
// lies outside.
std::optional<std::string> devicePathForHostPath(std::string_view machinePath);

// Where converted audio is kept on the device: the downloads write it there,
// the host's media web server serves it.
inline constexpr const char* kMediaDownloadsDirectory = "/var/mobile/Media/Downloads";

}  // namespace platform
