// The direct store import: the file becomes a store download with full store
// metadata, an optional artwork asset and a media asset served by the host's
// media web server, handed to the platform's store download queue.
#pragma once

#include "platform/plist/plist_value.h"

#include <string>

namespace imports {

class StoreImport {
 public:
  // importFile:withData:serverURL:.  Runs on the caller's thread.
  void importFile(const std::string& path, const platform::PlistDict& data, const std::string& serverURL);
};

}  // namespace imports
