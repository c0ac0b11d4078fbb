#include "host/vx_browser_helper.h"

#include "platform/host_interfaces.h"

using platform::PlistDict;

std::optional<PlistDict> VxBrowserHelper::handleMessageName(void* self, platform::SEL, const std::string& name,
                                                            const PlistDict* userInfo) {
  // The command word is what follows the last "." of the name.
  const size_t dot = name.rfind('.');
  const std::string word = dot == std::string::npos ? name : name.substr(dot + 1);

  if (word == "import") {
    platform::msgSend<void>(static_cast<platform::Object*>(self), platform::host::kStartMediaWebServer);
    VxBrowserHelper* helper = sharedInstance();
    const std::string* filePath = platform::stringForKey(userInfo, "filePath");
    const platform::PlistValue* duration = platform::valueForKey(userInfo, "duration");
    helper->importFileWithQo(filePath, duration);
  } else if (word == "startAirplay") {
    sharedInstance()->startAirplayFromDictionary(userInfo);
  } else if (word == "pauseAirplay") {
    sharedInstance()->togglePaused();
  } else if (word == "stopAirplay") {
    sharedInstance()->stopPlayback();
  } else if (word == "airplayState") {
    return sharedInstance()->airplayState();
  } else if (word == "addDownload") {
    sharedInstance()->addDownloadToQueue(userInfo);
  }
  return std::nullopt;
}
