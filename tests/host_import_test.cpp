// ferrox-host importing a big file: the copy never holds the main loop, so
// commands are answered while it runs, and a stop in the middle of it ends
// the copy and leaves nothing behind.
//
// ferrox-test-lock: media-web-server-port  (the host serves the import on the product's port)
#include "platform/bus/message_center.h"
#include "platform/files/music_library.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/import_env.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

namespace {

using platform::PlistDict;
using namespace std::chrono_literals;

constexpr const char* kBig = "/var/mobile/Media/Downloads/Big.m4a";

class HostImportTest : public ferrox::test::ServingHostTest {
 protected:
  // A file big enough that copying it takes far longer than a few bus
  // round trips (sparse: only the copy is written).
  void makeBigFile(uintmax_t size) {
    std::filesystem::create_directories(std::filesystem::path(machinePath(kBig)).parent_path());
    { std::ofstream(machinePath(kBig)); }
    std::filesystem::resize_file(machinePath(kBig), size);
  }

  // Partial copies in the library's file directory.
  std::vector<std::string> partialCopies() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(machinePath(platform::kMusicLibraryFilesDirectory), ec))
      if (e.path().extension() == ".part") found.push_back(e.path().filename());
    return found;
  }
};

TEST_F(HostImportTest, CommandsAreAnsweredWhileABigImportCopies) {
  ASSERT_NO_FATAL_FAILURE(makeBigFile(512ull << 20));
  const PlistDict import{{"filePath", kBig}, {"duration", int64_t{1000}}};
  ASSERT_TRUE(ferrox::test::sendCommand("import", &import));
  const auto state = ferrox::test::sendCommand("airplayState", nullptr);
  ASSERT_TRUE(state);
  EXPECT_EQ(platform::integerValue(platform::valueForKey(&*state, "playbackState")), 0);
  // Both answers came while the copy was still under way: its track is
  // added only when the copy is whole.
  EXPECT_TRUE(ferrox::test::libraryTracks().empty()) << "the import was over before the commands were answered";

  ASSERT_TRUE(host_->waitForOutput("import helper: " + std::string(kBig) + " added to the library", 30s));
  const auto tracks = ferrox::test::libraryTracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(machinePath(tracks[0].filePath)), 512ull << 20);
}

TEST_F(HostImportTest, AStopDuringTheCopyEndsItAndLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(makeBigFile(2ull << 30));
  const PlistDict import{{"filePath", kBig}, {"duration", int64_t{1000}}};
  ASSERT_TRUE(ferrox::test::sendCommand("import", &import));
  ASSERT_TRUE(ferrox::test::runUntil([&] { return !partialCopies().empty(); }, 10s)) << "the copy never began";
  ASSERT_TRUE(ferrox::test::libraryTracks().empty()) << "the copy was over before the stop";

  EXPECT_EQ(host_->stop(SIGTERM, 10s), 0);
  host_.reset();
  EXPECT_EQ(partialCopies(), std::vector<std::string>{});
  EXPECT_TRUE(ferrox::test::libraryTracks().empty());
}

}  // namespace
