#include "host/vx_browser_helper.h"

// Filled in with the direct store import.
void VxBrowserHelper::importFile(const std::string&, const platform::PlistDict&, const std::string&) {}
