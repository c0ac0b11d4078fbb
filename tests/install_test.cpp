// The installed service: "cmake --install" into a prefix of the test's
// own, the bus starting the installed host on the first call, pivane from
// the prefix, the systemd unit and the shell completion.
// ferrox-test-lock: install  (installs from the one build tree)
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/dbus_daemon.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace ferrox::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool isExecutable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// The processes running program (by /proc/PID/exe).
std::vector<pid_t> processesOf(const fs::path& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    if (fs::read_symlink(entry.path() / "exe", linkError) == program) out.push_back(std::stoi(name));
  }
  return out;
}

class InstallTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    prefix_ = fs::path(root_) / "prefix";
    const fs::path build = fs::path(binDir()).parent_path();
    const auto r = runProgram({"cmake", "--install", build.string(), "--prefix", prefix_.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  void TearDown() override {
    // The hosts the bus started are not the test's children: end them by
    // their program's path, which only this test's prefix has.
    for (pid_t pid : processesOf(host())) ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!processesOf(host()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    for (pid_t pid : processesOf(host())) ::kill(pid, SIGKILL);
    bus_.reset();
    DeviceTest::TearDown();
  }

  fs::path host() const { return prefix_ / "bin" / "ferrox-host"; }

  // A session bus that activates the services installed under the prefix.
  // The hosts it starts keep their device root under the test's own.
  void startBus() {
    DbusDaemon::Options options;
    options.serviceDirs = {(prefix_ / "share" / "dbus-1" / "services").string()};
    options.env = {"XDG_DATA_HOME=" + root_ + "/data", "DBUS_SESSION_BUS_ADDRESS="};
    bus_ = std::make_unique<DbusDaemon>(options);
    ASSERT_FALSE(bus_->address().empty()) << bus_->error();
  }

  ProgramResult onBus(std::vector<std::string> argv) {
    return runProgram(std::move(argv), {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()});
  }

  // The process that owns the name on the bus, or 0.
  pid_t ownerOf(const std::string& name) {
    const auto r = onBus({"busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", name});
    if (r.status != 0 || r.out.rfind("u ", 0) != 0) return 0;
    return std::stoi(r.out.substr(2));
  }

  // Stops the host the bus started and waits until the name is free.
  void stopActivatedHost(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ownerOf("org.brel.ferrox") != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(ownerOf("org.brel.ferrox"), 0);
  }

  fs::path prefix_;
  std::unique_ptr<DbusDaemon> bus_;
};

TEST_F(InstallTest, InstallsProgramsLibrariesAndServiceFilesUnderThePrefix) {
  for (const char* program : {"bin/ferrox-host", "bin/pivane"}) EXPECT_TRUE(isExecutable(prefix_ / program)) << program;
  for (const char* library :
       {"lib/ferrox/libferrox.so", "lib/ferrox/libferrox-platform.so", "lib/ferrox/libferrox-hostapi.so"})
    EXPECT_TRUE(fs::is_regular_file(prefix_ / library)) << library;
  for (const char* file :
       {"share/bash-completion/completions/pivane", "share/man/man1/ferrox-host.1.gz", "share/man/man1/pivane.1.gz",
        "share/doc/ferrox/copyright", "share/dbus-1/interfaces/org.brel.MessageCenter.xml",
        "share/dbus-1/interfaces/org.brel.ferrox.Downloads.xml"})
    EXPECT_TRUE(fs::is_regular_file(prefix_ / file)) << file;
  // Every interface description of the tree is installed, under its own name.
  for (const auto& entry : fs::directory_iterator(fs::path(FERROX_SOURCE_DIR) / "dist/interfaces"))
    EXPECT_EQ(readText(prefix_ / "share/dbus-1/interfaces" / entry.path().filename()), readText(entry.path()))
        << entry.path();
  EXPECT_EQ(readText(prefix_ / "share/doc/ferrox/copyright"), readText(fs::path(FERROX_SOURCE_DIR) / "LICENSE"));

  EXPECT_EQ(readText(prefix_ / "share/dbus-1/services/org.brel.ferrox.service"),
            "[D-BUS Service]\nName=org.brel.ferrox\nExec=" + host().string() + "\nSystemdService=ferrox.service\n");

  const fs::path unit = prefix_ / FERROX_SYSTEMD_USER_UNIT_DIR / "ferrox.service";
  const std::string text = readText(unit);
  for (const std::string line : {"Type=dbus\n", "BusName=org.brel.ferrox\n", "Restart=on-failure\n",
                                 "RestartPreventExitStatus=1 2\n", "Documentation=man:ferrox-host(1)\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  EXPECT_NE(text.find("\nExecStart=" + host().string() + "\n"), std::string::npos) << text;

  if (!isExecutable("/usr/bin/systemd-analyze")) {
    std::printf("systemd-analyze is not installed: the unit is not verified\n");
    return;
  }
  // A user manager's view of the unit, offline. Warnings about the unit
  // count as faults; the ones about other units the machine's user manager
  // would load beside it (sockets.target pulls in every socket installed)
  // are the machine's, not ours.
  fs::create_directories(fs::path(root_) / "runtime");
  // Documentation= is checked with man, which finds the page installed
  // under the prefix.
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + root_ + "/runtime", "HOME=" + root_,
                                        "MANPATH=" + (prefix_ / "share/man").string()};
  const auto verify = runProgram({"systemd-analyze", "--user", "verify", unit.string()}, env);
  std::string ours, others;
  std::istringstream lines(verify.err);
  for (std::string line; std::getline(lines, line);)
    (line.find("ferrox.service") != std::string::npos ? ours : others) += line + "\n";
  if (!others.empty()) std::printf("systemd-analyze about the machine's other units:\n%s", others.c_str());
  EXPECT_EQ(ours, "") << (ours.find("dbus.socket") != std::string::npos
                              ? "the user bus's units are missing (Debian's dbus-user-session has them; "
                                "scripts/setup.sh installs it)"
                              : "");
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // The hardening, as the offline assessment rates it (0 safest, 10 none).
  const auto security =
      runProgram({"systemd-analyze", "security", "--offline=true", "--user", "--no-pager", unit.string()}, env);
  const std::string marker = "Overall exposure level for ferrox.service: ";
  const size_t at = security.out.find(marker);
  ASSERT_NE(at, std::string::npos) << security.out << security.err;
  const double exposure = std::strtod(security.out.c_str() + at + marker.size(), nullptr);
  EXPECT_GT(exposure, 0.0);
  EXPECT_LE(exposure, 6.0) << security.out;
}

TEST_F(InstallTest, TheBusStartsTheInstalledHostOnTheFirstCallAndPivaneReachesIt) {
  startBus();
  const auto call = onBus({"busctl", "--user", "call", "org.brel.ferrox", "/org/brel/ferrox", "org.brel.MessageCenter",
                           "SendMessage", "s", "org.brel.ferrox.airplayState"});
  ASSERT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, "a{sv} 1 \"playbackState\" x 0\n");

  // The installed host, with the libraries beside it, not the build's.
  const pid_t pid = ownerOf("org.brel.ferrox");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), host());
  const std::string maps = readText("/proc/" + std::to_string(pid) + "/maps");
  for (const char* library :
       {"lib/ferrox/libferrox.so", "lib/ferrox/libferrox-platform.so", "lib/ferrox/libferrox-hostapi.so"})
    EXPECT_NE(maps.find((prefix_ / library).string()), std::string::npos) << library;
  EXPECT_EQ(maps.find(libDir() + "/"), std::string::npos) << "nothing from the build tree";

  // Each installed interface description is one interface, named as its
  // file, and an interface the service serves on its object is described as
  // it introspects (white space aside).
  auto squeezed = [](const std::string& text) {
    return std::regex_replace(std::regex_replace(text, std::regex(">\\s+<"), "><"), std::regex("\\s+"), " ");
  };
  const auto live = onBus({"busctl", "--user", "introspect", "--xml-interface", "org.brel.ferrox", "/org/brel/ferrox"});
  ASSERT_EQ(live.status, 0) << live.err;
  int described = 0;
  for (const auto& entry : fs::directory_iterator(prefix_ / "share/dbus-1/interfaces")) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = readText(entry.path());
    const auto wellFormed = runProgram(
        {"python3", "-c", "import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])", entry.path().string()});
    EXPECT_EQ(wellFormed.status, 0) << wellFormed.err;
    static const std::regex interfaceElement(R"re(<interface name="([^"]+)">[\s\S]*?</interface>)re");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, interfaceElement));
    EXPECT_EQ(match[1].str() + ".xml", entry.path().filename().string());
    EXPECT_EQ(text.find("<interface ", match.position(0) + 1), std::string::npos) << "one interface per file";
    const std::string element = match[0].str();
    std::smatch served;
    const std::regex servedElement("<interface name=\"" + std::regex_replace(match[1].str(), std::regex("\\."), "\\.") +
                                   "\">[\\s\\S]*?</interface>");
    if (std::regex_search(live.out, served, servedElement)) {
      EXPECT_EQ(squeezed(element), squeezed(served[0].str()));
      ++described;
    }
  }
  EXPECT_GE(described, 2) << "org.brel.MessageCenter and org.brel.ferrox.Downloads are served\n" << live.out;

  const std::string pivane = (prefix_ / "bin" / "pivane").string();
  auto state = onBus({pivane, "airplay", "state"});
  EXPECT_EQ(state.status, 0) << state.err;
  EXPECT_EQ(state.out, "none\n");

  // With no host running, pivane's command starts one.
  stopActivatedHost(pid);
  state = onBus({pivane, "airplay", "state"});
  EXPECT_EQ(state.status, 0) << state.err;
  EXPECT_EQ(state.out, "none\n");
  const pid_t second = ownerOf("org.brel.ferrox");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, pid);
}

