// How the downloads service reaches the import service: the importer the
// service object hands to the downloads service when it builds it.
#pragma once

#include "downloads/track_importer.h"
#include "import/import_service.h"

class VxDownloadImportLink final : public downloads::TrackImporter {
 public:
  explicit VxDownloadImportLink(imports::ImportService& imports) : imports_(imports) {}
  void importFileWithQo(const std::string* path, const platform::PlistValue* duration) override {
    imports_.importFileWithQo(path, duration);
  }

 private:
  imports::ImportService& imports_;
};
