#include "host/vx_browser_helper.h"

// Filled in with the audio conversion.
void VxBrowserHelper::fixAudio(const std::string&, int64_t, VxCompletionBlock) {}
