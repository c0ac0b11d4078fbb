// How the downloads service reaches the import service: the importer the
// service object hands to the downloads service when it builds it.  A
// converted download is imported from the conversion's worker; the import
// service is the main loop's, so the import is posted there (an import is
// asynchronous in any case: its copy runs on the pool).
#pragma once

#include "downloads/track_importer.h"
#include "import/import_service.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <memory>
#include <optional>

class VxDownloadImportLink final : public downloads::TrackImporter {
 public:
  VxDownloadImportLink(asio::io_context& loop, imports::ImportService& imports) : loop_(loop), imports_(imports) {}
  ~VxDownloadImportLink() override { *alive_ = false; }
  VxDownloadImportLink(const VxDownloadImportLink&) = delete;
  VxDownloadImportLink& operator=(const VxDownloadImportLink&) = delete;

  // Safe from any thread; the import runs on the loop unless the link has
  // gone by then.
  void importFileWithQo(const std::string* path, const platform::PlistValue* duration) override {
    std::optional<std::string> file = path ? std::optional<std::string>(*path) : std::nullopt;
    std::optional<platform::PlistValue> seconds =
        duration ? std::optional<platform::PlistValue>(*duration) : std::nullopt;
    asio::post(loop_, [alive = alive_, &imports = imports_, file = std::move(file), seconds = std::move(seconds)] {
      if (*alive) imports.importFileWithQo(file ? &*file : nullptr, seconds ? &*seconds : nullptr);
    });
  }

 private:
  asio::io_context& loop_;
  imports::ImportService& imports_;
  // Read and written on the loop's thread alone: the link is destroyed there.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
