// "pivane download" and "pivane downloads" on a private bus: refused usage,
// no service, the printed list, and whole downloads through ferrox-host
// from a local HTTP server.
// ferrox-test-lock: media-web-server-port  (the aac download is imported through the product's port)
#include "downloads/download_files.h"
#include "downloads/download_list.h"
#include "downloads/download_signals.h"
#include "platform/bus/bus_connection.h"
#include "platform/bus/bus_signals.h"
#include "platform/files/file_manager.h"
#include "platform/plist/plist_codec.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;
using namespace std::chrono_literals;

// Both are paths as the product names them. The machine-file helpers take them unchanged, while a
// directory listing through std::filesystem has to go through machinePath first.
constexpr const char* kList = downloads::kDownloadListPath;
constexpr const char* kFolder = downloads::kDownloadDirectory;

// Byte i is (i * 131 + i / 7) mod 256, so byte 1 is 131 and byte 7 is (917 + 1) mod 256 = 150. The
// i / 7 term keeps the data from repeating every 256 bytes; it repeats after 896. A piece written
// at a slightly wrong offset therefore fails the comparison. A shorter pattern is a prefix of a
// longer one, so between two of them only the length differs.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Every download signal the service sends while alive, in order, as
// "Member|title|file|third argument".
class SignalRecorder {
 public:
  // Returns only after the subscription has left Pending, so a download started after construction
  // cannot signal before the match is settled. The callback holds this, so the recorder has to
  // stay at one address while it is subscribed.
  SignalRecorder() {
    platform::BusSignalMatch match;
    match.sender = "org.brel.ferrox";
    match.path = "/org/brel/ferrox";
    match.interface = downloads::kDownloadsInterface;
    subscription_ = std::make_unique<platform::BusSignalSubscription>(
        platform::BusConnection::mainConnection(), match, [this](const std::string& member, const std::vector<platform::BusSignalValue>& args) {
          std::string line = member;
          for (const auto& a : args) {
            // The bar comes before every argument, so a signal without arguments is the bare
            // member name. Numbers go through std::to_string with six decimals: a progress of 1.0
            // is recorded as "1.000000", and the tests compare against that text.
            line += "|";
            if (auto* text = std::get_if<std::string>(&a))
              line += *text;
            else
              line += std::to_string(std::get<double>(a));
          }
          signals_.push_back(line);
        });
    // Pending ends on success and on failure alike. A test has to check installed() afterwards, or
    // a refused match would look like a service that sent nothing.
    ferrox::test::runUntil(
        [this] { return subscription_->state() != platform::BusSignalSubscription::State::Pending; });
  }
  bool installed() const { return subscription_->state() == platform::BusSignalSubscription::State::Installed; }
  const std::vector<std::string>& signals() const { return signals_; }
  // rfind with position 0 tests only the start of the line. A prefix that ends in a bar, such as
  // "Failed|", matches the whole member name and not a longer one.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& s : signals_)
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }

 private:
  std::unique_ptr<platform::BusSignalSubscription> subscription_;
  std::vector<std::string> signals_;
};

// The unique bus names of the connections process pid holds.
std::vector<std::string> uniqueNamesOfProcess(sd_bus* bus, pid_t pid) {
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, &reply, "") < 0)
    return {};
  // The names are copied out before the reply is released, because the strings read from a message
  // belong to that message.
  std::vector<std::string> names, out;
  if (sd_bus_message_enter_container(reply, 'a', "s") > 0) {
    const char* name = nullptr;
    while (sd_bus_message_read(reply, "s", &name) > 0) names.emplace_back(name);
  }
  sd_bus_message_unref(reply);
  for (const auto& name : names) {
    // Unique names begin with a colon. Well-known names are skipped, since they are only further
    // names for connections already listed under their unique ones.
    if (name.empty() || name[0] != ':') continue;
    uint32_t owner = 0;
    // Cleared on each round, so that after a failed call the unref below gets null, which it
    // accepts, and not the message released before. A connection may close between the listing and
    // this question; its name is then left out.
    reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", nullptr, &reply, "s", name.c_str()) >= 0 &&
        sd_bus_message_read(reply, "u", &owner) > 0 && static_cast<pid_t>(owner) == pid)
      out.push_back(name);
    sd_bus_message_unref(reply);
  }
  return out;
}

