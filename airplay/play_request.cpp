#include "host/vx_browser_helper.h"

// Filled in with the AirPlay client.
void VxBrowserHelper::startAirplayFromDictionary(const platform::PlistDict*) {}
void VxBrowserHelper::playRequest(const std::string*) {}
void VxBrowserHelper::setCommonHeadersForRequest(platform::HttpRequest&) {}
void VxBrowserHelper::writeOK() {}
void VxBrowserHelper::connectionOpened(const std::string&, uint16_t) {}
void VxBrowserHelper::dataPartlyWritten(size_t, long) {}
void VxBrowserHelper::dataWritten(long) {}
void VxBrowserHelper::dataRead(const std::vector<uint8_t>&, long) {}
void VxBrowserHelper::infoRequest() {}
std::optional<platform::PlistValue> VxBrowserHelper::synchronousPlaybackInfo() { return std::nullopt; }
void VxBrowserHelper::togglePaused() {}
void VxBrowserHelper::changePlaybackStatus() {}
void VxBrowserHelper::getPropertyRequest(unsigned long) {}
void VxBrowserHelper::stopRequest() {}
void VxBrowserHelper::stopPlayback() {}
void VxBrowserHelper::stoppedWithError(const platform::Error*) {}
std::optional<platform::PlistDict> VxBrowserHelper::airplayState() { return std::nullopt; }
