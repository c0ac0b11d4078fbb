// Downloads as bus objects, through ferrox-host: the state machine, what
// pause, resume and cancel leave on disk, PropertiesChanged as a bus client
// sees it, the fair queue, and free space shared between running
// downloads.
#include "downloads/download_list.h"
#include "downloads/download_state.h"
#include "platform/bus/bus_connection.h"
#include "platform/files/file_manager.h"
#include "protocol/bus_errors.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using downloads::DownloadAction;
using downloads::DownloadPhase;

constexpr const char* kFolder = downloads::kDownloadDirectory;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(DownloadStateTest, EachActionInEachState) {
  using P = DownloadPhase;
  using A = DownloadAction;
  const std::optional<P> no;
  // Rows: queued, running, paused, finished, failed, cancelled.
  // Columns: pause, resume, cancel, retry, remove.
  const std::vector<std::pair<P, std::vector<std::optional<P>>>> table{
      {P::queued, {P::paused, no, P::cancelled, no, no}},
      {P::running, {P::paused, no, P::cancelled, no, no}},
      {P::paused, {no, P::queued, P::cancelled, no, no}},
      {P::finished, {no, no, no, no, P::finished}},
      {P::failed, {no, no, P::cancelled, P::queued, P::failed}},
      {P::cancelled, {no, no, no, P::queued, P::cancelled}},
  };
  const A actions[] = {A::pause, A::resume, A::cancel, A::retry, A::remove};
  for (const auto& [phase, row] : table)
    for (size_t i = 0; i < row.size(); ++i) {
      SCOPED_TRACE(std::string(downloads::phaseName(phase)) + " " + downloads::actionName(actions[i]));
      EXPECT_EQ(downloads::phaseAfter(phase, actions[i]), row[i]);
    }
  for (const char* name : {"queued", "running", "paused", "finished", "failed", "cancelled"})
    EXPECT_STREQ(downloads::phaseName(*downloads::phaseNamed(name)), name);
  EXPECT_FALSE(downloads::phaseNamed("in progress"));
}

class DownloadObjectsTest : public ferrox::test::ServingHostTest {
 protected:
  // pivane download --detach: the download's number.
  std::string add(const std::string& url, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"download", "--detach", url};
    args.insert(args.end(), more.begin(), more.end());
    auto r = pivane(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() ? std::string() : r.out.substr(0, r.out.size() - 1);
  }
  // The JSON of one download, from pivane downloads --json.
  std::string json(const std::string& number) {
    const std::string all = pivane({"downloads", "--json"}).out;
    const size_t at = all.find("{\"number\": " + number + ",");
    if (at == std::string::npos) return {};
    return all.substr(at, all.find('}', at) - at + 1);
  }
  bool stateIs(const std::string& number, const std::string& state) {
    return json(number).find("\"state\": \"" + state + "\"") != std::string::npos;
  }
  std::vector<std::string> files() const { return entriesOf(kFolder); }
  // Restarts the host with its download directory on an 80 MiB tmpfs (16
  // beyond the 64 kept free), mounted in a mount namespace of its own; why
  // not, where no such namespace can be made.
  std::optional<std::string> restartOnSmallDisk() {
    const auto probe = ferrox::test::runProgram({"unshare", "-m", "true"});
    if (probe.status != 0) return "no mount namespace can be made here: " + probe.err;
    EXPECT_EQ(host_->stop(SIGTERM), 0);
    const std::string folder = machinePath(kFolder);
    std::filesystem::create_directories(folder);
    host_ = ferrox::test::startServingHost(
        root_, {}, {"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=80m ferrox-test \"$0\" && exec \"$@\"", folder});
    return std::nullopt;
  }
};

