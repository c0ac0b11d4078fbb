// The typed AirPlay interface of ferrox-host on a private bus, with
// receivers of the test's own on loopback: the named errors of its methods,
// its properties, its introspection against the installed XML, and the
// "/stop" a SIGTERM of the host sends first.
#include "platform/bus/bus_connection.h"
#include "protocol/bus_errors.h"
#include "protocol/bus_names.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/fake_receiver.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace ferrox::test {
namespace {

using namespace std::chrono_literals;
using Reply = FakeReceiver::Reply;

constexpr const char* kVideo = "http://127.0.0.1:52387/Media/Downloads/clip.mp4";

// What a method call came to. Names that begin with "test." are made up by call() itself, so a
// failure to connect or to build the message passes neither for success nor for one of the
// service's errors.
struct Answer {
  std::string errorName;  // "" on success
  std::string message;
};

// Calls a method of the interface with (s, s, d) or (d) or no arguments.
Answer call(const std::string& method, const std::function<int(sd_bus_message*)>& append = nullptr) {
  // Opened on the first call and kept as long as the thread, so later calls share one connection;
  // a failed opening is tried again on the next call.
  thread_local platform::BusPtr bus;
  if (!bus) bus = platform::openSessionBus(nullptr);
  if (!bus) return {"test.NoBus", ""};
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &m, protocol::kServiceName, protocol::kServicePath,
                                         protocol::kAirplayInterface, method.c_str());
  if (r >= 0 && append) r = append(m);
  if (r < 0) {
    sd_bus_message_unref(m);
    return {"test.CannotBuild", std::strerror(-r)};
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The timeout is in microseconds, so this waits 30 seconds at most. An error reply makes r
  // negative just as a failed call does.
  r = sd_bus_call(bus.get(), m, 30 * 1000 * 1000, &error, &reply);
  sd_bus_message_unref(m);
  sd_bus_message_unref(reply);
  Answer answer;
  // The error's strings are copied here because sd_bus_error_free releases them on the next line.
  if (r < 0) answer = {error.name ? error.name : "test.CallFailed", error.message ? error.message : ""};
  sd_bus_error_free(&error);
  return answer;
}

Answer play(const std::string& receiver, const std::string& video = kVideo, double start = 0) {
  return call("Play", [&](sd_bus_message* m) {
    // The arguments are variadic and must match "ssd" exactly, which is why start is a double: an
    // int passed here would be misread.
    return sd_bus_message_append(m, "ssd", receiver.c_str(), video.c_str(), start);
  });
}

// A failed read returns "error: " and the error's name instead of a value, so a comparison with an
// expected value fails and shows the cause. On success the string is allocated by sd-bus and freed
// here; on failure it stays null, which free accepts.
std::string stringProperty(const std::string& name) {
  thread_local platform::BusPtr bus;
  if (!bus) bus = platform::openSessionBus(nullptr);
  char* value = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_get_property_string(bus.get(), protocol::kServiceName, protocol::kServicePath,
                                           protocol::kAirplayInterface, name.c_str(), &error, &value);
  std::string out = r < 0 ? "error: " + std::string(error.name ? error.name : "") : std::string(value);
  free(value);
  sd_bus_error_free(&error);
  return out;
}

class AirplayBusTest : public ServingHostTest {};

// Runs through one session's life in order: nothing playing, four refused attempts, a successful
// play, then a stop. The idle checks have to come before the first successful play.
TEST_F(AirplayBusTest, MethodsFailWithNamedErrors) {
  EXPECT_EQ(stringProperty("State"), "none");
  EXPECT_EQ(call("Pause").errorName, protocol::kErrorInvalidState);
  EXPECT_EQ(call("Stop").errorName, protocol::kErrorInvalidState);
  // A valid position still fails while nothing plays; the negative one further down, sent during
  // playback, gets InvalidArgument instead.
  EXPECT_EQ(call("Seek", [](sd_bus_message* m) { return sd_bus_message_append(m, "d", 3.0); }).errorName,
            protocol::kErrorInvalidState);

  struct Case {
    const char* name;
    std::string receiver;
    std::string video;
    const char* errorName;
    std::string message;
  };
  FakeReceiver refusing;
  refusing.setHandler([](const FakeReceiver::Request&) { return Reply::http(503, "Service Unavailable"); });
  // The receiver is destroyed when the lambda returns, which leaves an address whose port was just
  // in use but has no listener any more, so connecting to it is refused.
  const std::string gone = [] {
    FakeReceiver closed;
    return closed.address();
  }();
  // The bad URL goes to a receiver that would answer 503, so getting InvalidArgument shows that
  // the URL was judged first. The refused case stays last because the Error property is compared
  // with its message after the loop.
  const std::vector<Case> cases = {
      {"no port", "receiver", kVideo, protocol::kErrorInvalidArgument,
       "the receiver address 'receiver' cannot be used: its port is not a number from 1 to 65535"},
      {"not a video URL", refusing.address(), "file:///etc/passwd", protocol::kErrorInvalidArgument,
       "'file:///etc/passwd' is not an http or https URL"},
      {"nobody at the port", gone, kVideo, protocol::kErrorReceiverUnreachable,
       "cannot reach the receiver " + gone + ": Connection refused"},
      {"refused", refusing.address(), kVideo, protocol::kErrorReceiverRefused,
       "the receiver refused /play: HTTP 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = play(c.receiver, c.video);
    EXPECT_EQ(a.errorName, c.errorName);
    EXPECT_EQ(a.message, c.message);
  }
  EXPECT_EQ(stringProperty("State"), "none");
  EXPECT_EQ(stringProperty("Error"), "the receiver refused /play: HTTP 503 Service Unavailable");

  FakeReceiver tv;
  const Answer ok = play(tv.address());
  EXPECT_EQ(ok.errorName, "") << ok.message;
  EXPECT_EQ(tv.requestCount("/play"), 1u) << "answered once the receiver took it";
  EXPECT_EQ(stringProperty("State"), "playing");
  EXPECT_EQ(stringProperty("Receiver"), tv.address());
  EXPECT_EQ(stringProperty("URL"), kVideo);
  // The earlier refusal's text must be gone once a play succeeds.
  EXPECT_EQ(stringProperty("Error"), "");
  EXPECT_EQ(call("Seek", [](sd_bus_message* m) { return sd_bus_message_append(m, "d", -2.0); }).errorName,
            protocol::kErrorInvalidArgument);
  EXPECT_EQ(call("Stop").errorName, "");
  EXPECT_EQ(stringProperty("State"), "none");
  EXPECT_EQ(tv.requestCount("/stop"), 1u);
}

// What introspection shows of the interface is the installed XML's.
TEST_F(AirplayBusTest, IntrospectionMatchesTheInstalledInterface) {
  std::ifstream in(sourceDir() + "/dist/interfaces/org.brel.ferrox.AirPlay1.xml");
  std::stringstream installed;
  installed << in.rdbuf();
  const std::string xml = installed.str();
  const size_t from = xml.find(" <interface name=\"org.brel.ferrox.AirPlay1\">");
  const size_t to = xml.find(" </interface>", from);
  // These checks come before substr, which throws when its start is npos. A file that could not be
  // opened reads as empty text and stops here too.
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // The closing tag with its leading space is 13 characters; the 14th takes in the line break
  // after it. The comparison below is verbatim, so a difference in spacing or order also fails.
  const std::string element = xml.substr(from, to + 14 - from);

  const auto r = runProgram({"busctl", "--user", "--xml-interface", "introspect", protocol::kServiceName,
                             protocol::kServicePath});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(element), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<interface name=\"org.freedesktop.DBus.Properties\">"), std::string::npos);
  EXPECT_NE(r.out.find("<interface name=\"org.brel.MessageCenter\">"), std::string::npos);
}

