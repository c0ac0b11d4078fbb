// The configuration file both programs read before their command lines,
// and where the host leaves a private bus's address: options from the
// file, the command line winning, faults named by file and line; the
// address under $XDG_RUNTIME_DIR/ferrox/ when that is set.
#include "platform/core/config_file.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ferrox::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ConfigFileTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    config_ = root_ + "-config";
    fs::create_directories(config_ + "/ferrox");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(config_, ec);
    DeviceTest::TearDown();
  }
  void writeConfig(const std::string& text) { std::ofstream(config_ + "/ferrox/ferrox.conf") << text; }
  std::string configFile() const { return config_ + "/ferrox/ferrox.conf"; }
  std::vector<std::string> env() const { return {"XDG_CONFIG_HOME=" + config_}; }

  std::string config_;
};

TEST_F(ConfigFileTest, ReadsKeysAndValuesAndNamesTheLineOfAFault) {
  writeConfig("# ferrox\n\n  root =  ~/device  \nmax-transfers=4\nlog-stderr = yes\n");
  ::setenv("HOME", "/home/someone", 1);
  std::vector<platform::ConfigEntry> entries;
  std::string error;
  ASSERT_TRUE(platform::readConfigFile(configFile(), &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "root");
  EXPECT_EQ(entries[0].value, "/home/someone/device");
  EXPECT_EQ(entries[0].line, 3);
  EXPECT_EQ(entries[1].key, "max-transfers");
  EXPECT_EQ(entries[1].value, "4");
  EXPECT_EQ(entries[2].value, "yes");

  EXPECT_TRUE(platform::readConfigFile(config_ + "/ferrox/none.conf", &entries, &error)) << "a missing file is none";
  EXPECT_TRUE(entries.empty());

  const std::vector<std::pair<std::string, std::string>> faults = {
      {"root = /a\nmax-transfer = 3\n", ":2: unknown key \"max-transfer\""},
      {"just words\n", ":1: expected \"key = value\""},
      {"\n\nroot =\n", ":3: root has no value"},
  };
  for (const auto& [text, fault] : faults) {
    SCOPED_TRACE(text);
    writeConfig(text);
    EXPECT_FALSE(platform::readConfigFile(configFile(), &entries, &error));
    EXPECT_EQ(error.rfind(configFile() + fault, 0), 0u) << error;
  }
}

TEST_F(ConfigFileTest, TheHostTakesItsOptionsFromTheFileAndTheCommandLineWins) {
  // A fault stops the host before anything else, naming file and line;
  // help and the version still answer.
  writeConfig("max-transfers = 0\n");
  auto r = runProgram({binDir() + "/ferrox-host"}, env());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ferrox-host: " + configFile() + ":1: max-transfers wants a count from 1 to 100000, not '0'\n");
  EXPECT_EQ(runProgram({binDir() + "/ferrox-host", "--version"}, env()).status, 0);

  // The root and the mirror to standard error from the file.
  const std::string fromFile = root_ + "/from-file";
  writeConfig("root = " + fromFile + "\nlog-stderr = true\nmax-transfers = 3\n");
  std::string error;
  ASSERT_FALSE(privateBusAddress(&error).empty()) << error;
  {
    Child host({binDir() + "/ferrox-host"}, env());
    ASSERT_TRUE(host.waitForOutput("-[<SpringBoard: 0x", 20s));
    EXPECT_EQ(host.lines().at(0), "ferrox " FERROX_VERSION " starting (device root " + fromFile + ")");
    EXPECT_EQ(host.stop(SIGTERM), 0);
  }
  // --root on the command line wins over the file's.
  const std::string fromLine = root_ + "/from-line";
  Child host({binDir() + "/ferrox-host", "--root", fromLine}, env());
  ASSERT_TRUE(host.waitForOutput("-[<SpringBoard: 0x", 20s));
  EXPECT_EQ(host.lines().at(0), "ferrox " FERROX_VERSION " starting (device root " + fromLine + ")");
  EXPECT_EQ(host.stop(SIGTERM), 0);
}

TEST_F(ConfigFileTest, PivaneTakesRootAndTimeoutFromTheFile) {
  // The root shows in the refusal of a file outside it.
  writeConfig("root = " + root_ + "\ntimeout = 2.5\n");
  auto r = runProgram({binDir() + "/pivane", "import", "/etc/hostname", "--duration", "1"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("pivane: /etc/hostname is outside the device root " + root_ + ":", 0), 0u) << r.err;
  const std::string other = root_ + "/other";
  r = runProgram({binDir() + "/pivane", "--root", other, "import", "/etc/hostname", "--duration", "1"}, env());
  EXPECT_EQ(r.err.rfind("pivane: /etc/hostname is outside the device root " + other + ":", 0), 0u) << r.err;

  // A fault is a usage error once a command is to run; help still answers.
  writeConfig("timeout = soon\n");
  r = runProgram({binDir() + "/pivane", "library"}, env());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "pivane: " + configFile() + ":1: timeout wants a number of seconds (up to 86400), not 'soon'\n");
  EXPECT_EQ(runProgram({binDir() + "/pivane", "--help"}, env()).status, 0);
  EXPECT_EQ(runProgram({binDir() + "/pivane", "library", "--help"}, env()).status, 0);
}

TEST_F(ConfigFileTest, APrivateBusAddressGoesToTheRuntimeDirectoryWhereItIsSet) {
  // No session bus: the host starts its own and leaves the address for
  // pivane under $XDG_RUNTIME_DIR/ferrox/, not under the device root.
  const std::string runtime = config_ + "/runtime";
  fs::create_directories(runtime);
  const std::vector<std::string> noBus = {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + runtime,
                                          "XDG_CONFIG_HOME=" + config_};
  Child host({binDir() + "/ferrox-host", "--root", root_}, noBus);
  ASSERT_TRUE(host.waitForOutput("-[<SpringBoard: 0x", 20s));
  const std::string file = runtime + "/ferrox/bus-address";
  ASSERT_TRUE(host.waitForOutput("(pivane finds it by itself, through " + file + ")", 5s));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::status(runtime + "/ferrox").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(root_ + "/var/run/ferrox/bus-address"));

  // pivane with another root still finds the bus.
  auto r = runProgram({binDir() + "/pivane", "--root", root_ + "/elsewhere", "send", "airplayState"}, noBus);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "playbackState = 0\n");

  EXPECT_EQ(host.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(file)) << "the address goes with the bus";
}

}  // namespace
}  // namespace ferrox::test
