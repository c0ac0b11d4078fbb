// Where imports take a file offered through the media web server: this
// host's own server at the port it really bound, or the device when it does
// not listen (said once); never another server.  And a fetch that would
// never end is ended.
#include "host_app/media_source.h"
#include "host_app/library_import.h"
#include "host_app/media_web_server.h"
#include "hostapi/host_interfaces.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
constexpr const char* kProductURL = "http://127.0.0.1:52387/Media/Downloads";
const std::string kNote = "media web server: not listening (";

class MediaSourceTest : public ferrox::test::DeviceTest {
 protected:
  void TearDown() override {
    hostapp::stopMediaWebServer();
    hostapp::setMediaWebServerPortForTesting(hostapi::kMediaWebServerPort);
    DeviceTest::TearDown();
  }
  // The server on a free port of its own (never the product's here).
  std::string startOnAnyPort() {
    hostapp::setMediaWebServerPortForTesting(0);
    hostapp::startMediaWebServer();
    return "http://127.0.0.1:" + std::to_string(hostapp::mediaWebServerPort()) + "/Media/Downloads";
  }
  size_t notes() const {
    size_t n = 0;
    for (const auto& line : log_.lines()) n += line.rfind(kNote, 0) == 0;
    return n;
  }
};

TEST_F(MediaSourceTest, AServedFileComesFromThisHostsServerAtThePortItBound) {
  const std::string bound = startOnAnyPort();
  ASSERT_NE(bound, kProductURL);
  struct Case {
    std::string path, serverURL, url, devicePath;
  };
  const Case cases[] = {
      // The product's URL and the bound one both name this host's server.
      {"/var/mobile/Media/Downloads/a b.m4a", kProductURL, bound + "/a%20b.m4a", ""},
      {"/var/mobile/Media/Downloads/sub/x.m4a", bound + "/", bound + "/sub/x.m4a", ""},
      // Another server's URL, or a file the server does not serve: the device.
      {"/var/mobile/Media/Downloads/x.m4a", "http://127.0.0.1:1/Media/Downloads", "",
       "/var/mobile/Media/Downloads/x.m4a"},
      {"/var/mobile/Music/x.m4a", kProductURL, "", "/var/mobile/Music/x.m4a"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.serverURL);
    const auto source = hostapp::audioSourceForOfferedFile(tc.path, tc.serverURL);
    EXPECT_EQ(source.url, tc.url);
    EXPECT_EQ(source.devicePath, tc.devicePath);
  }
  std::string refusal;
  const auto media = hostapp::audioSourceForMediaURL(std::string(kProductURL) + "/a%20b.m4a", &refusal);
  ASSERT_TRUE(media) << refusal;
  EXPECT_EQ(media->url, bound + "/a%20b.m4a");
  const auto foreign = hostapp::audioSourceForMediaURL("http://127.0.0.1:1/Media/Downloads/x.m4a", &refusal);
  ASSERT_TRUE(foreign) << refusal;
  EXPECT_EQ(foreign->url, "http://127.0.0.1:1/Media/Downloads/x.m4a");  // a store download elsewhere: as it stands
  EXPECT_EQ(notes(), 0u);
}

TEST_F(MediaSourceTest, WhileTheServerDoesNotListenFilesAreReadFromTheDeviceAndTheLogSaysOnceWhy) {
  // Another program holds the port.
  httplib::Server other;
  const int taken = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  hostapp::setMediaWebServerPortForTesting(taken);
  hostapp::startMediaWebServer();
  ASSERT_FALSE(hostapp::mediaWebServerRunning());
  for (int i = 0; i < 3; ++i) {
    const auto offered = hostapp::audioSourceForOfferedFile("/var/mobile/Media/Downloads/a b.m4a", kProductURL);
    EXPECT_EQ(offered.url, "");
    EXPECT_EQ(offered.devicePath, "/var/mobile/Media/Downloads/a b.m4a");
    std::string refusal;
    const auto media = hostapp::audioSourceForMediaURL(std::string(kProductURL) + "/sub/a%20b.m4a?x#y", &refusal);
    ASSERT_TRUE(media) << refusal;
    EXPECT_EQ(media->url, "");
    EXPECT_EQ(media->devicePath, "/var/mobile/Media/Downloads/sub/a b.m4a");
  }
  EXPECT_EQ(log_.count("media web server: not listening (cannot listen on 127.0.0.1:" + std::to_string(taken) +
                       ": Address already in use); imports read their files from the device"),
            1u);
  // The port it tried to bind is this host's too.
  std::string refusal;
  const auto tried =
      hostapp::audioSourceForMediaURL("http://localhost:" + std::to_string(taken) + "/Media/Downloads/x.m4a", &refusal);
  ASSERT_TRUE(tried) << refusal;
  EXPECT_EQ(tried->devicePath, "/var/mobile/Media/Downloads/x.m4a");
  // One the server would refuse is refused here too, never fetched.
  const std::string refused[] = {
      std::string(kProductURL) + "/%2e%2e/secret", std::string(kProductURL) + "/../secret",
      std::string(kProductURL) + "/a%zz",          std::string(kProductURL) + "/",
      "http://127.0.0.1:52387/Other/x.m4a",        "HTTP://LOCALHOST:52387",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(hostapp::audioSourceForMediaURL(url, &refusal));
    EXPECT_EQ(refusal, "no file of the media web server: " + url);
  }
  // Listening again, then not: the new reason is told.
  startOnAnyPort();
  EXPECT_NE(hostapp::audioSourceForOfferedFile("/var/mobile/Media/Downloads/a.m4a", kProductURL).url, "");
  hostapp::stopMediaWebServer();
  EXPECT_EQ(hostapp::audioSourceForOfferedFile("/var/mobile/Media/Downloads/a.m4a", kProductURL).url, "");
  EXPECT_EQ(notes(), 2u);
}

TEST_F(MediaSourceTest, AFetchThatTricklesPastItsOverallLimitFailsAndLeavesNothing) {
  ferrox::test::ScriptedHttpServer server;
  // A byte every 100 ms: never a stall, and 20 s in all.
  server.route("/slow.m4a", ferrox::test::ScriptedReply::withLength(std::string(200, 'a'), 1, 100ms));
  std::filesystem::create_directories(machinePath("/var/mobile/Music"));
  hostapp::FetchLimits limits;
  limits.overall = 1s;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hostapp::fetchToFile(server.url("/slow.m4a"), "/var/mobile/Music/slow.m4a", &error, limits));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_empty(machinePath("/var/mobile/Music")));
}

}  // namespace
