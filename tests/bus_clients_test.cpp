// ferrox-host reached over the bus from separate processes: pivane, busctl
// and gdbus; bad input of every kind leaves it serving.
// The import rows start the host's media web server on its fixed port:
// ferrox-test-lock: media-web-server-port
#include "platform/bus/bus_connection.h"
#include "platform/bus/message_center.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using ferrox::test::ProgramResult;
using ferrox::test::runProgram;
using platform::MessageCenter;
using platform::PlistDict;

// Tries each colon-separated PATH entry in turn. With "/bin:/usr/bin" (13 characters) the slices
// are 0-4 and 5-13, then start becomes 14 and the loop ends. An unset PATH still gives one pass,
// which probes "/" plus the program name.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

class HostOnBusTest : public ferrox::test::ServingHostTest {
 protected:
  // Any reply counts, even an empty dictionary, since only its presence is tested. The error text
  // is dropped, so a failure shows up as plain false.
  bool answers(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string error;
    return MessageCenter::centerNamed("org.brel.ferrox")
        ->sendMessageAndReceiveReply("org.brel.ferrox.airplayState", nullptr, timeout, &error)
        .has_value();
  }

  // The process is checked first, so a dead host is named as such before a message is tried;
  // wait(0) gives -1 while it still runs. ASSERT leaves only this function, which is why callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void expectServing() {
    ASSERT_EQ(host_->wait(std::chrono::milliseconds(0)), -1) << "ferrox-host ended";
    EXPECT_TRUE(answers());
  }
};

