// The direct store import's entry for the host program, which loads the
// service library and has no other way to reach the service object: it
// looks the function up by name (kVxImportFileDirectSymbol) and calls it on
// the main thread.  It calls VxBrowserHelper::importFile.
#pragma once

#include "platform/plist/plist_value.h"

#include <string>

inline constexpr const char* kVxImportFileDirectSymbol = "VxImportFileDirect";
using VxImportFileDirectFn = void (*)(const std::string& path, const platform::PlistDict& data,
                                      const std::string& serverURL);

extern "C" void VxImportFileDirect(const std::string& path, const platform::PlistDict& data,
                                   const std::string& serverURL);
