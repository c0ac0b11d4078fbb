#include "host/vx_browser_helper.h"

// Filled in with the library import.
void VxBrowserHelper::importFileWithQo(const std::string*, const platform::PlistValue*) {}
