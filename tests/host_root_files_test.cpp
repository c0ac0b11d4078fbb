// ferrox-host with hostile files under its device root: an artwork that is
// a link out of the root or a FIFO, a download list that is a FIFO, and a
// direct import whose directory is a link out of the root.  Nothing outside
// the root is read or written, nothing waits, and the host keeps serving.
//
// ferrox-test-lock: media-web-server-port  (imports start the server on the product's port)
#include "downloads/download_list.h"
#include "downloads/download_operation.h"
#include "platform/bus/message_center.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/import_env.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PlistDict;

constexpr const char* kArtwork = "/Applications/Pivane.app/GenericArtwork.png";

class HostRootFilesTest : public ferrox::test::BusTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BusTest::SetUp());
    if (IsSkipped()) return;
    outside_ = root_ + "-outside";
    fs::create_directories(outside_);
    std::ofstream(outside_ + "/secret.png") << "OUTSIDE BYTES";
    std::ofstream(outside_ + "/x.m4a") << "outside audio";
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->stop(SIGTERM), 0);
    }
    std::error_code ec;
    fs::remove_all(outside_, ec);
    BusTest::TearDown();
  }
  std::vector<std::string> outsideEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string outside_;
  std::unique_ptr<ferrox::test::Child> host_;
};

TEST_F(HostRootFilesTest, AnArtworkLinkedOutOfTheRootOrAFifoIsRefusedAndCommandsGoOn) {
  host_ = ferrox::test::startServingHost(root_);
  ASSERT_TRUE(host_);
  writeMachineFile("/var/mobile/Media/Downloads/Song.m4a", "song");
  const PlistDict import{{"filePath", "/var/mobile/Media/Downloads/Song.m4a"}, {"duration", int64_t{1000}}};
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string line;
  };
  const std::string prefix = "import: cannot read artwork " + std::string(kArtwork) + ": ";
  const Case cases[] = {
      {"link", [&] { fs::create_symlink(outside_ + "/secret.png", machinePath(kArtwork)); },
       prefix + "a symbolic link on the way (links under the device root are not followed); import abandoned"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(machinePath(kArtwork).c_str(), 0644), 0); },
       prefix + "not a regular file; import abandoned"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(machinePath(kArtwork));
    tc.plant();
    ASSERT_TRUE(ferrox::test::sendCommand("import", &import));
    EXPECT_TRUE(host_->waitForOutput(tc.line, 10s));
    // Answered at once: the main loop did not wait on the FIFO.
    const auto state = ferrox::test::sendCommand("airplayState", nullptr);
    ASSERT_TRUE(state);
    EXPECT_EQ(platform::integerValue(platform::valueForKey(&*state, "playbackState")), 0);
  }
  EXPECT_TRUE(ferrox::test::libraryTracks().empty());
}

TEST_F(HostRootFilesTest, AFifoAtTheDownloadListHoldsUpNeitherTheDownloadNorTheCommands) {
  ferrox::test::ScriptedHttpServer server;
  server.route("/Clip.mp4", ferrox::test::ScriptedReply::withLength("clip bytes"));
  fs::create_directories(machinePath(downloads::kAppDataDirectory));
  ASSERT_EQ(::mkfifo(machinePath(downloads::kDownloadListPath).c_str(), 0644), 0);
  host_ = ferrox::test::startServingHost(root_);
  ASSERT_TRUE(host_);

  const PlistDict payload{
      {"title", "Clip"}, {"url", server.url("/Clip.mp4")}, {"outputFilename", "Clip.mp4"}, {"duration", int64_t{1}}};
  ASSERT_TRUE(ferrox::test::sendCommand("addDownload", &payload));
  // The list update after the body reads the list on the main loop.
  ASSERT_TRUE(host_->waitForOutput("download completed!", 20s));
  EXPECT_TRUE(ferrox::test::sendCommand("airplayState", nullptr));
  EXPECT_EQ(readMachineFile(std::string(downloads::kDownloadDirectory) + "/Clip.mp4"), "clip bytes");
  EXPECT_TRUE(fs::is_fifo(machinePath(downloads::kDownloadListPath)));  // left as it was
}

TEST_F(HostRootFilesTest, ADirectImportWritesNoArtworkThroughADirectoryLinkedOutOfTheRoot) {
  fs::create_directories(machinePath("/var/mobile/Media/Downloads"));
  fs::create_directory_symlink(outside_, machinePath("/var/mobile/Media/Downloads/out"));
  const std::string picture = root_ + "-picture.jpg";  // any file of the user's
  std::ofstream(picture) << "PICTURE";
  const auto before = outsideEntries();
  host_ = ferrox::test::startServingHost(
      root_, {"--import-direct", "/var/mobile/Media/Downloads/out/x.m4a", "--duration", "1", "--artwork", picture});
  ASSERT_TRUE(host_);
  // Its media is not served either: the link is not followed.
  EXPECT_TRUE(host_->waitForOutput("store download x.m4a: cannot fetch: ", 20s));
  EXPECT_EQ(outsideEntries(), before);  // no x.jpeg beside the outside file
  EXPECT_TRUE(ferrox::test::libraryTracks().empty());
  fs::remove(picture);
}

}  // namespace
