// The start-up chain: the module initializer's hooks, the host init
// replacement, the registrations and the command handler.
#include "host/startup.h"
#include "host/vx_browser_helper.h"
#include "host_app/springboard.h"
#include "hostapi/host_interfaces.h"
#include "platform/bus/message_center.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

using platform::Object;
using platform::PlistDict;

// What the host's own init saw, and what it returns.
struct HostInitProbe {
  int calls = 0;
  std::string mainQueueNameDuringInit;
  Object* returnInstead = nullptr;
  Object* lastReceiver = nullptr;
} g_probe;

Object* probingInit(void* self, platform::SEL) {
  ++g_probe.calls;
  g_probe.lastReceiver = static_cast<Object*>(self);
  g_probe.mainQueueNameDuringInit = platform::OperationQueue::mainQueue().name();
  return g_probe.returnInstead ? g_probe.returnInstead : static_cast<Object*>(self);
}

int g_webServerStarts = 0;
void countingStartMediaWebServer(void*, platform::SEL) { ++g_webServerStarts; }

// Installs the probing host operations once, then the service's hooks,
// in the order the host program does it: classes first, then the library.
void installOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  platform::setMainThread();
  hostapp::registerHostClasses();
  platform::Class* springBoard = platform::lookUpClass(hostapi::kSpringBoard);
  springBoard->setMethod(hostapi::kInit, platform::toIMP(&probingInit));
  springBoard->setMethod(hostapi::kStartMediaWebServer, platform::toIMP(&countingStartMediaWebServer));
  VxModuleInitializer();
}

const void* targetOf(const std::string& messageName) {
  for (const auto& r : platform::MessageCenter::centerNamed("org.brel.ferrox")->registrations())
    if (r.messageName == messageName) return r.target;
  return nullptr;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { installOnce(); }
  ferrox::test::LogRecorder log_;
};

TEST_F(StartupTest, InitBringsTheServiceUpBeforeTheHostsOwnInitAndRoutesTheSixNames) {
  auto* host = new hostapp::SpringBoardApplication();
  auto otherOwner = std::make_unique<hostapp::SpringBoardApplication>();
  auto* other = otherOwner.get();
  g_probe.returnInstead = other;
  Object* result = platform::msgSend<Object*>(host, hostapi::kInit);
  g_probe.returnInstead = nullptr;

  // The host's own init ran after the service object had its defaults
  // (only their initialisation names the main queue).
  EXPECT_EQ(g_probe.lastReceiver, host);
  EXPECT_EQ(g_probe.mainQueueNameDuringInit, "Download Queue");
  // The replacement returns what the displaced init returned...
  EXPECT_EQ(result, other);
  // ...and registers the receiver, not that result, as the handler target.
  VxBrowserHelper* helper = VxBrowserHelper::sharedInstance();
  const std::vector<std::pair<std::string, const void*>> expected = {
      {"org.brel.ferrox.import", host},         {"org.brel.ferrox.startAirplay", host},
      {"org.brel.ferrox.stopAirplay", helper},  {"org.brel.ferrox.pauseAirplay", helper},
      {"org.brel.ferrox.airplayState", helper}, {"org.brel.ferrox.addDownload", host},
  };
  auto registrations = platform::MessageCenter::centerNamed("org.brel.ferrox")->registrations();
  ASSERT_EQ(registrations.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(registrations[i].messageName, expected[i].first);
    EXPECT_EQ(registrations[i].target, expected[i].second) << expected[i].first;
  }
  char line[64];
  std::snprintf(line, sizeof line, "-[<SpringBoard: %p> init]", static_cast<void*>(host));
  EXPECT_EQ(log_.indexOf(line), 0);
  // The host class now answers the command handler.
  EXPECT_TRUE(platform::respondsTo(host, hostapi::kHandleMessage));
}

TEST_F(StartupTest, DefaultsOfTheServiceObject) {
  platform::msgSend<Object*>(new hostapp::SpringBoardApplication(), hostapi::kInit);
  VxBrowserHelper* helper = VxBrowserHelper::sharedInstance();
  EXPECT_TRUE(helper->paused());
  EXPECT_FALSE(helper->airplaying());
  EXPECT_EQ(helper->playbackPosition(), 0.0);
  EXPECT_EQ(helper->prevInfoRequest(), "/scrub");
  EXPECT_EQ(helper->operationQueue(), &platform::OperationQueue::mainQueue());
  EXPECT_EQ(helper->downloadQueue(), helper->operationQueue());
  EXPECT_EQ(platform::OperationQueue::mainQueue().name(), "Download Queue");
  EXPECT_FALSE(helper->sessionID());
  EXPECT_FALSE(helper->deviceIP());
  EXPECT_FALSE(helper->baseUrl());
  EXPECT_FALSE(helper->mainSocket());
  EXPECT_FALSE(helper->infoTimer());
}

