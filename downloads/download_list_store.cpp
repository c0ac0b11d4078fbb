#include "host/vx_browser_helper.h"

// Filled in with the download list store.
void VxBrowserHelper::updateDownloadsProgress(const platform::PlistDict&) {}
