// "pivane download" and "pivane downloads" on a private bus: refused usage,
// no service, and the printed list.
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
  writeList(before);
  auto r = pivane({"download", "http://127.0.0.1:1/Song.aac", "--duration", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no ferrox service on the bus"), std::string::npos) << r.err;
  EXPECT_EQ(readList(), before);
}

TEST_F(DownloadCliTest, DownloadsPrintsEveryRecordWithItsState) {
  writeList({PlistValue(PlistDict{{"title", "Song"}, {"url", "http://h/Song.aac"}, {"outputFilename", "Song.m4a"},
                                  {"inProgress", false}}),
             PlistValue(PlistDict{{"title", "Clip"}, {"url", "http://h/Clip.mp4"}, {"outputFilename", "Clip.mp4"},
                                  {"inProgress", true}}),
             PlistValue(PlistDict{{"title", "Bare"}, {"outputFilename", "Bare.m4a"}})});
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

}  // namespace
