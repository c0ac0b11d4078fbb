// The AirPlay client on a network of the test's own: the test thread moves
// into new network and mount namespaces with a veth pair holding link-local
// addresses (a receiver reached by its zone, in both written forms) and a
// resolver that never answers (a name that hangs holds no other start).
// Skipped where the machine cannot make namespaces.
#include "airplay/airplay_client.h"
#include "airplay/session_state.h"
#include "platform/core/operation_queue.h"
#include "platform/net/curl_multi.h"
#include "tests/support/airplay_runtime.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/fake_receiver.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace ferrox::test {
namespace {

using namespace std::chrono_literals;
using airplay::PlayOutcome;
using Kind = PlayOutcome::Kind;

constexpr const char* kVideo = "http://127.0.0.1:52387/Media/Downloads/clip.mp4";
constexpr const char* kReceiverV4 = "10.147.2.2";
constexpr const char* kReceiverLinkLocal = "fe80::b";

std::string isolateNetwork() {
  static const std::string failure = [] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
      return std::string("cannot make network and mount namespaces: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "fxa", "type", "veth", "peer", "name", "fxb"},
        {"ip", "addr", "add", "10.147.2.1/24", "dev", "fxa"},
        {"ip", "addr", "add", std::string(kReceiverV4) + "/24", "dev", "fxb"},
        {"ip", "link", "set", "fxa", "up"},
        {"ip", "link", "set", "fxb", "up"},
        {"ip", "-6", "addr", "add", "fe80::a/64", "dev", "fxa", "nodad"},
        {"ip", "-6", "addr", "add", std::string(kReceiverLinkLocal) + "/64", "dev", "fxb", "nodad"},
    };
    for (const auto& command : commands) {
      const auto r = runProgram(command);
      if (r.status != 0) return "'" + testing::PrintToString(command) + "' failed: " + r.err;
    }
    return std::string();
  }();
  return failure;
}

class AirplayNetworkTest : public DeviceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    const std::string failure = isolateNetwork();
    if (!failure.empty()) GTEST_SKIP() << failure;
    airplay_ = std::make_unique<AirplayRuntime>(airplay::AirplayTimings{.pollInterval = 50ms});
    client_ = &airplay_->client();
  }
  void TearDown() override {
    client_ = nullptr;
    airplay_.reset();
    runUntil([] { return platform::CurlMulti::forMainLoop().activeTransfers() == 0; }, 5s);
    DeviceTest::TearDown();
  }

  // Starts a play; the outcome lands in *outcome.
  void startPlay(const std::string& receiver, std::optional<PlayOutcome>* outcome) {
    client_->play(receiver, kVideo, 0, [outcome](const PlayOutcome& o) { *outcome = o; });
  }

  std::unique_ptr<AirplayRuntime> airplay_;
  airplay::AirplayClient* client_ = nullptr;
};

TEST_F(AirplayNetworkTest, ALinkLocalReceiverIsReachedByItsZoneInBothForms) {
  FakeReceiver tv(std::string(kReceiverLinkLocal) + "%fxb");
  const std::string port = std::to_string(tv.port());
  for (const std::string& address : {"[" + std::string(kReceiverLinkLocal) + "%fxb]:" + port,
                                     "[" + std::string(kReceiverLinkLocal) + "%25fxb]:" + port}) {
    SCOPED_TRACE(address);
    const size_t plays = tv.requestCount("/play");
    const size_t polls = tv.requestCount("/playback-info");
    std::optional<PlayOutcome> outcome;
    startPlay(address, &outcome);
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->kind, Kind::played) << outcome->message;
    EXPECT_EQ(client_->properties().receiver, address);
    // The poll's requests (curl, the URL form) reach it too.
    ASSERT_TRUE(runUntil([&] { return tv.requestCount("/playback-info") > polls; }));
    const auto play = tv.requestsTo("/play").at(plays);
    // The zone means something only to the sender: the Host has none.
    EXPECT_EQ(play.header("Host"), "[" + std::string(kReceiverLinkLocal) + "]:" + port);
  }
  // Without the zone a link-local address cannot be reached.
  std::optional<PlayOutcome> outcome;
  startPlay("[" + std::string(kReceiverLinkLocal) + "]:" + port, &outcome);
  ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->kind, Kind::unreachable);
}

TEST_F(AirplayNetworkTest, ANameWhoseLookupNeverEndsHoldsNoOtherStart) {
  // A name server on loopback that takes every query and answers none, and
  // a hosts file with one receiver name, in place of the machine's own.
  const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  const std::string resolv = root_ + "/resolv.conf", hosts = root_ + "/hosts";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  std::ofstream(hosts) << "127.0.0.1 localhost\n" << kReceiverV4 << " tv.test\n";
  ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  FakeReceiver tv(kReceiverV4);
  const std::string port = std::to_string(tv.port());

  // Alone, a start to the hanging name gives up at the answer limit.
  airplay_->retime([](airplay::AirplayTimings& t) { t.playAnswerLimit = 500ms; });
  std::optional<PlayOutcome> hanging;
  startPlay("never-answers.example:" + port, &hanging);
  ASSERT_TRUE(runUntil([&] { return hanging.has_value(); }, 5s));
  EXPECT_EQ(hanging->kind, Kind::unreachable);
  EXPECT_EQ(hanging->message, "the receiver never-answers.example:" + port + " did not answer within 0.5 s");
  airplay_->retime([](airplay::AirplayTimings& t) { t.playAnswerLimit = 10s; });

  // Its lookup still hangs; a numeric start and a name from the hosts file
  // go through at once.
  hanging.reset();
  startPlay("never-answers.example:" + port, &hanging);
  for (const std::string& address : {std::string(kReceiverV4) + ":" + port, "tv.test:" + port}) {
    SCOPED_TRACE(address);
    const auto started = std::chrono::steady_clock::now();
    std::optional<PlayOutcome> outcome;
    startPlay(address, &outcome);
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }, 5s));
    EXPECT_EQ(outcome->kind, Kind::played) << outcome->message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  ASSERT_TRUE(hanging.has_value()) << "the start it replaced was told at once";
  EXPECT_EQ(hanging->kind, Kind::replaced);
  EXPECT_EQ(tv.requestCount("/play"), 2u);
  ::close(dns);
}

}  // namespace
}  // namespace ferrox::test
