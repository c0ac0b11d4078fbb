#include "host/vx_browser_helper.h"

// Filled in with the download queue.
void VxBrowserHelper::addDownloadToQueue(const platform::PlistDict*) {}
void VxBrowserHelper::playCompleteSound() {}
