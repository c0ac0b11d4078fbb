// The import service: the two roads into the music library.  Built by the
// service object with what the imports use (the clock that dates a store
// import); its operations run on the sequence that built it (the main
// loop).
#pragma once

#include "import/import_helper.h"
#include "import/store_import.h"
#include "platform/core/sequence_checker.h"

namespace platform {
class Clock;
}

namespace imports {

class ImportService {
 public:
  explicit ImportService(const platform::Clock& clock) : storeImport_(clock) {}
  ImportService(const ImportService&) = delete;
  ImportService& operator=(const ImportService&) = delete;

  // importFileWithQo:duration: (through the outside import helper)
  void importFileWithQo(const std::string* path, const platform::PlistValue* duration) {
    FERROX_CHECK_SEQUENCE(sequence_);
    helperImport_.importFileWithQo(path, duration);
  }
  // importFile:withData:serverURL: (through the store download queue)
  void importFile(const std::string& path, const platform::PlistDict& data, const std::string& serverURL) {
    FERROX_CHECK_SEQUENCE(sequence_);
    storeImport_.importFile(path, data, serverURL);
  }

 private:
  platform::SequenceChecker sequence_;
  HelperImport helperImport_;
  StoreImport storeImport_;
};

}  // namespace imports
