/*
 * Writes a bus configuration into a fresh temporary directory, runs dbus-daemon on it as a child
 * process and takes the bus address from the line the daemon prints. A failing step sets error_
 * and returns early, leaving address_ empty, so a test checks that before it uses the bus. The
 * directory holds the socket as well as the configuration, so the destructor stops the daemon
 * first and removes the directory after.
 */
#include "tests/support/dbus_daemon.h"

#include "tests/support/child.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace ferrox::test {

DbusDaemon::DbusDaemon(Options options) {
  char pattern[] = "/tmp/ferrox-dbus-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error_ = "cannot make a directory for the bus";
    return;
  }
  dir_ = pattern;
  std::ofstream config(dir_ + "/bus.conf");
  config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>"
         << options.type
         << "</type>\n"
            "  <listen>unix:path="
         << dir_ << "/socket</listen>\n"
         << "  <auth>EXTERNAL</auth>\n";
  for (const auto& dir : options.serviceDirs) config << "  <servicedir>" << dir << "</servicedir>\n";
  for (const auto& [name, value] : options.limits)
    config << "  <limit name=\"" << name << "\">" << value << "</limit>\n";
  config << "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
  config.close();
  std::vector<std::string> argv = {"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                                   "--print-address=1"};
  // setpriv sets the signal on itself and then executes dbus-daemon in the same process, so the
  // pid in daemon_ is still the bus.
  if (options.diesWithTest) argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
  daemon_ = std::make_unique<Child>(std::move(argv), options.env);
  if (!daemon_->running()) {
    error_ = "cannot start dbus-daemon";
    return;
  }
  if (!daemon_->waitForOutput("unix:path=" + dir_, std::chrono::seconds(10))) {
    error_ = "dbus-daemon printed no address";
    for (const auto& line : daemon_->lines()) error_ += "\n" + line;
    return;
  }
  // The lines also hold the daemon's log, so only one that begins with this bus's path is taken,
  // and it is kept whole with whatever follows the path.
  for (const auto& line : daemon_->lines())
    if (line.rfind("unix:path=" + dir_, 0) == 0) address_ = line;
}

DbusDaemon::~DbusDaemon() {
  if (daemon_) daemon_->stop(SIGTERM);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> DbusDaemon::output() const { return daemon_ ? daemon_->lines() : std::vector<std::string>{}; }

}  // namespace ferrox::test