// Runs the real pivane binary against the fixture's root and reads or writes the download list
// there directly, so a test can compare what the command says with what is stored.
class DownloadCliTest : public ferrox::test::BusTest {
 protected:
  // The default timeout is longer than the 65 s stall limit mentioned below, so a stalled command
  // can end by itself and its own error text reaches the test.
  ferrox::test::ProgramResult pivane(std::vector<std::string> args, std::chrono::milliseconds timeout = 120s) {
    args.insert(args.begin(), {ferrox::test::binDir() + "/pivane", "--root", root_});
    return ferrox::test::runProgram(args, {}, timeout);
  }
  // A failed ASSERT leaves only this helper, not the test that called it. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop there too.
  void writeList(const PlistArray& list) {
    auto xml = platform::writePlistXML(PlistValue(list));
    ASSERT_TRUE(xml);
    writeMachineFile(kList, std::string(xml->begin(), xml->end()));
  }
  // Gives nullopt when the file does not parse or holds something other than an array, and an
  // empty array for an empty list. Polling callers can thus simply try again.
  std::optional<PlistArray> readList() {
    auto v = platform::parsePlist(readMachineFile(kList));
    if (!v || !v->asArray()) return std::nullopt;
    return *v->asArray();
  }
};

// Status 2 stands for refused usage and 1 for a command that ran and failed. No host is started in
// this fixture, so a case that slipped past the argument check would not end with 2 but fail as in
// the next test.
TEST_F(DownloadCliTest, BadUsageIsRefusedBeforeAnythingIsWritten) {
  // In order: no URL, two schemes that are not http, a URL without a file name, an output name
  // that climbs out of the folder, a negative duration, one that is not a number, and two URLs at
  // once.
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

TEST_F(DownloadCliTest, WithoutTheServiceItFailsAndLeavesTheListAlone) {
  // A record of some other download, so that the comparison at the end notices a rewritten list as
  // well as an added entry.
  const PlistArray before{PlistValue(PlistDict{{"title", "Other"}, {"outputFilename", "Other.mp3"}})};
  ASSERT_NO_FATAL_FAILURE(writeList(before));
  auto r = pivane({"download", "http://127.0.0.1:1/Song.aac", "--duration", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no ferrox service on the bus"), std::string::npos) << r.err;
  EXPECT_EQ(readList(), before);
}

// The whole road through ferrox-host: an aac converted and finished as m4a,
// and a plain file finished under its own name.  Disabled until the
// download queue and the download operation are in the tree; without them
// pivane waits out its stall limit (65 s) and fails.
class DownloadCliServiceTest : public DownloadCliTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DownloadCliTest::SetUp());
    // A skip in the base SetUp returns only from that function and does not count as a fatal
    // failure, so it has to be asked for here before anything is started.
    if (IsSkipped()) return;
    // A one-second aac made by ffmpeg itself, served by a real HTTP server.
    const std::string aacFile = root_ + "/source.aac";
    ferrox::test::Child make({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                              "-c:a", "aac", "-y", aacFile});
    ASSERT_EQ(make.wait(30s), 0);
    std::ifstream in(aacFile, std::ios::binary);
    aac_.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(aac_.size(), 1000u);
    // The handlers run on the server's own threads. aac_ is filled before the listening thread
    // starts and not changed afterwards, so it needs no lock.
    server_.Get("/Song.aac",
                [this](const httplib::Request&, httplib::Response& res) { res.set_content(aac_, "audio/aac"); });
    server_.Get("/Notes.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(200000, 'n'), "text/plain");
    });
    // The number in the path is added to the size: /part3.bin is 524288 + 3 = 524291 bytes. Files
    // mixed up between parallel downloads are thus told apart by their length.
    server_.Get(R"(/part(\d+)\.bin)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(pattern(512 * 1024 + std::stoi(req.matches[1].str())), "application/octet-stream");
    });
    // Answered once the test lets it go (or after 20 s).
    server_.Get("/Held.txt", [this](const httplib::Request&, httplib::Response& res) {
      // Tells the test that the request has arrived, which means that the service has accepted the
      // download and its transfer is under way.
      heldAsked_ = true;
      for (int i = 0; i < 2000 && !heldLetGo_; ++i) std::this_thread::sleep_for(10ms);
      res.set_content("held", "text/plain");
    });
    server_.Get("/Big.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pattern(4 * 1024 * 1024), "application/octet-stream");
    });
    // Binding happens here and not on the thread, so the port is known before url() is first used.
    // A failed bind gives a negative number, which the next line catches.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serverThread_ = std::thread([this] { server_.listen_after_bind(); });

    host_ = ferrox::test::startServingHost(root_);
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    // Has to come before the server is stopped: a handler still waiting in /Held.txt, after a test
    // that failed early, would otherwise hold up the join for the rest of its 20 s.
    heldLetGo_ = true;
    // Null when SetUp stopped before the host was started. Otherwise the host must still be
    // running here and leave with status 0 on SIGTERM, so a test that kills it starts another one.
    if (host_) {
      EXPECT_EQ(host_->stop(SIGTERM), 0);
    }
    server_.stop();
    // Not joinable when SetUp failed before the thread was made, and joining it then would throw.
    // A running thread must be joined, since destroying it unjoined ends the process.
    if (serverThread_.joinable()) serverThread_.join();
    DownloadCliTest::TearDown();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::string aac_;
  // Atomic because the test's thread and the server's handler threads both use them without a
  // lock.
  std::atomic<bool> heldAsked_{false}, heldLetGo_{false};
  httplib::Server server_;
  int port_ = 0;
  std::thread serverThread_;
  std::unique_ptr<ferrox::test::Child> host_;
};

