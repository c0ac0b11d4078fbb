// The import through the outside import helper: the file goes to the host
// process's QoiTunesImportHelper with fixed metadata and the address of the
// host's media web server.
#pragma once

#include "platform/core/sequence_checker.h"
#include "platform/plist/plist_value.h"

#include <string>

namespace imports {

class HelperImport {
 public:
  // importFileWithQo:duration:: asks the host to start its media web server,
  // then hands path, the media kind "song", the metadata and the server's
  // URL to the import helper.  On the sequence that built it (the host's
  // classes are the main loop's).  A missing path, duration or artwork
  // abandons the import with a log line.
  void importFileWithQo(const std::string* path, const platform::PlistValue* duration);

 private:
  platform::SequenceChecker sequence_;
};

}  // namespace imports