TEST_F(StartupTest, ASecondInitRepeatsTheStepsWithoutASecondServiceObject) {
  auto* host = new hostapp::SpringBoardApplication();
  platform::msgSend<Object*>(host, hostapi::kInit);
  VxBrowserHelper* first = VxBrowserHelper::sharedInstance();
  const int callsBefore = g_probe.calls;
  log_.clear();
  platform::msgSend<Object*>(host, hostapi::kInit);
  EXPECT_EQ(g_probe.calls, callsBefore + 1);
  EXPECT_EQ(VxBrowserHelper::sharedInstance(), first);
  EXPECT_EQ(targetOf("org.brel.ferrox.stopAirplay"), first);
  EXPECT_EQ(targetOf("org.brel.ferrox.addDownload"), host);
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(StartupTest, DispatchOnTheLastDottedPartOfTheName) {
  auto* host = new hostapp::SpringBoardApplication();
  platform::msgSend<Object*>(host, hostapi::kInit);
  auto* center = platform::MessageCenter::centerNamed("org.brel.ferrox");

  struct Case {
    std::string name;
    int webServerStarts;  // "import" asks the receiver to start its server
  };
  const std::vector<Case> cases = {
      {"org.brel.ferrox.import", 1},
      {"anything.before.import", 1},
      {"import", 0},  // no "." : no command word
      {"org.brel.ferrox.Import", 0},
      {"org.brel.ferrox.importx", 0},
      {"org.brel.ferrox.", 0},
      {"org.brel.ferrox.nothing", 0},
      {".import", 1},  // the text after the last ".", a leading one too
  };
  for (const auto& c : cases) {
    const int before = g_webServerStarts;
    auto reply = VxBrowserHelper::handleMessageName(host, hostapi::kHandleMessage, c.name, nullptr);
    EXPECT_EQ(g_webServerStarts - before, c.webServerStarts) << c.name;
    EXPECT_FALSE(reply) << c.name;
  }

  // Delivered through the center, the three handler names reach the host
  // object's handler: an import asks the host object to start its server.
  const int before = g_webServerStarts;
  PlistDict payload{{"filePath", "/var/mobile/Media/Downloads/x.m4a"}, {"duration", 3000}};
  auto delivered = center->deliver("org.brel.ferrox.import", &payload);
  ASSERT_TRUE(delivered);
  EXPECT_FALSE(*delivered);
  EXPECT_GE(g_webServerStarts - before, 1);
  // "airplayState" answers what the service's airplayState answers.
  auto state =
      VxBrowserHelper::handleMessageName(host, hostapi::kHandleMessage, "org.brel.ferrox.airplayState", nullptr);
  EXPECT_EQ(state, VxBrowserHelper::sharedInstance()->airplayState());
  auto direct = center->deliver("org.brel.ferrox.airplayState", nullptr);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, VxBrowserHelper::sharedInstance()->airplayState());
}

// Commands delivered through the center, each with a payload its operation
// answers in a way of its own.
class CommandTableTest : public ferrox::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    installOnce();
    writeMachineFile("/Applications/Pivane.app/GenericArtwork.png", "png");
  }
};

TEST_F(CommandTableTest, EachCommandReachesItsOperationWithThePayloadKeysItReads) {
  platform::msgSend<Object*>(new hostapp::SpringBoardApplication(), hostapi::kInit);
  auto* center = platform::MessageCenter::centerNamed("org.brel.ferrox");
  const std::string file = "/var/mobile/Media/Downloads/x.m4a";
  struct Case {
    std::string word;
    std::optional<PlistDict> payload;
    std::string firstLine;  // what the operation logs first
    std::optional<PlistDict> reply;
  };
  const std::vector<Case> cases = {
      {"import", PlistDict{{"filePath", file}, {"title", "ignored"}},
       "import: no duration for " + file + "; import abandoned", std::nullopt},
      {"startAirplay", PlistDict{{"deviceIP", "127.0.0.1:1"}}, "startAirplay without a \"videoURL\" string, ignored",
       std::nullopt},
      {"stopAirplay", PlistDict{{"anything", 1}}, "stop playback", std::nullopt},
      {"airplayState", std::nullopt, "", PlistDict{{"playbackState", platform::PlistValue(uint64_t{0})}}},
      {"addDownload", PlistDict{{"title", "T"}}, "add download: " + platform::describe(PlistDict{{"title", "T"}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    log_.clear();
    auto delivered = center->deliver("org.brel.ferrox." + c.word, c.payload ? &*c.payload : nullptr);
    ASSERT_TRUE(delivered) << "registered";
    EXPECT_EQ(*delivered, c.reply);
    if (c.firstLine.empty()) {
      EXPECT_TRUE(log_.lines().empty());
    } else {
      ASSERT_FALSE(log_.lines().empty());
      EXPECT_EQ(log_.lines()[0], c.firstLine);
    }
  }
}

}  // namespace
