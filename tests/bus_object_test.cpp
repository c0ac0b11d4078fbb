// platform::BusObject on the main loop's connection to a private bus: its
// methods answer now or later (with named errors, and NoReply for an answer
// never given), its properties are read through org.freedesktop.DBus.
// Properties, and changes announced in one turn go out as one
// PropertiesChanged.
#include "platform/bus/bus_connection.h"
#include "platform/bus/bus_object.h"
#include "platform/bus/bus_signals.h"
#include "platform/core/main_loop.h"
#include "tests/support/bus_fixture.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <cstring>
#include <optional>

namespace ferrox::test {
namespace {

using namespace std::chrono_literals;
using platform::BusMethodReply;
using platform::BusMethodCall;
using platform::BusSignalValue;
using platform::BusValue;

constexpr const char* kPath = "/org/brel/test/thing";
constexpr const char* kInterface = "org.brel.test.Thing1";

struct CallResult {
  std::string errorName;
  std::string text;  // the "s" result
};

// A blocking call from a thread of its own (the main loop serves the object).
CallResult callThing(const std::string& destination, const std::string& method, const std::string& argument) {
  return offMainThread([&] {
    CallResult out;
    platform::BusPtr bus = platform::openSessionBus(nullptr);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus.get(), destination.c_str(), kPath, kInterface, method.c_str(), &error,
                                     &reply, "s", argument.c_str());
    if (r < 0) {
      out.errorName = error.name ? error.name : "call failed";
      out.text = error.message ? error.message : "";
    } else if (const char* s = nullptr; sd_bus_message_read(reply, "s", &s) >= 0) {
      out.text = s;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
  });
}

std::string nameProperty(const std::string& destination) {
  return offMainThread([&] {
    platform::BusPtr bus = platform::openSessionBus(nullptr);
    char* value = nullptr;
    std::string out = "none";
    if (sd_bus_get_property_string(bus.get(), destination.c_str(), kPath, kInterface, "Name", nullptr, &value) >= 0)
      out = value;
    free(value);
    return out;
  });
}

class BusObjectTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    if (IsSkipped()) return;
    sd_bus* bus = platform::BusConnection::mainConnection().bus();
    ASSERT_TRUE(bus);
    const char* unique = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(bus, &unique), 0);
    destination_ = unique;

    platform::BusInterfaceDescription description;
    description.name = kInterface;
    description.methods = {
        {"Echo", {{"text", "s"}}, {{"echo", "s"}},
         [](const BusMethodCall& c, BusMethodReply reply) {
           reply.succeed({c.text(0)});
         }},
        // Answers on a later turn of the loop.
        {"Later", {{"text", "s"}}, {{"echo", "s"}},
         [](const BusMethodCall& c, BusMethodReply reply) {
           platform::postToMain([reply, text = c.text(0)]() mutable {
             reply.succeed({"later " + text});
           });
         }},
        {"Refuse", {{"text", "s"}}, {{"echo", "s"}},
         [](const BusMethodCall& c, BusMethodReply reply) {
           reply.fail("org.brel.test.Error.Refused", "refused " + c.text(0));
           reply.succeed({"too late"});  // the first answer counts
         }},
        {"Forget", {{"text", "s"}}, {{"echo", "s"}}, [](const BusMethodCall&, BusMethodReply) {}},
    };
    description.properties = {
        {"Name", 's', [this](const std::string&) { return BusValue(name_); }},
        {"Level", 'd', [this](const std::string&) { return BusValue(level_); }},
    };
    object_ = std::make_unique<platform::BusObject>(platform::BusConnection::mainConnection(), kPath, std::move(description));
  }
  void TearDown() override {
    object_.reset();
    BusTest::TearDown();
  }

  std::string destination_;
  std::string name_ = "first";
  double level_ = 0.5;
  std::unique_ptr<platform::BusObject> object_;
};

TEST_F(BusObjectTest, MethodsAnswerNowLaterOrWithANamedError) {
  EXPECT_EQ(callThing(destination_, "Echo", "a").text, "a");
  EXPECT_EQ(callThing(destination_, "Later", "b").text, "later b");
  const CallResult refused = callThing(destination_, "Refuse", "c");
  EXPECT_EQ(refused.errorName, "org.brel.test.Error.Refused");
  EXPECT_EQ(refused.text, "refused c");
  const CallResult forgotten = callThing(destination_, "Forget", "d");
  EXPECT_EQ(forgotten.errorName, SD_BUS_ERROR_NO_REPLY);
  EXPECT_EQ(forgotten.text, "Forget gave no answer");
  EXPECT_EQ(callThing(destination_, "Missing", "e").errorName, SD_BUS_ERROR_UNKNOWN_METHOD);
}

TEST_F(BusObjectTest, ChangesOfOneTurnGoOutAsOnePropertiesChanged) {
  int signals = 0;
  platform::BusSignalMatch match;
  match.path = kPath;
  match.interface = "org.freedesktop.DBus.Properties";
  match.member = "PropertiesChanged";
  match.arguments = {{0, kInterface}};
  platform::BusSignalSubscription subscription(platform::BusConnection::mainConnection(), match, [&](const std::string&, const std::vector<BusSignalValue>&) {
    ++signals;
  });
  ASSERT_TRUE(runUntil([&] { return subscription.state() != platform::BusSignalSubscription::State::Pending; }));
  ASSERT_EQ(subscription.state(), platform::BusSignalSubscription::State::Installed);

  EXPECT_EQ(nameProperty(destination_), "first");
  name_ = "second";
  object_->propertiesChanged({"Name"});
  level_ = 0.75;
  object_->propertiesChanged({"Level", "Name"});
  ASSERT_TRUE(runUntil([&] { return signals >= 1; }));
  runFor(200ms);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(nameProperty(destination_), "second");

  object_->propertiesChanged({"Level"});
  ASSERT_TRUE(runUntil([&] { return signals == 2; }));

  // Gone from the bus with the object.
  object_.reset();
  EXPECT_EQ(nameProperty(destination_), "none");
}

}  // namespace
}  // namespace ferrox::test
