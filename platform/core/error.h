// An error value: a domain, a code and a readable description.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct Error {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;

  // The full description a log line shows for "%@".
  std::string description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription +
           "\" UserInfo={NSLocalizedDescription=" + localizedDescription + "}";
  }
};

inline std::string logArg(const Error& e) { return e.description(); }
inline std::string logArg(const Error* e) { return e ? e->description() : "(null)"; }

}  // namespace platform
