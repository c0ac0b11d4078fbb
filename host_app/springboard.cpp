/*
 * Fills the hook table with the application class's operations and keeps the one object that the
 * shared getter answers. registerHostClasses() has to run before createApplication(), because
 * creation looks the class up by name and then sends init through the table.
 */
#include "host_app/springboard.h"

#include "host_app/import_classes.h"
#include "host_app/media_web_server.h"
#include "host_app/store_services.h"
#include "hostapi/host_interfaces.h"

#include <atomic>
#include <mutex>

namespace hostapp {

namespace {

// Null until springBoardInit has run; atomic, so it can be read from other threads than the one
// that ran init.
std::atomic<platform::Object*> g_sharedApplication{nullptr};

platform::Object* springBoardInit(void* self, platform::SEL) {
  auto* app = static_cast<SpringBoardApplication*>(self);
  app->initialised = true;
  g_sharedApplication.store(app);
  return app;
}

platform::Object* springBoardSharedApplication(void*, platform::SEL) { return g_sharedApplication.load(); }

void springBoardStartMediaWebServer(void*, platform::SEL) { startMediaWebServer(); }

}  // namespace

SpringBoardApplication::SpringBoardApplication() : platform::Object(platform::lookUpClass(hostapi::kSpringBoard)) {}

void registerHostClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    namespace host = hostapi;
    platform::Class* springBoard = platform::registerClass(host::kSpringBoard);
    springBoard->setMethod(host::kInit, platform::toIMP(&springBoardInit), "@@:");
    springBoard->setMethod(host::kStartMediaWebServer, platform::toIMP(&springBoardStartMediaWebServer), "v@:");
    // Set on the meta class, since this operation is sent to the class itself and not to an
    // instance.
    springBoard->meta()->setMethod(host::kSharedApplication, platform::toIMP(&springBoardSharedApplication), "@@:");
    hostapi::setMainBundleInfoDictionary(platform::PlistDict{
        {"CFBundleIdentifier", kHostBundleIdentifier},
        {"CFBundleName", "ferrox-host"},
    });
    registerImportClasses();
    registerStoreServices();
  });
}

platform::Object* createApplication() {
  auto* app = new SpringBoardApplication();  // lives for the process, like the host's
  // Sent through the table, so a replaced init runs first; unless it passes the call on, the
  // shared object is not set.
  return platform::msgSend<platform::Object*>(app, hostapi::kInit);
}

platform::Object* sharedApplication() { return g_sharedApplication.load(); }

}  // namespace hostapp
