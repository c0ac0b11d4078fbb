// pivane's answers that need no service: "send" with a word that is no
// command, and "--help" after any command and its words.
#include "tests/support/bus_fixture.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

namespace ferrox::test {
namespace {

TEST(PivaneUsageTest, SendRefusesAWordThatIsNoCommandAndNamesTheSix) {
  for (const char* word : {"nosuchcommand", "AirplayState", "import2"}) {
    SCOPED_TRACE(word);
    const auto r = runProgram({binDir() + "/pivane", "send", word}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("unknown command word '") + word +
                         "' (one of addDownload, import, startAirplay, stopAirplay, pauseAirplay, airplayState"),
              std::string::npos)
        << r.err;
  }
  // A full message name still goes to the bus (none here, so it fails).
  const auto r = runProgram({binDir() + "/pivane", "send", "org.brel.ferrox.other"},
                            {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
  EXPECT_EQ(r.status, 1) << r.err;
}

TEST(PivaneUsageTest, HelpAfterAnyCommandPrintsItsHelp) {
  const std::vector<std::vector<std::string>> cases = {
      {"airplay", "play", "--help"}, {"airplay", "play", "Living Room", "-h"}, {"airplay", "state", "--help"},
      {"download", "http://127.0.0.1:9/a", "--help"}, {"downloads", "--watch", "--help"}, {"send", "import", "--help"},
      {"import", "--help"}, {"library", "-h"}, {"listen", "--count", "3", "--help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> argv = {binDir() + "/pivane"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runProgram(argv, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("usage: pivane " + args[0], 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace ferrox::test
