// The user's configuration: $XDG_CONFIG_HOME/ferrox/ferrox.conf (default
// ~/.config/ferrox/ferrox.conf), read by ferrox-host and pivane before
// their command lines, which win.
//
//   # a comment
//   root = ~/Media/device
//   max-transfers = 4
//
// One "key = value" per line; blank lines and lines starting with "#" are
// skipped; white space around key and value goes; "~/" at the start of a
// value is the home directory.  Both programs accept every key of
// kConfigKeys and each uses its own, so one file serves both.
#pragma once

#include <string>
#include <vector>

namespace platform {

// root, max-transfers, module-dir and log-stderr are the host's options of
// the same names (log-stderr: true or false); root and timeout pivane's.
inline const std::vector<std::string> kConfigKeys = {"root", "max-transfers", "max-per-server", "module-dir", "log-stderr", "timeout"};

struct ConfigEntry {
  std::string key;
  std::string value;
  int line = 0;
};

// The file's path; empty when neither XDG_CONFIG_HOME (absolute) nor HOME
// is set.
std::string configFilePath();

// The entries of the file at path, in order; none when it does not exist.
// False with error ("PATH:LINE: what is wrong") when it cannot be read, a
// line is not "key = value", or a key is not in kConfigKeys.
bool readConfigFile(const std::string& path, std::vector<ConfigEntry>* entries, std::string* error);

// A true/false value (also yes/no, on/off, 1/0); false when it is none.
bool parseConfigBool(const std::string& value, bool* out);

}  // namespace platform