TEST_F(DownloadCliServiceTest, AacIsConvertedAndFinishedAsM4a) {
  auto r = pivane({"download", url("/Song.aac"), "--duration", "1"});
  ASSERT_EQ(r.status, 0) << r.err << "\nhost:\n" << testing::PrintToString(host_->lines());
  EXPECT_EQ(r.out, "Song: finished as Song.m4a\n");
  // The converted file lands in the media folder, and the aac it was made from is gone from the
  // download folder. A plain file, as the next test shows, stays in the download folder.
  EXPECT_TRUE(platform::fileExists("/var/mobile/Media/Downloads/Song.m4a"));
  EXPECT_FALSE(platform::fileExists("/var/mobile/Library/Application Support/vemi/Downloads/Song.aac"));
  auto list = readList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The record the service wrote for the Add, finished under the new name.
  const PlistDict* record = (*list)[0].asDict();
  for (const auto& [key, value] : PlistDict{{"title", "Song"},
                                            {"url", url("/Song.aac")},
                                            {"outputFilename", "Song.m4a"},
                                            {"duration", 1},
                                            {"inProgress", false},
                                            {"downloadNumber", 1},
                                            {"state", "finished"}}) {
    SCOPED_TRACE(key);
    const PlistValue* stored = platform::valueForKey(record, key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, value);
  }
  // The loop checks seven keys by value. The size then proves that there is no eighth, such as a
  // leftover error text.
  EXPECT_EQ(record->size(), 7u) << platform::describe((*list)[0]);
}

