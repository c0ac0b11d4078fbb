#include "host_app/import_classes.h"

#include "host_app/library_import.h"
#include "host_app/media_source.h"
#include "hostapi/host_interfaces.h"
#include "platform/core/log.h"
#include "platform/files/device_root.h"
#include "platform/files/music_library.h"

namespace hostapp {

namespace {

// The import helper's import: the file goes into the music library with the
// metadata given.  A file in the directory the media web server serves is
// taken through this host's own server, as the importer is offered it,
// while it listens; any other file, and every file while it does not
// listen, is read from its device path (media_source.h).  The copy and the track's
// row are written on the background pool, so this never waits for them
// (the "import" command calls it on the main loop).  1 when
// the import has started, 0 when the file cannot be imported at all (the
// reason logged); a later failure is logged when it happens.
int importAudioFile(void*, platform::SEL, const std::string& path, const std::string& mediaKind,
                    const platform::PlistDict& metadata, const std::string& serverURL) {
  platform::LibraryTrack track;
  track.importedBy = platform::kImportedByHelper;
  track.sourcePath = path;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const std::string* s = platform::stringForKey(&metadata, key);
    return s ? std::optional<std::string>(*s) : std::nullopt;
  };
  track.title = text("title");
  track.artist = text("artist");
  track.album = text("albumName");
  track.type = text("type");
  track.software = text("software");
  track.mediaKind = mediaKind;
  track.durationMilliseconds = platform::doubleValue(platform::valueForKey(&metadata, "duration"));
  track.year = platform::integerValue(platform::valueForKey(&metadata, "year"));
  if (const platform::PlistValue* image = platform::valueForKey(&metadata, "imageData"); image && image->asData())
    track.artwork = image->asData()->bytes;

  const std::string devicePath = platform::normalizeDevicePath(path);
  AudioSource source = audioSourceForOfferedFile(devicePath, serverURL);

  if (auto problem = unimportableFileProblem(devicePath)) {
    platform::LogError("import helper: cannot import %@: %@", path, *problem);
    return 0;
  }
  startLibraryImport(std::move(track), std::move(source), [path](const LibraryImportResult& result) {
    if (result.id)
      platform::Log("import helper: %@ added to the library", path);
    else
      platform::LogError("import helper: cannot import %@: %@", path, result.error);
  });
  return 1;
}

void startPreImportProcessing(void*, platform::SEL, const platform::PlistValue*,
                              const hostapi::CompleteBlock* completeBlock) {
  if (completeBlock && *completeBlock) (*completeBlock)(true);
}

}  // namespace

void registerImportClasses() {
  namespace host = hostapi;
  platform::registerClass(host::kQoiTunesImporter)
      ->meta()
      ->setMethod(host::kStartPreImportProcessing, platform::toIMP(&startPreImportProcessing), "v@:@@?");
  platform::registerClass(host::kQoiTunesImportHelper)
      ->meta()
      ->setMethod(host::kImportAudioFile, platform::toIMP(&importAudioFile), "c@:@@@@");
}

}  // namespace hostapp
