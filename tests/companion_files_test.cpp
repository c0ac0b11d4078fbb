// The companion app's files the host installs: a real AIFF chime and a real
// PNG, checked by ffprobe and decoded whole by ffmpeg; files already there
// are kept.
#include "host_app/companion_files.h"
#include "platform/files/file_manager.h"
#include "tests/support/child.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;

class CompanionFilesTest : public ferrox::test::DeviceTest {
 protected:
  // ffprobe's "key=value" lines for the first stream and the format.
  std::vector<std::string> probe(const std::string& devicePath) {
    ferrox::test::Child child({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_name,sample_rate,channels,width,height:format=format_name,duration", "-of",
                               "default=noprint_wrappers=1", machinePath(devicePath)});
    EXPECT_EQ(child.wait(30s), 0);
    return child.lines();
  }
  bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Decodes every frame, failing on any damage (CRCs included).
  int decodeWhole(const std::string& devicePath) {
    ferrox::test::Child child({"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-err_detect", "crccheck+explode", "-i",
                               machinePath(devicePath), "-f", "null", "-"});
    return child.wait(30s);
  }
};

TEST_F(CompanionFilesTest, InstallsARealChimeAndARealPicture) {
  hostapp::installCompanionFiles();

  const auto sound = probe(hostapp::kCompletionSoundPath);
  EXPECT_TRUE(has(sound, "format_name=aiff")) << testing::PrintToString(sound);
  EXPECT_TRUE(has(sound, "codec_name=pcm_s16be"));
  EXPECT_TRUE(has(sound, "sample_rate=22050"));
  EXPECT_TRUE(has(sound, "channels=1"));
  EXPECT_TRUE(has(sound, "duration=0.600000"));
  EXPECT_EQ(decodeWhole(hostapp::kCompletionSoundPath), 0);

  const auto picture = probe(hostapp::kGenericArtworkPath);
  EXPECT_TRUE(has(picture, "codec_name=png")) << testing::PrintToString(picture);
  EXPECT_TRUE(has(picture, "width=128"));
  EXPECT_TRUE(has(picture, "height=128"));
  EXPECT_EQ(decodeWhole(hostapp::kGenericArtworkPath), 0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(CompanionFilesTest, KeepsFilesThatAreAlreadyThere) {
  writeMachineFile(hostapp::kCompletionSoundPath, "the app's own sound");
  hostapp::installCompanionFiles();
  EXPECT_EQ(readMachineFile(hostapp::kCompletionSoundPath), "the app's own sound");
  const auto png = hostapp::genericArtworkPng();
  EXPECT_EQ(readMachineFile(hostapp::kGenericArtworkPath), std::string(png.begin(), png.end()));
}

}  // namespace