TEST_F(InstallTest, ABusWithoutTheServiceOrWithABrokenOneSaysSo) {
  // Nothing to activate.
  DbusDaemon plain;
  ASSERT_FALSE(plain.address().empty()) << plain.error();
  const std::string pivane = (prefix_ / "bin" / "pivane").string();
  auto r = runProgram({pivane, "airplay", "state"}, {"DBUS_SESSION_BUS_ADDRESS=" + plain.address()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pivane: no ferrox service on the bus\n");

  // An activation file whose program is gone.
  fs::remove(host());
  startBus();
  r = onBus({pivane, "airplay", "state"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("pivane: no ferrox service on the bus, and the bus could not start one: "
                        "org.freedesktop.DBus.Error.Spawn.",
                        0),
            0u)
      << r.err;
}

TEST_F(InstallTest, ShellCompletionOffersCommandsSubcommandsAndOptions) {
  const std::string script = (prefix_ / "share/bash-completion/completions/pivane").string();
  const std::string pivane = (prefix_ / "bin" / "pivane").string();
  struct Case {
    std::vector<std::string> words;  // the line so far; the last word is being completed
    std::string offered;             // COMPREPLY, one per line
  };
  const std::vector<Case> cases = {
      {{"pivane", "air"}, "airplay\n"},
      {{"pivane", "dow"}, "download\ndownloads\n"},
      {{"pivane", "--root", "/tmp", "li"}, "library\nlisten\n"},
      {{"pivane", "--t"}, "--timeout\n"},
      {{"pivane", "airplay", ""}, "play\npause\nresume\nseek\nstop\nstate\ndevices\n"},
      {{"pivane", "airplay", "play", "127.0.0.1:7000", "http://h/v.mp4", "--"}, "--start\n"},
      {{"pivane", "airplay", "st"}, "stop\nstate\n"},
      {{"pivane", "airplay", "state", "--"}, "--watch\n"},
      {{"pivane", "download", "http://h/a", "--t"}, "--title\n"},
      {{"pivane", "download", "http://h/a", "--r"}, "--retries\n"},
      {{"pivane", "downloads", "--"}, "--json\n--watch\n"},
      {{"pivane", "downloads", "re"}, "resume\nretry\nremove\n"},
      {{"pivane", "send", ""}, "addDownload\nimport\nstartAirplay\nstopAirplay\npauseAirplay\nairplayState\n"},
      {{"pivane", "send", "st"}, "startAirplay\nstopAirplay\n"},
      {{"pivane", "send", "import", "--"}, "--empty-payload\n"},
      {{"pivane", "airplay", "play", "--h"}, "--help\n"},
      {{"pivane", "--v"}, "--version\n"},
      {{"pivane", "help", "sen"}, "send\n"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.words) words += " '" + w + "'";
    SCOPED_TRACE(words);
    const std::string program = "source '" + script + "' && COMP_WORDS=(" + words +
                                ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _pivane '" + pivane +
                                "' && printf '%s\\n' \"${COMPREPLY[@]}\"";
    const auto r = runProgram({"bash", "-c", program});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.offered);
  }
}

TEST_F(InstallTest, ShellCompletionOffersEveryOptionOfEveryCommand) {
  // The options each command's usage line names, against what completion
  // offers after "pivane COMMAND --" (airplay's and send's depend on the
  // word after them, and the cases above hold them).
  const std::string script = (prefix_ / "share/bash-completion/completions/pivane").string();
  const std::string pivane = (prefix_ / "bin" / "pivane").string();
  const auto help = runProgram({pivane, "--help"});
  ASSERT_EQ(help.status, 0);
  std::istringstream lines(help.out.substr(help.out.find("Commands:\n")));
  std::string line;
  std::getline(lines, line);
  int commands = 0;
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    const std::string command = line.substr(2, line.find(' ', 2) - 2);
    if (command == "airplay" || command == "send") continue;
    ++commands;
    SCOPED_TRACE(command);
    const auto usage = runProgram({pivane, "help", command});
    const std::string usageLine = usage.out.substr(0, usage.out.find('\n'));
    std::set<std::string> named;
    static const std::regex option("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(usageLine.begin(), usageLine.end(), option); it != std::sregex_iterator(); ++it)
      named.insert(it->str());
    const auto offered =
        runProgram({"bash", "-c",
                    "source '" + script + "' && COMP_WORDS=(pivane " + command + " --) && COMP_CWORD=2 && _pivane '" +
                        pivane + "' && printf '%s\\n' \"${COMPREPLY[@]}\""});
    std::set<std::string> completed;
    std::istringstream words(offered.out);
    for (std::string w; std::getline(words, w);)
      if (!w.empty()) completed.insert(w);
    EXPECT_EQ(completed, named) << usageLine;
  }
  EXPECT_GE(commands, 5);
}

}  // namespace
}  // namespace ferrox::test
