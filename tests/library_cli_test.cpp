// "pivane import" and "pivane library" against ferrox-host on a private
// bus: the file and duration as the service gets them, the track printed,
// and refused usage.
//
// ferrox-test-lock: media-web-server-port  (the host's import goes through the product's port)
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/import_env.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

using namespace std::chrono_literals;

class LibraryCliTest : public ferrox::test::BusTest {
 protected:
  ferrox::test::ProgramResult pivane(std::vector<std::string> args) {
    args.insert(args.begin(), {ferrox::test::binDir() + "/pivane", "--root", root_});
    return ferrox::test::runProgram(args, {}, 60s);
  }
};

TEST_F(LibraryCliTest, BadUsageIsRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"import"},
      {"import", "/var/mobile/Media/Downloads/x.m4a"},  // no duration
      {"import", "relative.m4a", "--duration", "3"},
      {"import", "/var/mobile/Media/Downloads/x.m4a", "--duration", "soon"},
      {"import", "/var/mobile/Media/Downloads/x.m4a", "--duration", "-1"},
      {"library", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = pivane(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("usage: pivane " + args[0]), std::string::npos) << r.err;
  }
  // No library yet: nothing to print, and nothing created by looking.
  auto r = pivane({"library"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no tracks\n");
  EXPECT_TRUE(ferrox::test::libraryTracks().empty());
}

TEST_F(LibraryCliTest, ImportsAFileUnderTheRootAndListsItsTrack) {
  ferrox::test::Child host({ferrox::test::binDir() + "/ferrox-host", "--root", root_, "--log-stderr"});
  ASSERT_TRUE(host.waitForOutput("-[<SpringBoard: 0x", 20s));
  writeMachineFile("/var/mobile/Media/Downloads/Cli Song.m4a", "cli audio");

  // A path under the device root is sent as the device path; 0.25 s as 250 ms.
  auto r = pivane({"import", machinePath("/var/mobile/Media/Downloads/Cli Song.m4a"), "--duration", "0.25"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("imported /var/mobile/Media/Downloads/Cli Song.m4a as track 1"), std::string::npos) << r.out;
  const auto tracks = ferrox::test::libraryTracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].sourcePath, "/var/mobile/Media/Downloads/Cli Song.m4a");
  EXPECT_EQ(tracks[0].durationMilliseconds, 250.0);
  EXPECT_TRUE(host.waitForOutput("    duration = 250;", 5s));  // an integer in the payload

  auto listed = pivane({"library"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("1. Cli Song\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("artist Unknown Artist, album vemi downloads"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("from http://127.0.0.1:52387/Media/Downloads/Cli%20Song.m4a"), std::string::npos)
      << listed.out;

  // A file the service cannot import: the command goes, no track comes.
  auto missing = pivane({"import", "/var/mobile/Media/Downloads/Gone.m4a", "--duration", "1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no track from it is in the library"), std::string::npos) << missing.err;
  EXPECT_EQ(host.stop(SIGTERM), 0);
}

}  // namespace
