// The logging replacements installed on the outside import classes: each
// logs the call and passes it on through the slot of the displaced
// implementation.
#pragma once

#include "hostapi/host_interfaces.h"

void VxLoggedStartPreImportProcessing(void* cls, platform::SEL sel, const platform::PlistValue* object,
                                      const hostapi::CompleteBlock* completeBlock);
int VxLoggedImportAudioFile(void* cls, platform::SEL sel, const std::string& path, const std::string& mediaKind,
                            const platform::PlistDict& metadata, const std::string& serverURL);

extern platform::IMP VxOriginalStartPreImportProcessing;
extern platform::IMP VxOriginalImportAudioFile;