TEST_F(AirplayBusTest, ASigtermTellsThePlayingReceiverToStopBeforeTheHostLeaves) {
  FakeReceiver tv;
  ASSERT_EQ(play(tv.address()).errorName, "");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(host_->stop(SIGTERM), 0);
  host_.reset();
  // The clock is read after the reset, so the limit covers the host's whole departure.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(tv.requestCount("/stop"), 1u);
  // at() throws if no request came, since the EXPECT before it does not end the test.
  EXPECT_EQ(tv.requestsTo("/stop").at(0).method, "POST");
}

TEST_F(AirplayBusTest, AReceiverThatNeverAnswersStopHoldsTheHostOneSecondAtMost) {
  FakeReceiver tv;
  // Only "/stop" goes unanswered; "/play" needs its normal reply, or no session would start.
  tv.setHandler([](const FakeReceiver::Request& r) {
    return r.target == "/stop" ? Reply::silent() : FakeReceiver::defaultReply(r);
  });
  ASSERT_EQ(play(tv.address()).errorName, "");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(host_->stop(SIGTERM), 0);
  host_.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the host did wait for the answer, with 100 ms of leeway on the
  // second; the upper one shows that it then gave up.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(tv.requestCount("/stop"), 1u);
}

}  // namespace
}  // namespace ferrox::test