TEST_F(DownloadObjectsTest, PauseKeepsThePartialResumeContinuesItCancelLeavesNothing) {
  ferrox::test::ScriptedHttpServer server;
  const std::string body = pattern(300000);
  const std::string etag = "ETag: \"film-1\"\r\nConnection: close\r\n\r\n";
  // The first answer stops after a third and stays silent; the second is
  // the rest, asked for with Range.
  server.routeInTurn(
      "/Film.mp4",
      {{{{"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n" + etag, 20ms}, {body.substr(0, 100000), 0ms}}, true},
       {{{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100000-299999/300000\r\nContent-Length: 200000\r\n" +
              etag + body.substr(100000),
          0ms}},
        false}});
  const std::string film = add(server.url("/Film.mp4"));
  ASSERT_EQ(film, "1");
  ASSERT_TRUE(ferrox::test::runUntil([&] { return json(film).find("\"received\": 100000") != std::string::npos; }, 10s))
      << json(film);
  EXPECT_TRUE(stateIs(film, "running"));

  // A method that does not fit the state is a named error.
  auto r = pivane({"downloads", "resume", film});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pivane: download 1: Resume does not fit a download that is running"), std::string::npos)
      << r.err;

  r = pivane({"downloads", "pause", film});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(ferrox::test::runUntil([&] { return files().size() == 2; }, 10s)) << testing::PrintToString(files());
  EXPECT_TRUE(stateIs(film, "paused"));
  EXPECT_EQ(files()[1], ".Film.mp4.resume") << testing::PrintToString(files());
  EXPECT_FALSE(platform::fileExists(std::string(kFolder) + "/Film.mp4"));

  r = pivane({"downloads", "resume", film});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(ferrox::test::runUntil([&] { return stateIs(film, "finished"); }, 10s)) << json(film);
  EXPECT_TRUE(readMachineFile(std::string(kFolder) + "/Film.mp4") == body);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(ferrox::test::requestHeader(server.requests()[1], "Range"), "bytes=100000-");
  EXPECT_EQ(files(), std::vector<std::string>{"Film.mp4"});

  // Cancelled: neither the body nor a partial stays, nor anything under
  // the target's name; a retry starts again.
  ferrox::test::ScriptedHttpServer stuck;
  stuck.route("/Clip.mp4", {{{"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nETag: \"c\"\r\n\r\n", 20ms},
                             {std::string(50000, 'c'), 0ms}},
                            true});
  const std::string clip = add(stuck.url("/Clip.mp4"));
  ASSERT_TRUE(ferrox::test::runUntil([&] { return json(clip).find("\"received\": 50000") != std::string::npos; }, 10s));
  r = pivane({"downloads", "cancel", clip});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(ferrox::test::runUntil([&] { return stateIs(clip, "cancelled") && files().size() == 1; }, 10s))
      << testing::PrintToString(files());
  ferrox::test::runFor(300ms);
  EXPECT_EQ(files(), std::vector<std::string>{"Film.mp4"});
  r = pivane({"downloads", "remove", film, clip});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(platform::fileExists(std::string(kFolder) + "/Film.mp4")) << "a removed download's file stays";
  EXPECT_EQ(pivane({"downloads"}).out, "no downloads\n");
  r = pivane({"downloads", "pause", film});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no such download"), std::string::npos) << r.err;
}

