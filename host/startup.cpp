#include "host/startup.h"

#include "host/commands.h"
#include "host/transfer_limit_entry.h"
#include "host/vx_browser_helper.h"
#include "hostapi/host_interfaces.h"
#include "import/import_hooks.h"
#include "platform/bus/message_center.h"
#include "platform/core/log.h"

using platform::MessageCenter;
using platform::PlistDict;

platform::IMP VxOriginalSpringBoardInit = nullptr;

extern "C" void VxModuleInitializer() {
  namespace host = hostapi;
  platform::MSHookMessageEx(
      platform::lookUpClass(host::kQoiTunesImporter) ? platform::lookUpClass(host::kQoiTunesImporter)->meta() : nullptr,
      host::kStartPreImportProcessing, platform::toIMP(&VxLoggedStartPreImportProcessing),
      &VxOriginalStartPreImportProcessing);
  platform::MSHookMessageEx(
      platform::lookUpClass(host::kQoiTunesImportHelper) ? platform::lookUpClass(host::kQoiTunesImportHelper)->meta()
                                                         : nullptr,
      host::kImportAudioFile, platform::toIMP(&VxLoggedImportAudioFile), &VxOriginalImportAudioFile);
  platform::MSHookMessageEx(platform::lookUpClass(host::kSpringBoard), host::kInit, platform::toIMP(&VxSpringBoardInit),
                            &VxOriginalSpringBoardInit);
}

namespace {

// Routes a message to the command handler on the host object, found on its
// class at delivery time (the handler is added to the class below).
MessageCenter::Operation toHostHandler(platform::Object* hostObject) {
  return [hostObject](const std::string& name, const PlistDict* userInfo) {
    return platform::msgSend<std::optional<PlistDict>, const std::string&, const PlistDict*>(
        hostObject, hostapi::kHandleMessage, name, userInfo);
  };
}

}  // namespace

platform::Object* VxSpringBoardInit(void* self, platform::SEL sel) {
  namespace host = hostapi;
  auto* hostObject = static_cast<platform::Object*>(self);
  platform::Log("-[<SpringBoard: %p> init]", static_cast<const void*>(self));

  platform::Class* springBoard = platform::lookUpClass(host::kSpringBoard);
  VxBrowserHelper* helper = VxBrowserHelper::sharedInstance();

  platform::Object* result = nullptr;
  if (VxOriginalSpringBoardInit) result = reinterpret_cast<host::InitIMP>(VxOriginalSpringBoardInit)(self, sel);

  // The command center is the runtime's, on its bus connection.
  MessageCenter* center = &helper->runtime().commandCenter();
  center->runServerOnCurrentThread();
  // The downloads' signals go out from the command center's object.
  helper->downloads().setMaxTransfers(VxConfiguredMaxTransfers());
  helper->downloads().setMaxPerServer(VxConfiguredMaxPerServer());
  helper->downloads().startService(center);
  // The typed AirPlay interface on the same object.
  helper->serveAirplayInterface(center->connection(), center->objectPath());

  // The six command names, in the table's order: to the host object's
  // command handler, or straight to the service object, which ignores the
  // message name and payload.
  for (const commands::Route& route : commands::routes()) {
    if (route.receiver == commands::Receiver::hostObject) {
      center->registerForMessageName(commands::messageName(route), hostObject, toHostHandler(hostObject));
    } else {
      center->registerForMessageName(
          commands::messageName(route), helper,
          [&route](const std::string&, const PlistDict*) { return route.handle(nullptr, nullptr); });
    }
  }

  // The host class gets the command handler unless it has one of its own.
  if (springBoard)
    springBoard->addMethod(host::kHandleMessage, platform::toIMP(&VxBrowserHelper::handleMessageName), "@@:@@");

  return result;
}
