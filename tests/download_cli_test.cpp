// "pivane download" and "pivane downloads" on a private bus: refused usage,
// no service, the printed list, and whole downloads through ferrox-host
// from a local HTTP server.
// ferrox-test-lock: media-web-server-port  (the aac download is imported through the product's port)
#include "downloads/download_list.h"
#include "platform/file_manager.h"
#include "platform/plist_codec.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;
using namespace std::chrono_literals;

constexpr const char* kList = downloads::kDownloadListPath;

class DownloadCliTest : public ferrox::test::BusTest {
 protected:
  ferrox::test::ProgramResult pivane(std::vector<std::string> args, std::chrono::milliseconds timeout = 120s) {
    args.insert(args.begin(), {ferrox::test::binDir() + "/pivane", "--root", root_});
    return ferrox::test::runProgram(args, {}, timeout);
  }
  void writeList(const PlistArray& list) {
    auto xml = platform::writePlistXML(PlistValue(list));
    ASSERT_TRUE(xml);
    writeMachineFile(kList, std::string(xml->begin(), xml->end()));
  }
  std::optional<PlistArray> readList() {
    auto v = platform::parsePlist(readMachineFile(kList));
    if (!v || !v->asArray()) return std::nullopt;
    return *v->asArray();
  }
};

TEST_F(DownloadCliTest, BadUsageIsRefusedBeforeAnythingIsWritten) {
  const std::vector<std::vector<std::string>> cases = {
      {"download"},
      {"download", "ftp://127.0.0.1/Song.aac"},
      {"download", "file:///etc/passwd"},
      {"download", "http://127.0.0.1:1/"},
      {"download", "http://127.0.0.1:1/Song.aac", "--output", "../Song.aac"},
      {"download", "http://127.0.0.1:1/Song.aac", "--duration", "-3"},
      {"download", "http://127.0.0.1:1/Song.aac", "--duration", "long"},
      {"download", "http://127.0.0.1:1/a.aac", "http://127.0.0.1:1/b.aac"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = pivane(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("usage: pivane download"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(platform::fileExists(kList));
}

TEST_F(DownloadCliTest, WithoutTheServiceItFailsAndTakesItsRecordOut) {
  const PlistArray before{PlistValue(PlistDict{{"title", "Other"}, {"outputFilename", "Other.mp3"}})};
  ASSERT_NO_FATAL_FAILURE(writeList(before));
  auto r = pivane({"download", "http://127.0.0.1:1/Song.aac", "--duration", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no ferrox service on the bus"), std::string::npos) << r.err;
  EXPECT_EQ(readList(), before);
}

TEST_F(DownloadCliTest, DownloadsPrintsEveryRecordWithItsState) {
  ASSERT_NO_FATAL_FAILURE(writeList(
      {PlistValue(PlistDict{
           {"title", "Song"}, {"url", "http://h/Song.aac"}, {"outputFilename", "Song.m4a"}, {"inProgress", false}}),
       PlistValue(PlistDict{
           {"title", "Clip"}, {"url", "http://h/Clip.mp4"}, {"outputFilename", "Clip.mp4"}, {"inProgress", true}}),
       PlistValue(PlistDict{{"title", "Bare"}, {"outputFilename", "Bare.m4a"}})}));
  auto r = pivane({"downloads"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "STATE        TITLE  FILE      URL\n"
            "finished     Song   Song.m4a  http://h/Song.aac\n"
            "in progress  Clip   Clip.mp4  http://h/Clip.mp4\n"
            "finished     Bare   Bare.m4a  -\n");

  writeMachineFile(kList, "garbage");
  r = pivane({"downloads"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not a property-list array"), std::string::npos) << r.err;
}

// The whole road through ferrox-host: an aac converted and finished as m4a,
// and a plain file finished under its own name.  Disabled until the
// download queue and the download operation are in the tree; without them
// pivane waits out its stall limit (65 s) and fails.
class DownloadCliServiceTest : public DownloadCliTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DownloadCliTest::SetUp());
    if (IsSkipped()) return;
    // A one-second aac made by ffmpeg itself, served by a real HTTP server.
    const std::string aacFile = root_ + "/source.aac";
    ferrox::test::Child make({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                              "-c:a", "aac", "-y", aacFile});
    ASSERT_EQ(make.wait(30s), 0);
    std::ifstream in(aacFile, std::ios::binary);
    aac_.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(aac_.size(), 1000u);
    server_.Get("/Song.aac",
                [this](const httplib::Request&, httplib::Response& res) { res.set_content(aac_, "audio/aac"); });
    server_.Get("/Notes.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(200000, 'n'), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serverThread_ = std::thread([this] { server_.listen_after_bind(); });

    host_ = ferrox::test::startServingHost(root_);
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->stop(SIGTERM), 0);
    }
    server_.stop();
    if (serverThread_.joinable()) serverThread_.join();
    DownloadCliTest::TearDown();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::string aac_;
  httplib::Server server_;
  int port_ = 0;
  std::thread serverThread_;
  std::unique_ptr<ferrox::test::Child> host_;
};

TEST_F(DownloadCliServiceTest, AacIsConvertedAndFinishedAsM4a) {
  auto r = pivane({"download", url("/Song.aac"), "--duration", "1"});
  ASSERT_EQ(r.status, 0) << r.err << "\nhost:\n" << testing::PrintToString(host_->lines());
  EXPECT_EQ(r.out, "Song: finished as Song.m4a\n");
  EXPECT_TRUE(platform::fileExists("/var/mobile/Media/Downloads/Song.m4a"));
  EXPECT_FALSE(platform::fileExists("/var/mobile/Library/Application Support/vemi/Downloads/Song.aac"));
  auto list = readList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], PlistValue(PlistDict{{"title", "Song"},
                                             {"url", url("/Song.aac")},
                                             {"outputFilename", "Song.m4a"},
                                             {"duration", 1},
                                             {"inProgress", false}}));
}

TEST_F(DownloadCliServiceTest, PlainFileFinishesUnderItsOwnName) {
  auto r = pivane({"download", url("/Notes.txt"), "--title", "My notes"});
  ASSERT_EQ(r.status, 0) << r.err << "\nhost:\n" << testing::PrintToString(host_->lines());
  EXPECT_EQ(r.out, "My notes: finished as Notes.txt\n");
  EXPECT_EQ(readMachineFile("/var/mobile/Library/Application Support/vemi/Downloads/Notes.txt"),
            std::string(200000, 'n'));
  auto list = readList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(*platform::valueForKey((*list)[0].asDict(), "inProgress"), PlistValue(false));
}

TEST_F(DownloadCliServiceTest, ARetryAfterATryThatNeverFinishedEndsWhenTheServiceMarksTheRecord) {
  // An earlier try left its record in progress (the server was down, say);
  // the service marks the first record identical to the new one, which is
  // that one.
  const PlistDict stale{{"title", "Notes"},
                        {"url", url("/Notes.txt")},
                        {"outputFilename", "Notes.txt"},
                        {"duration", int64_t{0}},
                        {"inProgress", true}};
  const PlistDict other{{"title", "Other"}, {"outputFilename", "Other.txt"}, {"inProgress", true}};
  ASSERT_NO_FATAL_FAILURE(writeList({PlistValue(stale), PlistValue(other)}));
  auto r = pivane({"download", url("/Notes.txt")}, 30s);
  ASSERT_EQ(r.status, 0) << r.err << "\nhost:\n" << testing::PrintToString(host_->lines());
  EXPECT_EQ(r.out, "Notes: finished as Notes.txt\n");
  auto list = readList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u) << "no second identical record";
  PlistDict done = stale;
  done.set("inProgress", false);
  EXPECT_EQ((*list)[0], PlistValue(done));
  EXPECT_EQ((*list)[1], PlistValue(other));
}

}  // namespace
