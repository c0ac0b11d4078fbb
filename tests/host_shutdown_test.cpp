// ferrox-host's stop: on SIGTERM with ffmpeg converting and a download
// under way it is gone within 3 s, its ffmpeg with it, and no download is
// left half-written; killed with SIGKILL it still leaves no ffmpeg behind.
//
// The ffmpeg is the machine's own, kept busy for as long as the test wants
// by an aac of some 50 minutes (a FIFO at its output no longer holds it: it
// writes to a file of the host's own).
#include "downloads/download_operation.h"
#include "platform/bus/message_center.h"
#include "platform/files/child_process.h"
#include "platform/files/child_registry.h"
#include "platform/files/file_manager.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/httplib_server.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using platform::PlistDict;
using namespace std::chrono_literals;
using ferrox::test::childrenOf;
using ferrox::test::waitFor;
using ferrox::test::hasEnded;

const std::string kFolder = downloads::kDownloadDirectory;




// Machine paths of the hidden temporary files downloads are written to.
std::vector<std::string> temporaryDownloads(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename();
    if (name.front() == '.' && name.size() > 9 && name.substr(name.size() - 9) == ".download") found.push_back(name);
  }
  return found;
}

// The temporaries a conversion writes T under.
std::vector<std::string> conversionTemporaries(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename();
    if (name.rfind(".Song.m4a.", 0) == 0 && platform::isTemporaryFileName(name)) found.push_back(name);
  }
  return found;
}

class HostShutdownTest : public ferrox::test::BusTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BusTest::SetUp());
    if (IsSkipped()) return;
    // Ten seconds of real AAC at a low rate, made by ffmpeg itself, then
    // repeated (ADTS frames stand alone): converting it takes far longer
    // than any test waits.
    const std::string aacFile = root_ + "/source.aac";
    platform::ChildProcess make(platform::ChildRegistry::shared(), "/usr/bin/ffmpeg", {"-f", "lavfi", "-i", "sine=frequency=440:duration=10", "-ac", "1",
                                                    "-ar", "8000", "-b:a", "8k", "-c:a", "aac", "-f", "adts", "-y",
                                                    aacFile});
    ASSERT_FALSE(make.launch());
    ASSERT_EQ(make.waitUntilExit(), 0);
    std::ifstream in(aacFile, std::ios::binary);
    const std::string tenSeconds((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(tenSeconds.size(), 1000u);
    for (int i = 0; i < 300; ++i) aac_ += tenSeconds;

    server_.server().Get(
        "/Song.aac", [this](const httplib::Request&, httplib::Response& res) { res.set_content(aac_, "audio/aac"); });
    // A body that comes slowly and never ends: the download stays under
    // way until it is cancelled.
    server_.server().Get("/Endless.mp4", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("video/mp4", [this](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(20ms);
        return !serverStopping_.load() && sink.write("0123456789abcdef", 16);
      });
    });
    server_.start();

    host_ = ferrox::test::startServingHost(root_);
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    serverStopping_ = true;
    host_.reset();
    BusTest::TearDown();
  }

  void addDownload(const std::string& title, const std::string& path, const std::string& file) {
    const PlistDict payload{
        {"title", title}, {"url", server_.url(path)}, {"outputFilename", file}, {"duration", int64_t{1}}};
    std::string error;
    ASSERT_TRUE(platform::MessageCenter::centerNamed("org.brel.ferrox")
                    ->sendMessageAndReceiveReply("org.brel.ferrox.addDownload", &payload, 10s, &error))
        << error;
  }

  // Starts a conversion that cannot end by itself and a download that
  // does not end; *ffmpeg is the ffmpeg's pid.
  void startConversionAndEndlessDownload(pid_t* ffmpeg) {
    ASSERT_NO_FATAL_FAILURE(addDownload("Song", "/Song.aac", "Song.aac"));
    ASSERT_NO_FATAL_FAILURE(addDownload("Endless", "/Endless.mp4", "Endless.mp4"));
    ASSERT_TRUE(waitFor(
        [&] {
          const auto found = childrenOf(host_->pid(), "ffmpeg");
          if (!found.empty()) *ffmpeg = found[0];
          return !found.empty();
        },
        20s))
        << "ffmpeg never started";
    ASSERT_TRUE(waitFor([&] { return !temporaryDownloads(machinePath(kFolder)).empty(); }, 20s))
        << "the endless download never started writing";
  }

  std::string aac_;
  std::atomic<bool> serverStopping_{false};
  ferrox::test::HttplibServer server_;
  std::unique_ptr<ferrox::test::Child> host_;
};

TEST_F(HostShutdownTest, SigtermEndsTheHostWithinThreeSecondsWithItsFfmpegAndLeavesNothingHalfWritten) {
  pid_t ffmpeg = -1;
  ASSERT_NO_FATAL_FAILURE(startConversionAndEndlessDownload(&ffmpeg));
  // Still held up: nothing but a signal ends it.
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(hasEnded(ffmpeg));

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  const int status = host_->wait(10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(hasEnded(ffmpeg)) << "ffmpeg outlived the host";

  // The cancelled download's temporary file went with it; nothing was put
  // at its target name, and the conversion left neither its output nor
  // the temporary it was writing.
  EXPECT_EQ(temporaryDownloads(machinePath(kFolder)), std::vector<std::string>{});
  EXPECT_EQ(conversionTemporaries(machinePath(kFolder)), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(machinePath(kFolder + "/Endless.mp4")));
  EXPECT_FALSE(std::filesystem::exists(machinePath(kFolder + "/Song.m4a")));
  const auto lines = host_->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "shutdown: done"), lines.end());
}

TEST_F(HostShutdownTest, SigkillOfTheHostLeavesNoFfmpegRunning) {
  pid_t ffmpeg = -1;
  ASSERT_NO_FATAL_FAILURE(startConversionAndEndlessDownload(&ffmpeg));
  ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
  EXPECT_EQ(host_->wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(waitFor([&] { return hasEnded(ffmpeg); }, 5s)) << "ffmpeg " << ffmpeg << " outlived its host";

  // What ffmpeg was writing never took the converted file's name; the
  // next host removes it.
  const std::string folder = machinePath(kFolder);
  EXPECT_FALSE(std::filesystem::exists(folder + "/Song.m4a"));
  ASSERT_EQ(conversionTemporaries(folder).size(), 1u);
  // What a killed host would leave in the media folder (a copy) and beside
  // the list (a list update), and a file of the user's that only looks so.
  const std::string copy = machinePath("/var/mobile/Media/Downloads/.Song.m4a.0123456789abcdef.tmp");
  const std::string list =
      machinePath("/var/mobile/Library/Application Support/vemi/.Downloads.plist.0123456789abcdef.tmp");
  const std::string users = machinePath("/var/mobile/Media/Downloads/.Song.m4a.tmp");
  std::filesystem::create_directories(machinePath("/var/mobile/Media/Downloads"));
  for (const std::string& path : {copy, list, users}) std::ofstream(path) << "half";
  host_ = ferrox::test::startServingHost(root_);
  ASSERT_TRUE(host_);
  EXPECT_TRUE(waitFor([&] { return conversionTemporaries(folder).empty(); }, 10s))
      << "a killed host's temporary stayed: " << conversionTemporaries(folder).front();
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(copy) && !std::filesystem::exists(list); }, 10s));
  EXPECT_TRUE(std::filesystem::exists(users));
  EXPECT_FALSE(std::filesystem::exists(folder + "/Song.m4a"));
}

}  // namespace
