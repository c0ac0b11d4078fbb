// The direct store import: the file becomes a store download with full store
// metadata, an optional artwork asset and a media asset served by the host's
// media web server, handed to the platform's store download queue.
#pragma once

#include "platform/core/sequence_checker.h"
#include "platform/plist/plist_value.h"

#include <string>

namespace platform {
class Clock;
}

namespace imports {

class StoreImport {
 public:
  // clock dates the downloads (their purchase date).
  explicit StoreImport(const platform::Clock& clock) : clock_(clock) {}
  // importFile:withData:serverURL:.  On the sequence that built it.
  void importFile(const std::string& path, const platform::PlistDict& data, const std::string& serverURL);

 private:
  platform::SequenceChecker sequence_;
  const platform::Clock& clock_;
};

}  // namespace imports