TEST_F(DownloadObjectsTest, CtrlCCancelsTheDownloadAndAddRefusesWithNamedErrors) {
  ferrox::test::ScriptedHttpServer server;
  server.route("/Stuck.mp4", ferrox::test::ScriptedReply::truncated(1000000, 1000, true));
  ferrox::test::Child client(
      {ferrox::test::binDir() + "/pivane", "--root", root_, "download", server.url("/Stuck.mp4")});
  ASSERT_TRUE(ferrox::test::runUntil([&] { return stateIs("1", "running"); }, 10s));
  // A download of that title waits or runs: refused.
  auto r = pivane({"download", server.url("/Stuck.mp4")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pivane: download refused: a download titled \"Stuck\" waits or runs already"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(client.stop(SIGINT), 130);
  EXPECT_TRUE(client.waitForOutput("pivane: interrupted; download 1 cancelled", 1s))
      << testing::PrintToString(client.lines());
  ASSERT_TRUE(ferrox::test::runUntil([&] { return stateIs("1", "cancelled"); }, 10s)) << json("1");

  // Refusals of Add are named errors, and leave no object.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"{'url': <'" + server.url("/a b.mp4") + "'>}", protocol::kErrorInvalidArgument},
      {"{'url': <'" + server.url("/dir/") + "'>}", protocol::kErrorInvalidArgument},
      {"{'url': <'ftp://127.0.0.1/x.mp4'>}", protocol::kErrorInvalidArgument},
      {"{'url': <'" + server.url("/x.mp4") + "'>, 'outputFilename': <'../x.mp4'>}", protocol::kErrorInvalidArgument},
      {"{'title': <'T'>}", protocol::kErrorInvalidArgument},
      {"{'url': <'" + server.url("/Stuck.mp4") + "'>, 'title': <'Stuck'>, 'outputFilename': <'other.mp4'>}", ""},
  };
  for (const auto& [options, error] : refused) {
    SCOPED_TRACE(options);
    auto call = ferrox::test::runProgram({"gdbus", "call", "--session", "--dest", "org.brel.ferrox", "--object-path",
                                          "/org/brel/ferrox", "--method", "org.brel.ferrox.Downloads1.Add", options});
    if (error.empty()) {
      // The first one was cancelled: its title is free again.
      EXPECT_EQ(call.status, 0) << call.err;
      EXPECT_EQ(call.out, "(objectpath '/org/brel/ferrox/downloads/2',)\n");
      continue;
    }
    EXPECT_NE(call.status, 0);
    EXPECT_NE(call.err.find(error), std::string::npos) << call.err;
  }
  EXPECT_EQ(json("3"), "");
}

// Every PropertiesChanged of the downloads as a client on a connection of
// its own sees it: the object, the names of what changed, the new State.
class ChangeMonitor {
 public:
  struct Change {
    std::string path;
    std::vector<std::string> names;
    std::string state;
    std::chrono::steady_clock::time_point at;
  };
  ChangeMonitor() {
    thread_ = std::thread([this] { run(); });
    ferrox::test::runUntil([this] { return ready_.load(); }, 10s);
  }
  ~ChangeMonitor() {
    stop_ = true;
    thread_.join();
  }
  bool ready() const { return ready_ && !failed_; }
  std::vector<Change> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<ChangeMonitor*>(userdata);
    Change change;
    change.path = sd_bus_message_get_path(m);
    change.at = std::chrono::steady_clock::now();
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      sd_bus_message_read(m, "s", &name);
      change.names.push_back(name);
      if (std::string(name) == "State") {
        const char* state = nullptr;
        sd_bus_message_read(m, "v", "s", &state);
        change.state = state;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    std::lock_guard lock(self->mutex_);
    self->changes_.push_back(std::move(change));
    return 0;
  }
  void run() {
    std::string error;
    platform::BusPtr bus = platform::openSessionBus(&error);
    if (!bus ||
        sd_bus_add_match(bus.get(), nullptr,
                         "type='signal',sender='org.brel.ferrox',interface='org.freedesktop.DBus.Properties',"
                         "member='PropertiesChanged',path_namespace='/org/brel/ferrox/downloads'",
                         &ChangeMonitor::onSignal, this) < 0)
      failed_ = true;
    ready_ = true;
    while (bus && !failed_ && !stop_) {
      while (sd_bus_process(bus.get(), nullptr) > 0) {
      }
      sd_bus_wait(bus.get(), 50000);
    }
  }

  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Change> changes_;
};

TEST_F(DownloadObjectsTest, PropertiesChangedReachesABusClientAtMostTenTimesASecond) {
  ChangeMonitor monitor;
  ASSERT_TRUE(monitor.ready());
  ferrox::test::ScriptedHttpServer server;
  // 2 MiB in 64 pieces, 25 ms apart: about 1.6 s of steady progress.
  server.route("/Slow.bin", ferrox::test::ScriptedReply::withLength(pattern(2 << 20), 32 << 10, 25ms));
  auto r = pivane({"download", server.url("/Slow.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(ferrox::test::runUntil(
      [&] {
        auto c = monitor.changes();
        return !c.empty() && c.back().state == "finished";
      },
      10s));
  const auto changes = monitor.changes();
  std::vector<std::string> states;
  size_t withReceived = 0;
  for (const auto& c : changes) {
    EXPECT_EQ(c.path, "/org/brel/ferrox/downloads/1");
    if (!c.state.empty()) states.push_back(c.state);
    withReceived += std::count(c.names.begin(), c.names.end(), "Received");
  }
  EXPECT_EQ(states, (std::vector<std::string>{"running", "finished"}));
  const double seconds = std::chrono::duration<double>(changes.back().at - changes.front().at).count();
  EXPECT_GT(withReceived, 3u) << "progress is told on the way";
  // At most ten a second, and one that comes with each State change.
  EXPECT_LE(static_cast<double>(withReceived), seconds * 10 + 3) << withReceived << " in " << seconds << " s";
}

TEST_F(DownloadObjectsTest, AnotherServersDownloadNeverWaitsBehindStuckOnes) {
  // Sixteen downloads whose server never sends a byte after their heads.
  ferrox::test::ScriptedHttpServer stuck;
  for (int i = 0; i < 16; ++i)
    stuck.route("/s" + std::to_string(i) + ".bin", ferrox::test::ScriptedReply::truncated(100000, 0, true));
  for (int i = 0; i < 16; ++i) add(stuck.url("/s" + std::to_string(i) + ".bin"));
  ASSERT_TRUE(ferrox::test::runUntil([&] { return stuck.requests().size() == 6; }, 10s));
  ferrox::test::runFor(200ms);
  EXPECT_EQ(stuck.requests().size(), 6u) << "at most six from one server";
  // The ones beyond wait, each knowing its place.
  EXPECT_NE(json("7").find("\"state\": \"queued\", \"received\": 0, \"total\": 0, \"rate\": 0, \"queuePosition\": 1"),
            std::string::npos)
      << json("7");
  EXPECT_NE(json("16").find("\"queuePosition\": 10"), std::string::npos) << json("16");

  ferrox::test::ScriptedHttpServer healthy;
  healthy.route("/ok.bin", ferrox::test::ScriptedReply::withLength(pattern(100000)));
  const auto began = std::chrono::steady_clock::now();
  auto r = pivane({"download", healthy.url("/ok.bin")});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(readMachineFile(std::string(kFolder) + "/ok.bin") == pattern(100000));
  // Cancelling a waiting one moves the others up.
  ASSERT_EQ(pivane({"downloads", "cancel", "7"}).status, 0);
  ASSERT_TRUE(ferrox::test::runUntil([&] { return json("16").find("\"queuePosition\": 9") != std::string::npos; }, 5s))
      << json("16");
}

TEST_F(DownloadObjectsTest, FreeSpaceIsSharedBetweenRunningDownloads) {
  // The download directory becomes a small tmpfs (80 MiB: 16 beyond the
  // 64 kept free), in a mount namespace of the host's own.
  if (const auto why = restartOnSmallDisk()) GTEST_SKIP() << *why;
  ASSERT_TRUE(host_);

  // The first takes 10 MiB and stays on its way; the second would fit
  // alone, not beside it.
  ferrox::test::ScriptedHttpServer server;
  server.route("/a.bin", ferrox::test::ScriptedReply::truncated(10 << 20, 1 << 20, true));
  server.route("/b.bin", ferrox::test::ScriptedReply::truncated(10 << 20, 1 << 20, true));
  const std::string a = add(server.url("/a.bin"));
  ASSERT_TRUE(ferrox::test::runUntil([&] { return json(a).find("\"received\": 1048576") != std::string::npos; }, 10s))
      << json(a);
  auto r = pivane({"download", server.url("/b.bin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pivane: download failed: not enough free space: need 10.0 MiB, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" MiB free, 9.0 MiB promised to running downloads, 64 MiB kept free"), std::string::npos)
      << r.err;
  EXPECT_TRUE(stateIs(a, "running"));
  // Once the first is cancelled, the second fits.
  ASSERT_EQ(pivane({"downloads", "cancel", a}).status, 0);
  ASSERT_TRUE(ferrox::test::runUntil([&] { return stateIs(a, "cancelled"); }, 10s));
  ASSERT_EQ(pivane({"downloads", "retry", "2"}).status, 0);
  ASSERT_TRUE(ferrox::test::runUntil([&] { return json("2").find("\"received\": 1048576") != std::string::npos; }, 10s))
      << json("2");
}

TEST_F(DownloadObjectsTest, AddRefusesWithNoSpaceWhenNothingIsLeftBesideTheRunningDownloads) {
  // An 80 MiB tmpfs in a mount namespace of the host's own; the test
  // reaches it through the host's /proc/PID/root.
  if (const auto why = restartOnSmallDisk()) GTEST_SKIP() << *why;
  ASSERT_TRUE(host_);
  const std::string inside = "/proc/" + std::to_string(host_->pid()) + "/root" + machinePath(kFolder);

  // The first download holds 1 MiB of its 10 and has 9 promised; another
  // program then takes 8 MiB: 71 MiB free, less 64 kept and 9 promised.
  ferrox::test::ScriptedHttpServer server;
  server.route("/a.bin", ferrox::test::ScriptedReply::truncated(10 << 20, 1 << 20, true));
  server.route("/b.bin", ferrox::test::ScriptedReply::withLength(pattern(1000)));
  const std::string a = add(server.url("/a.bin"));
  ASSERT_TRUE(ferrox::test::runUntil([&] { return json(a).find("\"received\": 1048576") != std::string::npos; }, 10s))
      << json(a);
  {
    std::ofstream filler(inside + "/filler", std::ios::binary);
    ASSERT_TRUE(filler) << inside;
    filler << std::string(8 << 20, 'x');
  }
  const std::vector<std::string> addB{"gdbus", "call", "--session", "--dest", "org.brel.ferrox", "--object-path",
                                      "/org/brel/ferrox", "--method", "org.brel.ferrox.Downloads1.Add",
                                      "{'url': <'" + server.url("/b.bin") + "'>}"};
  auto refused = ferrox::test::runProgram(addB);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find(protocol::kErrorNoSpace), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("not enough free space: need 0.0 MiB, 71.0 MiB free, 9.0 MiB promised to running "
                             "downloads, 64 MiB kept free"),
            std::string::npos)
      << refused.err;
  // Refused before anything was added: no object, no record, no file.
  EXPECT_EQ(json("2"), "");
  EXPECT_EQ(pivane({"downloads", "--json"}).out.find("b.bin"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(inside))
    EXPECT_EQ(e.path().filename().string().find("b.bin"), std::string::npos) << e.path();
  EXPECT_TRUE(stateIs(a, "running"));

  // Once the space is back, the same Add goes through and finishes.
  std::filesystem::remove(inside + "/filler");
  auto accepted = ferrox::test::runProgram(addB);
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "(objectpath '/org/brel/ferrox/downloads/2',)\n");
  ASSERT_TRUE(ferrox::test::runUntil([&] { return stateIs("2", "finished"); }, 10s)) << json("2");
  ASSERT_EQ(pivane({"downloads", "cancel", a}).status, 0);
}

}  // namespace
