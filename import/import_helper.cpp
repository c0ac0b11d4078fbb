#include "import/import_helper.h"

#include "hostapi/host_interfaces.h"
#include "platform/core/log.h"
#include "platform/core/path_util.h"
#include "platform/files/file_manager.h"

namespace imports {

namespace {
constexpr const char* kGenericArtworkPath = "/Applications/Pivane.app/GenericArtwork.png";
}  // namespace

void HelperImport::importFileWithQo(const std::string* path, const platform::PlistValue* duration) {
  FERROX_CHECK_SEQUENCE(sequence_);
  namespace host = hostapi;

  // The host serves the downloads directory before the importer is told of
  // a file in it; asking again while it runs does no harm.
  platform::Class* springBoard = platform::lookUpClass(host::kSpringBoard);
  platform::Object* app = platform::classSend<platform::Object*>(springBoard, host::kSharedApplication);
  platform::msgSend<void>(app, host::kStartMediaWebServer);

  // Read on every import: the app may replace it.
  // Only a regular file beneath the root: anything else is refused at once.
  std::error_code artworkError;
  const std::optional<std::vector<uint8_t>> imageData = platform::readFile(kGenericArtworkPath, &artworkError);

  // Every metadata value must be there; without one there is nothing to
  // hand over.
  if (!imageData) {
    platform::LogError("import: cannot read artwork %@: %@; import abandoned", kGenericArtworkPath,
                       artworkError.message());
    return;
  }
  if (!path) {
    platform::LogWarning("import: no file path; import abandoned");
    return;
  }
  if (!duration) {
    platform::LogWarning("import: no duration for %@; import abandoned", *path);
    return;
  }

  // The last component without its last extension.
  const std::string title = platform::deletingPathExtension(platform::lastPathComponent(*path));

  platform::PlistDict metadata;
  metadata.set("albumName", "vemi downloads");
  metadata.set("artist", "Unknown Artist");
  metadata.set("duration", *duration);
  metadata.set("imageData", platform::PlistValue::data(*imageData));
  metadata.set("type", "Music");
  metadata.set("software", "Lavf56.40.101");
  metadata.set("title", title);
  metadata.set("year", 2016);

  platform::Class* importHelper = platform::lookUpClass(host::kQoiTunesImportHelper);
  if (!importHelper) return;
  platform::classSend<int, const std::string&, const std::string&, const platform::PlistDict&, const std::string&>(
      importHelper, host::kImportAudioFile, *path, std::string("song"), metadata,
      std::string(host::kMediaWebServerURL));
}

}  // namespace imports
