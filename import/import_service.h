// The import service: the two roads into the music library.
#pragma once

#include "import/import_helper.h"
#include "import/store_import.h"

namespace imports {

class ImportService {
 public:
  // importFileWithQo:duration: (through the outside import helper)
  void importFileWithQo(const std::string* path, const platform::PlistValue* duration) {
    helperImport_.importFileWithQo(path, duration);
  }
  // importFile:withData:serverURL: (through the store download queue)
  void importFile(const std::string& path, const platform::PlistDict& data, const std::string& serverURL) {
    storeImport_.importFile(path, data, serverURL);
  }

 private:
  HelperImport helperImport_;
  StoreImport storeImport_;
};

}  // namespace imports
