// Following signals on the main connection: only the connection that owns
// the sender's name is believed, whatever another client sends straight to
// us, and a new owner is followed.
#include "platform/bus/bus_connection.h"
#include "platform/bus/bus_signals.h"
#include "tests/support/bus_fixture.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using ferrox::test::runFor;
using ferrox::test::runUntil;
using platform::BusNameOwner;
using platform::BusSignalSubscription;
using platform::BusSignalValue;

constexpr const char* kName = "org.brel.test.Signals";
constexpr const char* kPath = "/org/brel/test";
constexpr const char* kInterface = "org.brel.test.Signals";

// Another client of the bus: a blocking connection of the test's own.
class Peer {
 public:
  Peer() {
    std::string error;
    bus_ = platform::openSessionBus(&error);
    EXPECT_TRUE(bus_) << error;
  }
  std::string uniqueName() const {
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_.get(), &unique);
    return unique ? unique : "";
  }
  bool own() { return sd_bus_request_name(bus_.get(), kName, 0) >= 0; }
  bool release() { return sd_bus_release_name(bus_.get(), kName) >= 0; }
  // Sends the signal, to everyone who asked or (destination) to one
  // connection only.
  void send(const char* path, const char* interface, const char* member, const std::vector<std::string>& args,
            const std::string& destination = {}) {
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus_.get(), &m, path, interface, member), 0);
    if (!destination.empty()) ASSERT_GE(sd_bus_message_set_destination(m, destination.c_str()), 0);
    for (const auto& a : args) ASSERT_GE(sd_bus_message_append_basic(m, 's', a.c_str()), 0);
    ASSERT_GE(sd_bus_send(bus_.get(), m, nullptr), 0);
    sd_bus_message_unref(m);
    ASSERT_GE(sd_bus_flush(bus_.get()), 0);
  }
  void tick(const std::string& text, const std::string& destination = {}) {
    send(kPath, kInterface, "Tick", {text}, destination);
  }

 private:
  platform::BusPtr bus_;
};

class BusSignalsTest : public ferrox::test::BusTest {
 protected:
  static std::string mainUniqueName() {
    const char* unique = nullptr;
    sd_bus_get_unique_name(platform::BusConnection::mainConnection().bus(), &unique);
    return unique ? unique : "";
  }
};

TEST_F(BusSignalsTest, OnlyTheNamesOwnerIsBelievedAndANewOwnerIsFollowed) {
  Peer first, second, forger;
  ASSERT_TRUE(first.own());
  const std::string self = mainUniqueName();
  ASSERT_FALSE(self.empty());

  std::vector<std::string> owners;
  BusNameOwner owner(platform::BusConnection::mainConnection(), kName, [&](const std::string& now) { owners.push_back(now); });
  std::vector<std::string> ticks;
  platform::BusSignalMatch match;
  match.sender = kName;
  match.path = kPath;
  match.interface = kInterface;
  BusSignalSubscription subscription(platform::BusConnection::mainConnection(), match, [&](const std::string&, const std::vector<BusSignalValue>& args) {
    if (!args.empty()) ticks.push_back(std::get<std::string>(args[0]));
  });
  ASSERT_TRUE(runUntil([&] { return subscription.state() != BusSignalSubscription::State::Pending; }));
  ASSERT_EQ(subscription.state(), BusSignalSubscription::State::Installed) << subscription.error();
  ASSERT_TRUE(owner.known());
  EXPECT_EQ(owner.owner(), first.uniqueName());

  auto seesTick = [&](const std::string& text) {
    return runUntil([&] { return std::find(ticks.begin(), ticks.end(), text) != ticks.end(); }, 5s);
  };
  // Sent straight to us, as the owner's would be, and as a claim from the
  // forger that the name is now its own: none of it is believed.
  forger.tick("forged straight", self);
  forger.tick("forged to all");
  forger.send("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
              {kName, first.uniqueName(), forger.uniqueName()}, self);
  forger.tick("forged after the claim", self);
  first.tick("first");
  ASSERT_TRUE(seesTick("first"));
  first.tick("first, straight", self);  // the owner may send to us alone
  ASSERT_TRUE(seesTick("first, straight"));
  runFor(200ms);
  EXPECT_EQ(ticks, (std::vector<std::string>{"first", "first, straight"}));
  EXPECT_EQ(owner.owner(), first.uniqueName());

  // The name changes hands: the new owner is believed, the old one no more.
  ASSERT_TRUE(first.release());
  ASSERT_TRUE(second.own());
  ASSERT_TRUE(runUntil([&] { return owner.owner() == second.uniqueName(); }, 5s));
  first.tick("old owner", self);
  second.tick("second");
  ASSERT_TRUE(seesTick("second"));
  runFor(200ms);
  EXPECT_EQ(ticks, (std::vector<std::string>{"first", "first, straight", "second"}));
  EXPECT_EQ(owners, (std::vector<std::string>{first.uniqueName(), "", second.uniqueName()}));

  // Nobody owns it: nothing is believed.
  ASSERT_TRUE(second.release());
  ASSERT_TRUE(runUntil([&] { return owner.owner().empty(); }, 5s));
  second.tick("after leaving", self);
  forger.tick("to nobody's name", self);
  runFor(200ms);
  EXPECT_EQ(ticks.size(), 3u);
}

}  // namespace
