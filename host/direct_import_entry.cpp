/*
 * Passes a direct import to the service object, bypassing the command table and its payload
 * decoding.
 */
#include "host/direct_import_entry.h"

#include "host/vx_browser_helper.h"

extern "C" void VxImportFileDirect(const std::string& path, const platform::PlistDict& data,
                                   const std::string& serverURL) {
  VxBrowserHelper::sharedInstance()->importFile(path, data, serverURL);
}
