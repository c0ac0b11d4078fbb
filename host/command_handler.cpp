#include "host/commands.h"
#include "host/vx_browser_helper.h"

std::optional<platform::PlistDict> VxBrowserHelper::handleMessageName(void* self, platform::SEL,
                                                                      const std::string& name,
                                                                      const platform::PlistDict* userInfo) {
  // Its receiver is the host application object (the handler was added to
  // the host class); the command reaches the service through sharedInstance().
  const commands::Route* route = commands::routeForMessageName(name);
  if (!route) return std::nullopt;
  return route->handle(static_cast<platform::Object*>(self), userInfo);
}
