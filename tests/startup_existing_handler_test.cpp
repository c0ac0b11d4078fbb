// A host class that already answers the command handler keeps its own.
#include "host/startup.h"
#include "host_app/springboard.h"
#include "hostapi/host_interfaces.h"
#include "platform/bus/message_center.h"
#include "platform/core/main_loop.h"

#include <gtest/gtest.h>

namespace {

// Gives the host class a command handler of its own before the module initializer runs, then
// checks in the method table and by a delivered message that this handler still answers.
int g_ownHandlerCalls = 0;

std::optional<platform::PlistDict> hostsOwnHandler(void*, platform::SEL, const std::string&,
                                                   const platform::PlistDict*) {
  ++g_ownHandlerCalls;
  return platform::PlistDict{{"own", true}};
}

TEST(StartupExistingHandlerTest, AddingTheHandlerDoesNotReplaceTheHostsOwn) {
  platform::setMainThread();
  hostapp::registerHostClasses();
  platform::Class* springBoard = platform::lookUpClass(hostapi::kSpringBoard);
  springBoard->setMethod(hostapi::kHandleMessage, platform::toIMP(&hostsOwnHandler));
  VxModuleInitializer();
  hostapp::createApplication();

  EXPECT_EQ(springBoard->lookup(hostapi::kHandleMessage), platform::toIMP(&hostsOwnHandler));
  // The registered names are delivered to the host's own handler.
  auto reply = platform::MessageCenter::centerNamed("org.brel.ferrox")->deliver("org.brel.ferrox.addDownload", nullptr);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply);
  EXPECT_TRUE((*reply)->contains("own"));
  EXPECT_EQ(g_ownHandlerCalls, 1);
}

}  // namespace
