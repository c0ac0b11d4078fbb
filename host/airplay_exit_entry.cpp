/*
 * Passes the host's stop request and its done callback to the shared service's AirPlay client.
 */
#include "host/airplay_exit_entry.h"

#include "host/vx_browser_helper.h"

extern "C" void VxStopAirplayBeforeExit(std::function<void()> done) {
  VxBrowserHelper::sharedInstance()->airplay().stopBeforeExit(std::move(done));
}
