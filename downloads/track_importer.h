// What a converted download is imported into the music library with.  The
// downloads service does not know the import subsystem: host/ wires an
// implementation in when it builds the service.
#pragma once

#include "platform/plist/plist_value.h"

#include <string>

namespace downloads {

class TrackImporter {
 public:
  virtual ~TrackImporter() = default;
  // importFileWithQo:duration: with the converted file and the track's
  // duration in milliseconds.  Called on the conversion's worker.
  virtual void importFileWithQo(const std::string* path, const platform::PlistValue* duration) = 0;
};

}  // namespace downloads
