#include "host/vx_browser_helper.h"

#include "platform/host_interfaces.h"
#include "platform/path_util.h"

using platform::PlistDict;

std::optional<PlistDict> VxBrowserHelper::handleMessageName(void* self, platform::SEL, const std::string& name,
                                                            const PlistDict* userInfo) {
  // The command word is the name's extension, what follows its last "."; a
  // name without one has no command word.
  const std::string word = platform::pathExtension(name);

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