TEST_F(HostOnBusTest, ReachedWithPivaneBusctlAndGdbus) {
  auto r = pivane({"send", "airplayState"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the answer to the command is checked here, not how the download itself turns out.
  r = pivane({"send", "addDownload", "--title", "T", "--url", "http://127.0.0.1:9/T.mp3", "--outputFilename", "T.mp3",
              "--duration", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // a command without a reply

  // busctl and gdbus are optional: where one is not installed its block is skipped and the test
  // can still pass on pivane alone.
  if (onPath("busctl")) {
    r = runProgram({"busctl", "--user", "call", "org.brel.ferrox", "/org/brel/ferrox", "org.brel.MessageCenter",
                    "SendMessage", "s", "org.brel.ferrox.airplayState"});
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind at position 0 is a prefix test: the reply must be a dictionary, whatever entries the
    // state holds.
    EXPECT_EQ(r.out.rfind("a{sv} ", 0), 0u) << r.out;
    // busctl takes the entry count first, then key, variant type and value for each entry. The "4"
    // has to change with the number of entries below; "x" sends the duration as a 64-bit integer.
    r = runProgram({"busctl",
                    "--user",
                    "call",
                    "org.brel.ferrox",
                    "/org/brel/ferrox",
                    "org.brel.MessageCenter",
                    "SendMessage",
                    "sa{sv}",
                    "org.brel.ferrox.addDownload",
                    "4",
                    "title",
                    "s",
                    "B",
                    "url",
                    "s",
                    "http://127.0.0.1:9/B.mp3",
                    "outputFilename",
                    "s",
                    "B.mp3",
                    "duration",
                    "x",
                    "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a{sv} 0\n");
    r = runProgram({"busctl", "--user", "introspect", "org.brel.ferrox", "/org/brel/ferrox"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(".SendMessage"), std::string::npos) << r.out;
    // The download signals are listed with their arguments.
    for (const char* signal : {".Progress", ".Finished", ".Failed"})
      EXPECT_NE(r.out.find(signal), std::string::npos) << signal << "\n" << r.out;
    EXPECT_NE(r.out.find("org.brel.ferrox.Downloads"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ssd"), std::string::npos) << r.out;
  }
  if (onPath("gdbus")) {
    r = runProgram({"gdbus", "call", "--session", "--dest", "org.brel.ferrox", "--object-path", "/org/brel/ferrox",
                    "--method", "org.brel.MessageCenter.SendMessage", "org.brel.ferrox.airplayState"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("(", 0), 0u) << r.out;
    // The payload is GVariant text, where angle brackets wrap a value in a variant. A bare 3 is a
    // 32-bit integer, so this covers another width than the busctl call above.
    r = runProgram({"gdbus", "call", "--session", "--dest", "org.brel.ferrox", "--object-path", "/org/brel/ferrox",
                    "--method", "org.brel.MessageCenter.SendMessage", "org.brel.ferrox.addDownload",
                    "{'title': <'G'>, 'url': <'http://127.0.0.1:9/G.mp3'>, 'outputFilename': <'G.mp3'>, "
                    "'duration': <3>}"});
    EXPECT_EQ(r.status, 0) << r.err;
    // gdbus prints the reply as a tuple and spells out the type of an empty dictionary, which has
    // no entries to infer it from.
    EXPECT_EQ(r.out, "(@a{sv} {},)\n");
  }
  ASSERT_NO_FATAL_FAILURE(expectServing());
}

TEST_F(HostOnBusTest, BadInputIsAnsweredAndTheServiceKeepsServing) {
  // Every payload row is answered (empty, or the state for airplayState).
  const std::vector<std::vector<std::string>> rows = {
      {"send", "addDownload"},
      {"send", "addDownload", "--empty-payload"},
      {"send", "addDownload", "--title", "only a title"},
      {"send", "addDownload", "--title:i", "5", "--url:b", "true", "--outputFilename:r", "1.5", "--duration", "abc"},
      {"send", "addDownload", "--title", "huge", "--url", "http://127.0.0.1:9/h", "--outputFilename", "h.mp3",
       "--duration", "1e308"},
      {"send", "addDownload", "--title", "negative", "--url", "http://127.0.0.1:9/n", "--outputFilename", "n.mp3",
       "--duration", "-9223372036854775808"},
      {"send", "addDownload", "--title", "long", "--url", "http://127.0.0.1:9/l", "--outputFilename", "l.mp3",
       "--duration:s", "99999999999999999999999"},
      {"send", "addDownload", "--title", "escape", "--url", "http://127.0.0.1:9/e", "--outputFilename",
       "../../../e.mp3", "--duration:i", "18446744073709551615"},
      {"send", "import"},
      {"send", "import", "--filePath:i", "3", "--duration:b", "true"},
      {"send", "startAirplay"},
      {"send", "startAirplay", "--deviceIP:i", "7", "--videoURL:r", "2"},
      {"send", "stopAirplay", "--junk", "1"},
      {"send", "pauseAirplay"},
      {"send", "airplayState", "--x", "y"},
      {"send", "org.brel.ferrox.noSuchCommand", "--a", "b"},
      {"send", "org.brel.ferrox."},
      {"send", "org.brel.ferrox.ADDDOWNLOAD", "--title", "case"},
  };
  for (const auto& args : rows) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = pivane(args);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_NO_FATAL_FAILURE(expectServing());
  }
  // A signature the center does not take is a named error.
  if (onPath("busctl")) {
    auto r = runProgram({"busctl", "--user", "call", "org.brel.ferrox", "/org/brel/ferrox", "org.brel.MessageCenter",
                         "SendMessage", "si", "org.brel.ferrox.addDownload", "1"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("SendMessage takes (s) or (sa{sv})"), std::string::npos) << r.err;
    ASSERT_NO_FATAL_FAILURE(expectServing());
  }
}

TEST_F(HostOnBusTest, AThousandMalformedMessagesLeaveItServing) {
  // Each function fills in only the message body: a lone integer, a struct inside a variant, no
  // arguments at all, a dictionary with integer keys inside a variant, and string values where
  // variants belong.
  const std::vector<std::function<int(sd_bus_message*)>> kinds = {
      [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 7u); },
      [](sd_bus_message* m) {
        return sd_bus_message_append(m, "sa{sv}", "org.brel.ferrox.addDownload", 1, "title", "(ss)", "a", "b");
      },
      [](sd_bus_message*) { return 0; },
      [](sd_bus_message* m) {
        return sd_bus_message_append(m, "sa{sv}", "org.brel.ferrox.import", 1, "filePath", "a{iv}", 1, 1, "s", "x");
      },
      [](sd_bus_message* m) { return sd_bus_message_append(m, "sa{ss}", "org.brel.ferrox.startAirplay", 0); },
  };
  int refused = 0;
  // With five kinds, i % 5 sends each one 200 times. Only InvalidArgs is counted, so a timeout or
  // any other error name leaves the total below 1000.
  for (int i = 0; i < 1000; ++i)
    refused += ferrox::test::callRaw("org.brel.ferrox", kinds[i % kinds.size()]).errorName ==
               "org.freedesktop.DBus.Error.InvalidArgs";
  EXPECT_EQ(refused, 1000);
  ASSERT_NO_FATAL_FAILURE(expectServing());
}

TEST_F(HostOnBusTest, PivaneFindsAPrivateBusThroughTheDeviceRoot) {
  // Without a bus address in the environment pivane reads the one a host
  // that started a private bus left under the device root.
  const std::vector<std::string> noBus = {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="};
  // This first run is the control: it fails while no address file exists, so the later success can
  // only come from the file.
  auto r = pivane({"send", "airplayState"}, noBus);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no ferrox service on the bus"), std::string::npos) << r.err;

  std::filesystem::create_directories(root_ + "/var/run/ferrox");
  // The stream is a temporary, so the address is flushed and closed at the end of this statement,
  // before pivane reads it. The directory has to be made first, as ofstream creates none.
  std::ofstream(root_ + "/var/run/ferrox/bus-address") << ferrox::test::privateBusAddress() << "\n";
  r = pivane({"send", "airplayState"}, noBus);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(HostOnBusTest, AStoppedServiceIsReportedByPivane) {
  EXPECT_EQ(host_->stop(SIGTERM), 0);
  // From here on host_ is null, so expectServing() must not be called in this test.
  host_.reset();
  auto r = pivane({"send", "airplayState"});
  EXPECT_EQ(r.status, 1);
  // The whole error output is compared, so an extra line from pivane would fail this too.
  EXPECT_EQ(r.err, "pivane: no ferrox service on the bus\n");
}

// pivane listen prints what the service would send it.
class ListenTest : public ferrox::test::BusTest {};

TEST_F(ListenTest, PrintsEveryProgressMessageUntilTheCount) {
  ferrox::test::Child listener(
      {ferrox::test::binDir() + "/pivane", "--root", root_, "listen", "--count", "3", "--timeout", "20"});
  // Sending waits for this line, since a message sent before the listener is ready could be
  // missed.
  ASSERT_TRUE(listener.waitForOutput("listening on org.brel.dllistener", std::chrono::seconds(10)));

  MessageCenter* app = MessageCenter::centerNamed("org.brel.dllistener");
  // Three messages match --count 3, which is what ends the listener. The fractions are exact in
  // binary, so they print without rounding digits.
  for (float fraction : {0.25f, 0.5f, 1.0f})
    app->sendMessageName("org.brel.dllistener.currentProgress",
                         {{"file", "Song.aac"}, {"completionPercent", platform::PlistValue::float32(fraction)}});
  int status = -1;
  // Polling with a zero wait keeps this process's own loop running meanwhile; -1 means the
  // listener has not ended yet.
  ASSERT_TRUE(ferrox::test::runUntil([&] { return (status = listener.wait(std::chrono::milliseconds(0))) != -1; },
                                     std::chrono::seconds(20)));
  EXPECT_EQ(status, 0);
  // Output can still be on its way after the exit, so the last line is awaited before the lines
  // are collected.
  ASSERT_TRUE(listener.waitForOutput("Song.aac 1", std::chrono::seconds(5)));
  std::vector<std::string> progress;
  for (const auto& line : listener.lines())
    if (line.rfind("Song.aac", 0) == 0) progress.push_back(line);
  // Comparing the whole list checks order as well, and catches a repeated or missing message.
  EXPECT_EQ(progress, (std::vector<std::string>{"Song.aac 0.25", "Song.aac 0.5", "Song.aac 1"}));
}

TEST_F(ListenTest, RefusesWhenTheNameIsTaken) {
  std::string error;
  platform::BusPtr other = platform::openSessionBus(&error);
  ASSERT_TRUE(other) << error;
  // The name is held only as long as this connection lives, so other must outlast the pivane run.
  // Flags of 0 do not let another owner replace it.
  ASSERT_GE(sd_bus_request_name(other.get(), "org.brel.dllistener", 0), 0);
  // The timeout bounds the run should pivane start listening after all.
  auto r = runProgram({ferrox::test::binDir() + "/pivane", "--root", root_, "listen", "--timeout", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot own org.brel.dllistener"), std::string::npos) << r.err;
}

}  // namespace