TEST_F(DownloadCliServiceTest, PlainFileFinishesUnderItsOwnName) {
  // The title differs from the file name on purpose: the title is only shown, while the name on
  // disk still comes from the URL.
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

TEST_F(DownloadCliServiceTest, TheListsDownloadsComeBackAtStartUpAndAnInterruptedOneGoesOn) {
  // What a stopped host left: a finished, a failed, a paused download, one
  // interrupted on its way (in progress, as the app wrote it), and one the
  // user cancelled.
  EXPECT_EQ(host_->stop(SIGTERM), 0);
  // Has neither a number nor a state. The highest number in the list is 10, so this one becomes 11
  // when the host takes it up.
  const PlistDict interrupted{{"title", "Notes"},
                              {"url", url("/Notes.txt")},
                              {"outputFilename", "Notes.txt"},
                              {"duration", int64_t{0}},
                              {"inProgress", true}};
  // Written while no host runs, so that none can overwrite it. The failed, paused and cancelled
  // records all have inProgress set to true, so that flag alone must not restart them; their state
  // decides. The first URL carries a user and a password for the masking check below.
  ASSERT_NO_FATAL_FAILURE(writeList(
      {PlistValue(PlistDict{{"title", "Song"}, {"url", "http://u:pw@h/Song.aac"}, {"outputFilename", "Song.m4a"},
                            {"inProgress", false}, {"downloadNumber", 4}, {"state", "finished"}}),
       PlistValue(PlistDict{{"title", "Gone"}, {"url", "http://h/Gone.mp4"}, {"outputFilename", "Gone.mp4"},
                            {"inProgress", true}, {"downloadNumber", 7}, {"state", "failed"},
                            {"error", "HTTP 404 Not Found"}}),
       PlistValue(PlistDict{{"title", "Later"}, {"url", "http://h/Later.mp4"}, {"outputFilename", "Later.mp4"},
                            {"duration", 3}, {"inProgress", true}, {"downloadNumber", 9}, {"state", "paused"}}),
       PlistValue(interrupted),
       PlistValue(PlistDict{{"title", "Off"}, {"url", "http://h/Off.mp4"}, {"outputFilename", "Off.mp4"},
                            {"inProgress", true}, {"downloadNumber", 10}, {"state", "cancelled"}})}));
  // The new host reads the list just written and has to sort out the five records without being
  // asked by any command.
  host_ = ferrox::test::startServingHost(root_);
  ASSERT_TRUE(host_);

  // The interrupted one goes on by itself and gets the next number.
  ASSERT_TRUE(host_->waitForOutput("download completed!", 20s));
  EXPECT_EQ(readMachineFile(std::string(kFolder) + "/Notes.txt"), std::string(200000, 'n'));
  // Finished once its record is written (after the log line).
  ASSERT_TRUE(ferrox::test::runUntil(
      [&] { return pivane({"downloads"}).out.find("11    finished") != std::string::npos; }, 10s));
  auto r = pivane({"downloads"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The restored records hold no sizes, hence 0 B/? for them. The continued one was received by
  // this host: 200000 / 1024 = 195.3 KiB. The error text follows the file name only for the failed
  // download.
  EXPECT_EQ(r.out,
            "N     STATE      RECEIVED/TOTAL         RATE         TITLE  FILE\n"
            "4     finished   0 B/?                  -            Song   Song.m4a\n"
            "7     failed     0 B/?                  -            Gone   Gone.mp4  (HTTP 404 Not Found)\n"
            "9     paused     0 B/?                  -            Later  Later.mp4\n"
            "10    cancelled  0 B/?                  -            Off    Off.mp4\n"
            "11    finished   195.3 KiB/195.3 KiB    -            Notes  Notes.txt\n");
  r = pivane({"downloads", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole object is compared, so the order of the keys counts as well. The user and password
  // stored in the record come out as *** in the URL.
  EXPECT_NE(r.out.find("{\"number\": 4, \"state\": \"finished\", \"received\": 0, \"total\": 0, \"rate\": 0, "
                       "\"queuePosition\": 0, \"title\": \"Song\", \"file\": \"Song.m4a\", "
                       "\"url\": \"http://***@h/Song.aac\", \"error\": \"\"}"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"number\": 7, \"state\": \"failed\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"error\": \"HTTP 404 Not Found\"}"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.front(), '[');
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "]\n");

  // The records keep their states; the interrupted one is finished now.
  ASSERT_TRUE(ferrox::test::runUntil([&] {
    auto list = readList();
    return list && list->size() == 5 &&
           platform::valueForKey((*list)[3].asDict(), "inProgress") &&
           *platform::valueForKey((*list)[3].asDict(), "inProgress") == PlistValue(false);
  }));
  auto list = readList();
  // In the order of the list as it was written: the fourth entry is the interrupted one, now
  // finished in its old place and not moved to the end.
  const std::vector<std::string> states{"finished", "failed", "paused", "finished", "cancelled"};
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(*platform::valueForKey((*list)[i].asDict(), "state"), PlistValue(states[i])) << i;
  EXPECT_EQ(*platform::valueForKey((*list)[1].asDict(), "inProgress"), PlistValue(true)) << "failed is not finished";

  // Removed and cleared records leave the list; their numbers are not
  // given again, not even after a restart.
  r = pivane({"downloads", "remove", "4"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = pivane({"downloads", "remove", "9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pivane: download 9: Remove does not fit a download that is paused"), std::string::npos)
      << r.err;
  // Takes away the failed, the cancelled and the second finished record. Only the paused number 9
  // is left, which is why the list has two entries once the last download is added.
  r = pivane({"downloads", "clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(host_->stop(SIGTERM), 0);
  host_ = ferrox::test::startServingHost(root_);
  ASSERT_TRUE(host_);
  r = pivane({"downloads", "--json"});
  EXPECT_NE(r.out.find("\"number\": 9, \"state\": \"paused\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"number\": 4,"), std::string::npos) << r.out;
  // With --detach the command prints just the number and does not wait. The highest number left in
  // the list is 9, yet the answer is 12, so the count does not come from the remaining records.
  r = pivane({"download", "--detach", url("/Notes.txt"), "--title", "Again"});
  EXPECT_EQ(r.out, "12\n") << r.err;
  EXPECT_TRUE(ferrox::test::runUntil([&] {
    list = readList();
    return list && list->size() == 2;
  })) << readMachineFile(kList);
}

TEST_F(DownloadCliServiceTest, SignalsTellEveryOutcomeAndAFailureEndsTheCommandAtOnce) {
  // Made before the first download, because signals are not repeated for a listener that comes
  // later.
  SignalRecorder recorder;
  ASSERT_TRUE(recorder.installed());
  auto r = pivane({"download", url("/Notes.txt"), "--title", "Notes"});
  ASSERT_EQ(r.status, 0) << r.err;

  const auto began = std::chrono::steady_clock::now();
  r = pivane({"download", url("/missing.mp4")});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pivane: download failed: HTTP 404 Not Found"), std::string::npos) << r.err;
  EXPECT_LT(took, 10s) << "at once, not at the silence limit";

  // The request has no URL. Sending it succeeds, so the status is 0, and the refusal arrives later
  // as a Failed signal; that is why the test polls for it.
  r = pivane({"send", "addDownload", "--title", "Bad", "--outputFilename", "bad.mp3", "--duration", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(ferrox::test::runUntil([&] { return !recorder.starting("Failed|Bad").empty(); }));

  const auto progress = recorder.starting("Progress|Notes|Notes.txt|");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "Progress|Notes|Notes.txt|1.000000");
  const auto& all = recorder.signals();
  const auto finished = std::find(all.begin(), all.end(), "Finished|Notes|Notes.txt");
  ASSERT_NE(finished, all.end());
  // Both searches find the first match, and the difference of the two positions is positive only
  // if the full progress was recorded before Finished.
  EXPECT_GT(finished - std::find(all.begin(), all.end(), progress.back()), 0) << "after the last progress";
  // Compares the complete list of failures: one for each bad download, in order, none sent twice
  // and none for the download that succeeded.
  EXPECT_EQ(recorder.starting("Failed|"),
            (std::vector<std::string>{"Failed|missing|missing.mp4|HTTP 404 Not Found",
                                      "Failed|Bad|bad.mp3|add download refused: no \"url\""}));
  EXPECT_TRUE(host_->waitForOutput("download failed: missing: HTTP 404 Not Found", 1s));
}

TEST_F(DownloadCliServiceTest, SignalsFromAnyoneButTheServiceAreIgnored) {
  // Runs beside the test and not through pivane(), which would block until the download ends; the
  // forging has to happen while the command is still waiting.
  ferrox::test::Child client(
      {ferrox::test::binDir() + "/pivane", "--root", root_, "download", url("/Held.txt"), "--title", "Held"});
  // pivane follows the signals before it asks for the download.
  ASSERT_TRUE(ferrox::test::runUntil([&] { return heldAsked_.load(); }, 20s));
  std::string error;
  // A connection of the test's own, so its signals carry a different unique sender name from the
  // service's.
  platform::BusPtr forger = platform::openSessionBus(&error);
  ASSERT_TRUE(forger) << error;
  const std::vector<std::string> targets = uniqueNamesOfProcess(forger.get(), client.pid());
  ASSERT_FALSE(targets.empty());
  // Straight to pivane (each of its connections), with the service's path,
  // interface and the download's title and file: only the sender tells
  // them apart.
  auto forge = [&](const char* member, std::vector<std::string> args) {
    for (const auto& target : targets) {
      sd_bus_message* m = nullptr;
      ASSERT_GE(
          sd_bus_message_new_signal(forger.get(), &m, "/org/brel/ferrox", downloads::kDownloadsInterface, member), 0);
      // A signal with a destination is delivered to that connection without any match rule asking
      // for it. The sender in pivane's own rule therefore does not keep it out on the bus; pivane
      // has to check the sender of what it receives.
      ASSERT_GE(sd_bus_message_set_destination(m, target.c_str()), 0);
      for (const auto& a : args) ASSERT_GE(sd_bus_message_append_basic(m, 's', a.c_str()), 0);
      ASSERT_GE(sd_bus_send(forger.get(), m, nullptr), 0);
      sd_bus_message_unref(m);
    }
  };
  forge(downloads::kFailedSignal, {"Held", "Held.txt", "forged failure"});
  forge(downloads::kFinishedSignal, {"Held", "Held.txt"});
  // Sending may only queue the message. Without the flush the wait below could pass simply because
  // nothing had been delivered yet.
  ASSERT_GE(sd_bus_flush(forger.get()), 0);
  // Given time to act on them, had it believed them.
  EXPECT_EQ(client.wait(500ms), -1) << testing::PrintToString(client.lines());

  // The real answer goes out now. That the command then ends with 0 shows that it ignored the
  // forged signals without going deaf to the true ones.
  heldLetGo_ = true;
  EXPECT_EQ(client.wait(20s), 0) << testing::PrintToString(client.lines());
  EXPECT_TRUE(client.waitForOutput("Held: finished as Held.txt", 1s)) << testing::PrintToString(client.lines());
  EXPECT_FALSE(client.waitForOutput("forged", 0ms));
  EXPECT_EQ(readMachineFile(std::string(kFolder) + "/Held.txt"), "held");
}

TEST_F(DownloadCliServiceTest, TenDownloadsAtOnceAllFinishWhole) {
  std::vector<std::unique_ptr<ferrox::test::Child>> clients;
  for (int i = 0; i < 10; ++i)
    clients.push_back(std::make_unique<ferrox::test::Child>(std::vector<std::string>{
        ferrox::test::binDir() + "/pivane", "--root", root_, "download", url("/part" + std::to_string(i) + ".bin")}));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // Waited for in the order of starting; the others go on meanwhile, so the 60 s are a limit for
    // one wait and not for the sum.
    EXPECT_EQ(clients[i]->wait(60s), 0) << testing::PrintToString(clients[i]->lines());
    // Compared inside EXPECT_TRUE, so that a difference does not print half a megabyte of binary
    // data twice.
    EXPECT_TRUE(readMachineFile(std::string(kFolder) + "/part" + std::to_string(i) + ".bin") ==
                pattern(512 * 1024 + i));
  }
  auto list = readList();
  ASSERT_TRUE(list);
  // Ten commands add their records at nearly the same time, and a list rewritten from an outdated
  // copy would come out shorter.
  ASSERT_EQ(list->size(), 10u);
  for (const auto& record : *list) EXPECT_EQ(*platform::valueForKey(record.asDict(), "inProgress"), PlistValue(false));
}

TEST_F(DownloadCliServiceTest, ACutOffDownloadIsTriedAgainAndContinuesWhereItStopped) {
  ferrox::test::ScriptedHttpServer server;
  const std::string body = pattern(300000);
  const std::string etag = "ETag: \"film-1\"\r\nConnection: close\r\n\r\n";
  // The first answer promises 300000 bytes and ends after 100000. The second holds the other
  // 200000, bytes 100000 to 299999, under the same ETag, so the two parts belong to one version of
  // the file.
  server.routeInTurn(
      "/Film.mp4",
      {{{{"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n" + etag, 20ms}, {body.substr(0, 100000), 0ms}}, false},
       {{{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100000-299999/300000\r\nContent-Length: 200000\r\n" +
              etag + body.substr(100000),
          0ms}},
        false}});
  auto r = pivane({"download", server.url("/Film.mp4"), "--retries", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(host_->waitForOutput("download retry (1/3) in 1000 ms: Film: Transferred a partial file", 1s));
  EXPECT_EQ(r.out, "Film: finished as Film.mp4\n");
  EXPECT_TRUE(readMachineFile(std::string(kFolder) + "/Film.mp4") == body);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The offset equals the number of bytes already received. Asking from 0 would still give a
  // finished command, so only the recorded request proves the continuation.
  EXPECT_EQ(ferrox::test::requestHeader(requests[1], "Range"), "bytes=100000-");

  // An answer that is no transient failure is not tried again.
  r = pivane({"download", url("/missing.mp4"), "--retries", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(host_->waitForOutput("download retry (1/3) in 1000 ms: missing", 0s));
}

TEST_F(DownloadCliServiceTest, TheServiceLeavingEndsTheWaitAndItsLeftoversGoAtTheNextStart) {
  ferrox::test::ScriptedHttpServer server;
  // The download must not end by itself, so that the host is in the middle of a transfer when it
  // is killed.
  server.route("/Stuck.mp4", ferrox::test::ScriptedReply::truncated(1000000, 50000, true));
  ferrox::test::Child client(
      {ferrox::test::binDir() + "/pivane", "--root", root_, "download", server.url("/Stuck.mp4")});
  ASSERT_TRUE(host_->waitForOutput("Download state: 4", 20s));
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(machinePath(kFolder)))
      out.push_back(e.path().filename().string());
    return out;
  };
  // One entry means that the body file exists and nothing else does yet. Its name is remembered to
  // recognise it after the restart, when the continued download has another one.
  ASSERT_TRUE(ferrox::test::runUntil([&] { return leftovers().size() == 1; }));
  const std::string body = leftovers()[0];
  // A partial worth keeping stays through the next start.
  const std::string partial = ".Kept.mp4.00000000-0000-4000-8000-000000000000.partial";
  writeMachineFile(std::string(kFolder) + "/" + partial, "kept");
  // Describes the partial file written above: it names that file, and its 4 is the length of
  // "kept".
  const auto record =
      downloads::encodePartialRecord({"http://127.0.0.1:1/Kept.mp4", "Kept.mp4", "\"k\"", 4, {}}, partial);
  writeMachineFile(std::string(kFolder) + "/.Kept.mp4.resume", std::string(record.begin(), record.end()));

  // The download's record is in the list (written durably, which takes its
  // time on a busy disk) before the host is killed.
  ASSERT_TRUE(ferrox::test::runUntil([&] { return readMachineFile(kList).find("<string>Stuck</string>") != std::string::npos; }, 10s));
  const auto began = std::chrono::steady_clock::now();
  // SIGKILL gives the host no chance to clean up or to report a failure, so pivane can notice only
  // that its name has left the bus. The status is 128 + 9 = 137.
  EXPECT_EQ(host_->stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(client.wait(20s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "at once, not at the silence limit";
  EXPECT_TRUE(client.waitForOutput("pivane: the ferrox service left the bus", 1s))
      << testing::PrintToString(client.lines());
  // The three are the killed host's body file, the partial and its resume record.
  EXPECT_EQ(leftovers().size(), 3u) << "the killed host's body file is still there";

  host_ = ferrox::test::startServingHost(root_);
  ASSERT_TRUE(host_);
  ASSERT_TRUE(host_->waitForOutput("stale files removed from the download directory: 1", 10s));
  // The download itself goes on (from byte 0: the killed host kept no
  // partial), in a body file of its own.
  ASSERT_TRUE(host_->waitForOutput("downloads continued from the list: 1", 10s))
      << testing::PrintToString(host_->lines()) << readMachineFile(kList);
  // Taken while the continued download may already have its new body file, so the names are
  // counted one by one and the total is left open.
  auto after = leftovers();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), body), 0) << "the killed host's body file is gone";
  EXPECT_EQ(std::count(after.begin(), after.end(), partial), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), ".Kept.mp4.resume"), 1);
  EXPECT_NE(body, partial);
}

TEST_F(DownloadCliServiceTest, ABodyAKilledHostWasWritingIsContinuedAtTheNextStartWithARange) {
  // 4 MiB with a validator; the first answer stops after 1.5 MiB and stays
  // silent, the second continues from where the body file ends.
  ferrox::test::ScriptedHttpServer server;
  // 4 << 20 is 4194304 bytes and 3 << 19 is 1572864. The second answer thus covers bytes 1572864
  // to 4194303, which are 2621440 bytes.
  const size_t length = 4 << 20, sent = 3 << 19;
  const std::string body = pattern(length);
  const std::string etag = "ETag: \"big-1\"\r\n";
  server.routeInTurn(
      "/Big.mp4",
      {{{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" + etag + "\r\n", 0ms},
         {body.substr(0, sent), 0ms}},
        true},
       {{{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(sent) + "-" +
              std::to_string(length - 1) + "/" + std::to_string(length) +
              "\r\nContent-Length: " + std::to_string(length - sent) + "\r\n" + etag + "Connection: close\r\n\r\n" +
              body.substr(sent),
          0ms}},
        false}});
  ferrox::test::Child client(
      {ferrox::test::binDir() + "/pivane", "--root", root_, "download", server.url("/Big.mp4")});
  // Counts only names ending in .download, with their sizes. With the error code, a directory that
  // does not exist yet gives an empty result and not an exception, and the polling goes on.
  auto bodyFiles = [&] {
    std::vector<std::pair<std::string, uintmax_t>> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(machinePath(kFolder), ec))
      if (e.path().extension() == ".download") out.emplace_back(e.path().filename().string(), e.file_size());
    return out;
  };
  // All 1.5 MiB must be on disk before the kill. With fewer, the next host would ask from a lower
  // offset and the scripted second answer would not fit.
  ASSERT_TRUE(ferrox::test::runUntil([&] {
    auto files = bodyFiles();
    return files.size() == 1 && files[0].second == sent;
  }, 20s));
  // The next host finds the download through the list, so killing this one before the record is
  // stored would leave nothing to continue.
  ASSERT_TRUE(ferrox::test::runUntil(
      [&] { return readMachineFile(kList).find("<string>Big</string>") != std::string::npos; }, 10s));
  EXPECT_EQ(host_->stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(client.wait(20s), 1);

  host_ = ferrox::test::startServingHost(root_);
  ASSERT_TRUE(host_);
  ASSERT_TRUE(host_->waitForOutput("downloads continued from the list: 1", 10s))
      << testing::PrintToString(host_->lines()) << readMachineFile(kList);
  // Polls for the size, which is cheap to test, and compares the content once afterwards. A part
  // joined at the wrong place could still have the right length.
  ASSERT_TRUE(ferrox::test::runUntil([&] { return readMachineFile(std::string(kFolder) + "/Big.mp4").size() == length; },
                                     20s));
  EXPECT_TRUE(readMachineFile(std::string(kFolder) + "/Big.mp4") == body);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ferrox::test::requestHeader(requests[1], "Range"), "bytes=" + std::to_string(sent) + "-");
  // If-Range makes the server send the rest only if the file still has this ETag, and the whole
  // file otherwise, so parts of two versions are not joined.
  EXPECT_EQ(ferrox::test::requestHeader(requests[1], "If-Range"), "\"big-1\"");
  // Nothing of the transfer is left beside the file.
  ASSERT_TRUE(ferrox::test::runUntil([&] {
    for (const auto& e : std::filesystem::directory_iterator(machinePath(kFolder)))
      if (e.path().filename().string()[0] == '.') return false;
    return true;
  }, 5s));
}

TEST_F(DownloadCliServiceTest, ADownloadLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
  // The download directory becomes a small tmpfs, in a mount namespace of
  // the host's own: 66 MiB, 2 beyond the 64 kept free (with none beyond
  // them, Add itself refuses, before the body's size is known).
  const auto probe = ferrox::test::runProgram({"unshare", "-m", "true"});
  // Making a mount namespace needs rights that not every machine grants, so the test is skipped
  // there and not failed.
  if (probe.status != 0) GTEST_SKIP() << "no mount namespace can be made here: " << probe.err;
  EXPECT_EQ(host_->stop(SIGTERM), 0);
  const std::string folder = machinePath(kFolder);
  // The mount point has to exist before the shell mounts on it.
  std::filesystem::create_directories(folder);
  // With sh -c the first argument after the script becomes $0, here the folder, and the host's
  // command line becomes "$@". The exec replaces the shell, so the child's pid and the signals
  // sent to it are the host's own.
  host_ = ferrox::test::startServingHost(
      root_, {}, {"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=66m ferrox-test \"$0\" && exec \"$@\"", folder});
  ASSERT_TRUE(host_);

  auto r = pivane({"download", url("/Big.bin")});
  EXPECT_EQ(r.status, 1);
  // 66 - 64 leaves 2 MiB for use, and the body needs 4. The message names the 66.0 MiB that are
  // free, without taking off the reserve.
  EXPECT_NE(r.err.find("pivane: download failed: not enough free space: need 4.0 MiB, 66.0 MiB free"), std::string::npos)
      << r.err;
  EXPECT_TRUE(host_->waitForOutput("download failed: Big: not enough free space: need 4.0 MiB, 66.0 MiB free", 1s));
  EXPECT_FALSE(host_->waitForOutput("Download state: 4", 0s)) << "nothing was received";
  // The host's own view of the directory: the tmpfs, empty.
  const std::string seenByHost = "/proc/" + std::to_string(host_->pid()) + "/root" + folder;
  // The mount is visible only in the host's namespace; listing the folder from the test would show
  // the directory beneath it. The root link under /proc leads through the host's own view.
  std::vector<std::string> inside;
  for (const auto& e : std::filesystem::directory_iterator(seenByHost)) inside.push_back(e.path().filename().string());
  EXPECT_TRUE(inside.empty()) << testing::PrintToString(inside);
}

TEST_F(DownloadCliServiceTest, MaxTransfersBoundsTheHostsTransfers) {
  EXPECT_EQ(host_->stop(SIGTERM), 0);
  host_ = ferrox::test::startServingHost(root_, {"--max-transfers", "1"});
  ASSERT_TRUE(host_);
  ferrox::test::ScriptedHttpServer server;
  // Neither answer completes, so whichever download starts first keeps the only transfer slot for
  // the whole test.
  server.route("/a.mp4", ferrox::test::ScriptedReply::truncated(1000, 10, true));
  server.route("/b.mp4", ferrox::test::ScriptedReply::truncated(1000, 10, true));
  for (const char* name : {"a", "b"}) {
    // Sent as a bare request because that returns at once; the download command would wait for an
    // end that does not come.
    auto r = pivane({"send", "addDownload", "--title", name, "--url", server.url(std::string("/") + name + ".mp4"),
                     "--outputFilename", std::string(name) + ".mp4", "--duration", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_TRUE(ferrox::test::runUntil([&] { return server.requests().size() == 1; }));
  // The first request alone proves nothing about the limit. The second download gets this time to
  // start a transfer, if the host let it.
  ferrox::test::runFor(300ms);
  EXPECT_EQ(server.requests().size(), 1u) << "the second waits for the first";
}

TEST_F(DownloadCliServiceTest, DownloadsWatchFollowsEveryDownloadUntilInterrupted) {
  ferrox::test::Child watch({ferrox::test::binDir() + "/pivane", "--root", root_, "downloads", "--watch"});
  // Waiting for this line makes sure that the watcher is running before the first download starts;
  // otherwise it could miss the progress and the outcome checked below.
  ASSERT_TRUE(watch.waitForOutput("no downloads", 20s)) << testing::PrintToString(watch.lines());
  auto r = pivane({"download", url("/Notes.txt"), "--title", "Notes"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = pivane({"download", url("/gone.mp3")});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(watch.waitForOutput("Notes  Notes.txt  100%", 10s));
  EXPECT_TRUE(watch.waitForOutput("Notes: finished as Notes.txt", 10s));
  EXPECT_TRUE(watch.waitForOutput("gone: failed: HTTP 404 Not Found", 10s)) << testing::PrintToString(watch.lines());
  // An interrupt is the normal way to end a watch, so it counts as success and not as a death by
  // signal.
  EXPECT_EQ(watch.stop(SIGINT), 0);
}

}  // namespace
