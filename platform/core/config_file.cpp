/*
 * Finds the configuration file and reads its "key = value" lines into entries that remember their
 * line numbers. Reading stops at the first bad line, with a message naming file and line. Values
 * stay text; parseConfigBool converts a switch when a caller asks.
 */
#include "platform/core/config_file.h"

#include "platform/core/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform {

namespace {

// Blanks and the carriage return of a line written on another system.
constexpr std::string_view kConfigBlanks = " \t\r";

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

}  // namespace

std::string configFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead.
  if (xdg && *xdg == '/') return std::string(xdg) + "/ferrox/ferrox.conf";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/ferrox/ferrox.conf";
  return {};
}

bool readConfigFile(const std::string& path, std::vector<ConfigEntry>* entries, std::string* error) {
  entries->clear();
  std::ifstream in(path);
  if (!in) {
    // A missing file is not an error: the result is success with no entries.
    if (errno == ENOENT) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  const char* home = std::getenv("HOME");
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    const std::string line(trimmed(text, kConfigBlanks));
    if (line.empty() || line[0] == '#') continue;
    // The first "=" splits the line, so a value may contain more of them.
    const size_t eq = line.find('=');
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (eq == std::string::npos) {
      *error = where + "expected \"key = value\", got \"" + line + "\"";
      return false;
    }
    ConfigEntry entry{std::string(trimmed(std::string_view(line).substr(0, eq), kConfigBlanks)),
                      std::string(trimmed(std::string_view(line).substr(eq + 1), kConfigBlanks)), number};
    if (std::find(kConfigKeys.begin(), kConfigKeys.end(), entry.key) == kConfigKeys.end()) {
      *error = where + "unknown key \"" + entry.key + "\" (known: " + joined(kConfigKeys) + ")";
      return false;
    }
    if (entry.value.empty()) {
      *error = where + entry.key + " has no value";
      return false;
    }
    // substr(1) keeps the slash: with HOME "/h", "~/x" becomes "/h/x".
    if (entry.value.rfind("~/", 0) == 0 && home && *home) entry.value = home + entry.value.substr(1);
    entries->push_back(std::move(entry));
  }
  if (in.bad()) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Matches exact lower-case words only; for anything else it returns false and leaves out
// unchanged.
bool parseConfigBool(const std::string& value, bool* out) {
  if (value == "true" || value == "yes" || value == "on" || value == "1") {
    *out = true;
    return true;
  }
  if (value == "false" || value == "no" || value == "off" || value == "0") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace platform
