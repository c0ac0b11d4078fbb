#include "host/transfer_engine_entry.h"

#include "host/vx_browser_helper.h"

extern "C" void VxStopTransfers() { VxBrowserHelper::sharedInstance()->transferEngine().cancelAllAndWait(); }
