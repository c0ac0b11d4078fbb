/*
 * Puts logging around two class operations: each replacement writes its arguments to the log, then
 * calls the implementation held in its global slot with the same arguments. While a slot is null,
 * the call ends after logging.
 */
#include "import/import_hooks.h"

#include "platform/core/log.h"

#include <cstdio>

platform::IMP VxOriginalStartPreImportProcessing = nullptr;
platform::IMP VxOriginalImportAudioFile = nullptr;

namespace {
std::string describeBlock(const hostapi::CompleteBlock* block) {
  // A missing block and an empty std::function are logged alike. Otherwise the address printed is
  // that of the function object, not of the code it calls.
  if (!block || !*block) return "(null)";
  char buf[48];
  std::snprintf(buf, sizeof buf, "<block: %p>", static_cast<const void*>(block));
  return buf;
}
}  // namespace

void VxLoggedStartPreImportProcessing(void* cls, platform::SEL sel, const platform::PlistValue* object,
                                      const hostapi::CompleteBlock* completeBlock) {
  platform::Log("+[<QoiTunesImporter: %p> startPreImportProcessing:%@ completeBlock:%@]", static_cast<const void*>(cls),
                object, describeBlock(completeBlock));
  // The complete block is not run here; that is left to the implementation in the slot.
  if (VxOriginalStartPreImportProcessing)
    reinterpret_cast<hostapi::StartPreImportProcessingIMP>(VxOriginalStartPreImportProcessing)(cls, sel, object,
                                                                                               completeBlock);
}

int VxLoggedImportAudioFile(void* cls, platform::SEL sel, const std::string& path, const std::string& mediaKind,
                            const platform::PlistDict& metadata, const std::string& serverURL) {
  platform::Log("+[<QoiTunesImportHelper: %p> importAudioFileAtPath:%@ mediaKind:%@ withMetadata:%@ serverURL:%@]",
                static_cast<const void*>(cls), path, mediaKind, metadata, serverURL);
  // Stays 0, the contract's value for a file that was not imported, when the slot is empty.
  int result = 0;
  if (VxOriginalImportAudioFile)
    result = reinterpret_cast<hostapi::ImportAudioFileIMP>(VxOriginalImportAudioFile)(cls, sel, path, mediaKind,
                                                                                      metadata, serverURL);
  platform::Log(" = %d", result);
  return result;
}
