#include "host_app/import_classes.h"

#include "platform/host_interfaces.h"

namespace hostapp {

namespace {

// Filled in with the music library.
int importAudioFile(void*, platform::SEL, const std::string&, const std::string&, const platform::PlistDict&,
                    const std::string&) {
  return 0;
}

void startPreImportProcessing(void*, platform::SEL, const platform::PlistValue*,
                              const platform::host::CompleteBlock* completeBlock) {
  if (completeBlock && *completeBlock) (*completeBlock)(true);
}

}  // namespace

void registerImportClasses() {
  namespace host = platform::host;
  platform::registerClass(host::kQoiTunesImporter)
      ->meta()
      ->setMethod(host::kStartPreImportProcessing, platform::toIMP(&startPreImportProcessing), "v@:@@?");
  platform::registerClass(host::kQoiTunesImportHelper)
      ->meta()
      ->setMethod(host::kImportAudioFile, platform::toIMP(&importAudioFile), "c@:@@@@");
}

}  // namespace hostapp
