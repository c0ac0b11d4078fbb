// The download queue: refused payloads, the duplicate check on the waiting
// operations, the three completion outcomes in the download list (with the
// real ffmpeg and the import into the music library), and the chime.
//
// ferrox-test-lock: media-web-server-port  (converted downloads are imported through the product's port)
#include "downloads/audio_fix.h"
#include "downloads/download_client.h"
#include "downloads/download_list.h"
#include "downloads/download_operation.h"
#include "downloads/download_service.h"
#include "downloads/download_signals.h"
#include "host/download_import_link.h"
#include "import/import_service.h"
#include "host_app/companion_files.h"
#include "host_app/media_web_server.h"
#include "platform/bus/bus_connection.h"
#include "platform/bus/bus_signals.h"
#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/files/child_process.h"
#include "platform/files/child_registry.h"
#include "platform/files/file_manager.h"
#include "platform/files/sound.h"
#include "platform/plist/plist_codec.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/download_env.h"
#include "tests/support/httplib_server.h"
#include "tests/support/import_env.h"
#include "tests/support/progress_listener.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using ferrox::test::runUntil;
using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;

// Where finished downloads are looked for. A converted one leaves this folder, and the tests check
// its imported copy elsewhere.
constexpr const char* kFolder = "/var/mobile/Library/Application Support/vemi/Downloads";
// With this device no chime can sound, so each request for one leaves a log line that the tests
// can count.
constexpr const char* kNoDevice = "ferrox_test_no_such_device";
// Used as a prefix only: whatever reason follows the colon is not compared.
const std::string kNoDeviceLine = "no sound device to play /Applications/Pivane.app/complete.aif on: ";

class DownloadQueueTest : public ferrox::test::BusTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BusTest::SetUp());
    if (IsSkipped()) return;
    listener_ = std::make_unique<ferrox::test::ProgressListener>();
    hostapp::installCompanionFiles();
    platform::setSoundDeviceForTesting(kNoDevice);
    downloads_ = std::make_unique<ferrox::test::TestDownloads>(importLink_);
    ASSERT_TRUE(service().downloadQueue()->operations().empty());
  }
  void TearDown() override {
    runUntil([] { return VxDownloadOperation::liveCount() == 0; }, 20s);
    // The service's list writes for this device root end with it.
    downloads_.reset();
    downloads::setDownloadTimeoutForTesting(0ms);
    EXPECT_EQ(VxDownloadOperation::liveCount(), 0);
    platform::waitForSoundsToFinish(10s);
    platform::setSoundDeviceForTesting("");
    downloads::setFfmpegPathForTesting("");
    listener_.reset();
    BusTest::TearDown();
  }
  static void TearDownTestSuite() { hostapp::stopMediaWebServer(); }

  downloads::DownloadService& service() { return downloads_->service(); }
  void add(const PlistDict& payload) { service().addDownloadToQueue(&payload); }

  // Searching backwards from position 0 can match only at the start of the line, and each match
  // adds 1 to the count.
  size_t linesStartingWith(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : log_.lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  PlistArray readRawList() const {
    auto bytes = platform::readFile(downloads::kDownloadListPath);
    if (!bytes) return {};
    auto value = platform::parsePlist(bytes->data(), bytes->size());
    return value && value->asArray() ? *value->asArray() : PlistArray();
  }
  // The list without the service's own keys (its number and state), which
  // statesInList shows.
  PlistArray readList() const {
    PlistArray list = readRawList();
    for (PlistValue& v : list)
      if (PlistDict* d = v.asDict()) {
        d->erase(downloads::kRecordNumberKey);
        d->erase(downloads::kRecordStateKey);
      }
    return list;
  }
  std::vector<std::string> statesInList() const {
    std::vector<std::string> states;
    for (const PlistValue& v : readRawList()) {
      const std::string* state = platform::stringForKey(v.asDict(), downloads::kRecordStateKey);
      states.push_back(state ? *state : "-");
    }
    return states;
  }
  void writeList(const PlistArray& list) const {
    auto xml = platform::writePlistXML(PlistValue(list));
    ASSERT_TRUE(xml);
    ASSERT_FALSE(platform::createDirectory(downloads::kAppDataDirectory, true));
    ASSERT_FALSE(platform::writeFileAtomically(downloads::kDownloadListPath, *xml));
  }

  std::unique_ptr<ferrox::test::ProgressListener> listener_;
  // The test's own downloads service; a converted download is imported
  // through an import service of the test's own.
  imports::ImportService imports_{platform::systemClock()};
  VxDownloadImportLink importLink_{platform::mainContext(), imports_};
  std::unique_ptr<ferrox::test::TestDownloads> downloads_;
};

// The duration is in seconds: 215 here appears as 215000 milliseconds in the music library.
PlistDict payload(const std::string& title, const std::string& url, const std::string& outputFilename) {
  return PlistDict{{"title", title}, {"url", url}, {"outputFilename", outputFilename}, {"duration", 215}};
}

TEST_F(DownloadQueueTest, BadPayloadsAreRefusedWithOneLineAndNothingElse) {
  const std::string url = "http://127.0.0.1:9/Song.mp3";
  auto without = [&](const char* key) {
    PlistDict p = payload("T", url, "Song.mp3");
    p.erase(key);
    return p;
  };
  auto with = [&](const char* key, PlistValue value) {
    PlistDict p = payload("T", url, "Song.mp3");
    p.set(key, std::move(value));
    return p;
  };
  const std::vector<std::optional<PlistDict>> bad{
      std::nullopt,
      without("url"),
      with("url", int64_t{5}),
      with("url", "file:///etc/passwd"),
      with("url", "ftp://127.0.0.1/Song.mp3"),
      with("url", "not a url"),
      with("url", "http://"),
      without("outputFilename"),
      with("outputFilename", PlistValue(true)),
      with("outputFilename", ""),
      with("outputFilename", "."),
      with("outputFilename", ".."),
      with("outputFilename", "../../../../etc/cron.d/x"),
      with("outputFilename", "sub/Song.mp3"),
      with("outputFilename", std::string(252, 'n') + ".mp3"),  // beyond the file-name limit
      without("duration"),
      with("duration", "three minutes"),
      with("duration", "12abc"),
      with("duration", int64_t{-1}),
      with("duration", 1e300),
      with("duration", int64_t{INT64_MAX}),
      with("duration", PlistValue(PlistArray{})),
      with("title", int64_t{7}),
  };
  for (const auto& p : bad) {
    SCOPED_TRACE(p ? platform::describe(*p) : "(no payload)");
    log_.clear();
    service().addDownloadToQueue(p ? &*p : nullptr);
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("add download: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("add download refused: ", 0), 0u) << lines[1];
    EXPECT_TRUE(service().downloadQueue()->operations().empty());
  }
  ferrox::test::runFor(50ms);
  EXPECT_EQ(linesStartingWith("Download state: "), 0u);
  EXPECT_FALSE(platform::fileExists("/etc/cron.d/x"));
  EXPECT_FALSE(platform::fileExists(downloads::kDownloadListPath));
}

TEST_F(DownloadQueueTest, ACallOffTheLoopsThreadStopsAtTheCall) {
#if defined(__SANITIZE_THREAD__)
  // The death is a fork of this process, which has threads (the transfer
  // lanes, the list store's); ThreadSanitizer ends such a fork as soon as
  // it starts a thread, before the call can be made.
  GTEST_SKIP() << "a fork of a process with threads cannot start one under ThreadSanitizer";
#endif
  // The service is bound to the loop's thread by its first call, and so is
  // an operation it hands out by its making.
  EXPECT_EQ(service().downloadCount(), 0u);
  const PlistDict p = payload("T", "http://127.0.0.1:9/Song.mp3", "Song.mp3");
  auto op = VxDownloadOperation::initWithInfo(p, nullptr, downloads_->shared());
  // (The fixture keeps the log: the abort is what shows.)
  EXPECT_EXIT(std::thread([&] { service().addDownloadToQueue(&p); }).join(), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(std::thread([&] { service().setMaxTransfers(2); }).join(), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(std::thread([&] { op->stop(downloads::CancelMode::discard); }).join(), testing::KilledBySignal(SIGABRT),
              "");
  // On its own thread the service still takes the download.
  op.reset();
  add(p);
  EXPECT_EQ(service().downloadCount(), 1u);
}

TEST_F(DownloadQueueTest, DuplicateTitleIsRefusedWhileTheFirstWaitsOrRuns) {
  ferrox::test::HttplibServer server;
  std::atomic<bool> release{false};
  server.server().Get("/Song.mp3", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content(std::string(200000, 's'), "audio/mpeg");
  });
  server.start();
  const std::string url = server.url("/Song.mp3");

  // Before the main loop has run anything: the second is refused.
  add(payload("Song", url, "Song.mp3"));
  add(payload("Song", url, "Song.mp3"));
  EXPECT_EQ(log_.count("operation already exists, dont add it again!"), 1u);
  // Other letter case, no title at all, or a number as a string: different.
  add(payload("song", url, "Song.mp3"));
  PlistDict untitled = payload("", url, "Song.mp3");
  untitled.erase("title");
  add(untitled);
  add(untitled);
  EXPECT_EQ(log_.count("operation already exists, dont add it again!"), 1u);
  ASSERT_EQ(service().downloadQueue()->operations().size(), 4u);

  // While the first one's transfer runs, its title is still taken: the list
  // knows the download by it.
  ASSERT_TRUE(runUntil([&] { return linesStartingWith("Download state: 1") == 4; }));
  EXPECT_TRUE(service().downloadQueue()->operations().empty());
  add(payload("Song", url, "Song.mp3"));
  EXPECT_EQ(log_.count("operation already exists, dont add it again!"), 2u);

  // Once it has finished, the title may be downloaded again.
  release = true;
  ASSERT_TRUE(runUntil([&] { return log_.count("download completed!") == 4; }, 20s));
  ASSERT_TRUE(runUntil([&] {
    return service().download(1) &&
           service().download(1)->phase == downloads::DownloadPhase::finished;
  }));
  add(payload("Song", url, "Song.mp3"));
  EXPECT_EQ(log_.count("operation already exists, dont add it again!"), 2u);
  ASSERT_TRUE(runUntil([&] { return log_.count("download completed!") == 5; }, 20s));
  EXPECT_EQ(readMachineFile(std::string(kFolder) + "/Song.mp3"), std::string(200000, 's'));
  // The chime was asked for after every completion (there is no device here).
  ASSERT_TRUE(runUntil([&] { return linesStartingWith(kNoDeviceLine) == 5; }));
  ferrox::test::runFor(50ms);
  EXPECT_EQ(log_.count("download completed!"), 5u);
}

TEST_F(DownloadQueueTest, TransfersBeyondTheBoundWaitInOrderAndCountForTheDuplicateCheck) {
  // Every transfer stalls after its head and ends at the silence limit.
  ferrox::test::ScriptedHttpServer server;
  for (int i = 0; i < 4; ++i)
    server.route("/s" + std::to_string(i) + ".mp3", ferrox::test::ScriptedReply::truncated(1000, 10, true));
  downloads::setDownloadTimeoutForTesting(1s);
  service().setMaxTransfers(1);
  for (int i = 0; i < 4; ++i)
    add(payload("T" + std::to_string(i), server.url("/s" + std::to_string(i) + ".mp3"),
                "s" + std::to_string(i) + ".mp3"));
  ASSERT_TRUE(runUntil([&] { return server.requests().size() == 1; }));
  ferrox::test::runFor(150ms);
  EXPECT_EQ(server.requests().size(), 1u) << "one transfer at a time";
  EXPECT_EQ(service().waitingTransfers(), 3u);

  // A title that waits for a transfer is a duplicate, and so is one whose
  // transfer runs.  A duplicate of the same file shares the waiting one's
  // outcome; one of another file hears that it was refused.
  std::vector<std::string> failed;
  platform::BusSignalMatch match;
  match.path = "/org/brel/ferrox";
  match.interface = downloads::kDownloadsInterface;
  match.member = downloads::kFailedSignal;
  platform::BusSignalSubscription signals(
      platform::BusConnection::mainConnection(), match, [&](const std::string&, const std::vector<platform::BusSignalValue>& a) {
        // The stalled transfers fail too, in their time; only refusals count here.
        if (a.size() == 3 && std::get<std::string>(a[2]) == "operation already exists, dont add it again!")
          failed.push_back(std::get<std::string>(a[0]) + "|" + std::get<std::string>(a[1]));
      });
  ASSERT_TRUE(runUntil([&] { return signals.state() != platform::BusSignalSubscription::State::Pending; }));
  service().startService(platform::MessageCenter::centerNamed("org.brel.ferrox"));
  add(payload("T2", server.url("/s2.mp3"), "s2.mp3"));
  add(payload("T2", server.url("/s2.mp3"), "other.mp3"));
  EXPECT_EQ(log_.count("operation already exists, dont add it again!"), 2u);
  ASSERT_TRUE(runUntil([&] { return !failed.empty(); }));
  ferrox::test::runFor(50ms);
  EXPECT_EQ(failed, std::vector<std::string>{"T2|other.mp3"});
  add(payload("T0", server.url("/s0.mp3"), "again.mp3"));
  EXPECT_EQ(log_.count("operation already exists, dont add it again!"), 3u);
  ASSERT_TRUE(runUntil([&] { return failed.size() == 2; }));
  EXPECT_EQ(failed, (std::vector<std::string>{"T2|other.mp3", "T0|again.mp3"}));
  EXPECT_EQ(service().waitingTransfers(), 3u);

  ASSERT_TRUE(runUntil([&] { return linesStartingWith("download failed: ") == 4; }, 20s));
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(ferrox::test::requestPath(r));
  EXPECT_EQ(paths, (std::vector<std::string>{"/s0.mp3", "/s1.mp3", "/s2.mp3", "/s3.mp3"}));
  EXPECT_EQ(service().runningTransfers(), 0u);
  EXPECT_EQ(service().waitingTransfers(), 0u);
}

// Makes a second of real AAC audio (ADTS) with ffmpeg itself.
std::string makeAac(const std::string& machinePath) {
  platform::ChildProcess make(platform::ChildRegistry::shared(), downloads::kFfmpegPath, {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a",
                                                       "aac", "-f", "adts", "-y", machinePath});
  EXPECT_FALSE(make.launch());
  EXPECT_EQ(make.waitUntilExit(), 0);
  std::ifstream in(machinePath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DownloadQueueTest, TheThreeCompletionOutcomesInTheList) {
  ferrox::test::installHostAndHooksOnce();
  const std::string aac = makeAac(root_ + "/source.aac");
  ASSERT_GT(aac.size(), 1000u);

  ferrox::test::HttplibServer server;
  server.server().Get(R"(/media/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (name.size() > 4 && name.substr(name.size() - 4) == ".aac")
      res.set_content(aac, "audio/aac");
    else
      res.set_content("body of " + name, "application/octet-stream");
  });
  server.start();

  const PlistDict plain = payload("Plain", server.url("/media/Clip.mp4"), "Clip.mp4");
  const PlistDict tune = payload("Tune", server.url("/media/Tune.m4a"), "Tune.m4a");
  const PlistDict song = payload("My Song", server.url("/media/My%20Song.aac"), "My Song.aac");
  auto stored = [](PlistDict p) {
    p.set("inProgress", true);
    p.set("addedByApp", "kept unless replaced");
    return p;
  };
  const PlistDict other = stored(payload("Other", "http://127.0.0.1:9/x.mp4", "x.mp4"));
  ASSERT_NO_FATAL_FAILURE(
      writeList({PlistValue(stored(plain)), PlistValue(other), PlistValue(stored(tune)), PlistValue(stored(song))}));

  add(plain);
  add(tune);
  add(song);
  ASSERT_TRUE(runUntil([&] { return log_.count("download completed!") == 3; }, 60s));

  PlistDict plainAfter = stored(plain);
  plainAfter.set("inProgress", false);
  PlistDict songAfter = song;
  songAfter.set("outputFilename", "My Song.m4a");
  songAfter.set("inProgress", false);
  const PlistArray expected{PlistValue(plainAfter), PlistValue(other), PlistValue(tune), PlistValue(songAfter)};
  EXPECT_TRUE(runUntil([&] { return readList() == expected; }, 10s)) << platform::describe(PlistValue(readList()));
  // The service's own keys: each download's state; the record nobody sent
  // is left as the app wrote it.
  EXPECT_EQ(statesInList(), (std::vector<std::string>{"finished", "-", "finished", "finished"}));

  EXPECT_EQ(readMachineFile(std::string(kFolder) + "/Clip.mp4"), "body of Clip.mp4");
  EXPECT_EQ(readMachineFile(std::string(kFolder) + "/Tune.m4a"), "body of Tune.m4a");
  EXPECT_FALSE(platform::fileExists(std::string(kFolder) + "/My Song.aac")) << "the converted download is removed";
  EXPECT_EQ(readMachineFile("/var/mobile/Media/Downloads/My Song.m4a").substr(4, 4), "ftyp");
  ASSERT_TRUE(ferrox::test::waitForLibraryTracks(1));
  const auto tracks = ferrox::test::libraryTracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].title, std::optional<std::string>("My Song"));
  EXPECT_EQ(tracks[0].durationMilliseconds, std::optional<double>(215000));
  EXPECT_EQ(log_.indexOfPrefix("+[<QoiTunesImportHelper: "), log_.indexOf(" = 1") - 1)
      << testing::PrintToString(log_.lines());
  // The aac's state 5 comes once the conversion has been started, before
  // the import and completion that the conversion's worker runs.
  const int songLocated = log_.indexOf("downloadLocation: " + std::string(kFolder) + "/My Song.aac");
  ASSERT_GE(songLocated, 0);
  EXPECT_LT(log_.indexOf("Download state: 5", songLocated), log_.indexOfPrefix("+[<QoiTunesImportHelper: "));

  // A conversion that fails: the download keeps its own name, nothing is
  // imported, and the record is finished under that name.
  const std::string standIn = root_ + "/failing-ffmpeg";
  std::ofstream(standIn) << "#!/bin/sh\nexit 1\n";
  ::chmod(standIn.c_str(), 0755);
  downloads::setFfmpegPathForTesting(standIn);
  const PlistDict broken = payload("Broken", server.url("/media/Broken.aac"), "Broken.aac");
  ASSERT_NO_FATAL_FAILURE(writeList({PlistValue(stored(broken))}));
  log_.clear();
  add(broken);
  ASSERT_TRUE(runUntil([&] { return log_.count("download completed!") == 1; }, 30s));
  PlistDict brokenAfter = stored(broken);
  brokenAfter.set("inProgress", false);
  EXPECT_TRUE(runUntil([&] { return readList() == PlistArray{PlistValue(brokenAfter)}; }, 10s))
      << platform::describe(PlistValue(readList()));
  EXPECT_TRUE(readMachineFile(std::string(kFolder) + "/Broken.aac") == aac);
  EXPECT_EQ(ferrox::test::libraryTracks().size(), 1u);
  EXPECT_EQ(log_.indexOfPrefix("+[<QoiTunesImportHelper: "), -1);
}

// A rule such as that of std::filesystem::path, which sees no extension in a name like ".m4a",
// would treat all three downloads as plain files. Here ".m4a" and ".aac" must take their own
// routes, and only ".hidden" the plain one.
TEST_F(DownloadQueueTest, NamesThatAreAllExtensionAreTakenByTheirExtension) {
  ferrox::test::installHostAndHooksOnce();
  const std::string aac = makeAac(root_ + "/source.aac");
  ASSERT_GT(aac.size(), 1000u);
  ferrox::test::HttplibServer server;
  // Neither URL path ends in an extension, so the outcome has to come from outputFilename.
  server.server().Get("/aac",
                      [&](const httplib::Request&, httplib::Response& res) { res.set_content(aac, "audio/aac"); });
  server.server().Get("/other",
                      [&](const httplib::Request&, httplib::Response& res) { res.set_content("other", "x/y"); });
  server.start();

  const PlistDict m4a = payload("M", server.url("/other"), ".m4a");
  const PlistDict hidden = payload("H", server.url("/other"), ".hidden");
  const PlistDict dotAac = payload("A", server.url("/aac"), ".aac");
  auto stored = [](PlistDict p) {
    p.set("inProgress", true);
    p.set("addedByApp", 1);
    return p;
  };
  writeList({PlistValue(stored(m4a)), PlistValue(stored(hidden)), PlistValue(stored(dotAac))});
  // ".m4a" first: the conversion of ".aac" writes its ".m4a" beside it.
  add(m4a);
  add(hidden);
  ASSERT_TRUE(runUntil([&] { return log_.count("download completed!") == 2; }, 20s));
  add(dotAac);
  ASSERT_TRUE(runUntil([&] { return log_.count("download completed!") == 3; }, 60s));

  PlistDict hiddenAfter = stored(hidden);
  hiddenAfter.set("inProgress", false);
  PlistDict converted = dotAac;
  // With nothing before the extension, replacing ".aac" leaves just ".m4a".
  converted.set("outputFilename", ".m4a");
  converted.set("inProgress", false);
  const PlistArray expected{PlistValue(m4a), PlistValue(hiddenAfter), PlistValue(converted)};
  EXPECT_TRUE(runUntil([&] { return readList() == expected; }, 10s)) << platform::describe(PlistValue(readList()));
  EXPECT_EQ(readMachineFile("/var/mobile/Media/Downloads/.m4a").substr(4, 4), "ftyp");
  EXPECT_FALSE(platform::fileExists(std::string(kFolder) + "/.aac"));
  EXPECT_EQ(readMachineFile(std::string(kFolder) + "/.hidden"), "other");
}

// The AIFF's sample data, turned into the little-endian samples a raw
// 16-bit ALSA file device writes.
std::string aiffSamplesLittleEndian(const std::vector<uint8_t>& aiff) {
  // In an AIFF chunk the name is followed by a big-endian size at +4, then for SSND an offset at
  // +8, a block size at +12 and the data from +16 plus the offset.
  const std::string bytes(aiff.begin(), aiff.end());
  const size_t ssnd = bytes.find("SSND");
  // The caller's check on the length catches this empty result.
  if (ssnd == std::string::npos) return {};
  // Each byte goes through uint8_t first, because a signed char of 0x80 or more would otherwise
  // spread its sign over the higher bits. The bytes 00 00 03 F0 give 1008.
  const auto u32 = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  const uint32_t size = u32(ssnd + 4);
  const uint32_t offset = u32(ssnd + 8);
  // The chunk size also counts the offset and block size fields, eight bytes together. A size of
  // 1008 with offset 0 therefore means 1000 bytes of samples.
  std::string samples = bytes.substr(ssnd + 16 + offset, size - 8 - offset);
  // Swaps the two bytes of each 16-bit sample; the bound i + 1 leaves an odd last byte alone.
  for (size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
  return samples;
}

TEST_F(DownloadQueueTest, TheChimeIsPlayedWholeOrOneLineSaysWhyNot) {
  const std::string expected = aiffSamplesLittleEndian(hostapp::completionChimeAiff());
  ASSERT_GT(expected.size(), 1000u);

  // ALSA's file device stands in for a sound card.
  const std::string played = root_ + "/played.raw";
  platform::setSoundDeviceForTesting("file:FILE=" + played + ",FORMAT=raw");
  const auto began = std::chrono::steady_clock::now();
  service().playCompleteSound();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms) << "the caller does not wait for the sound";
  ASSERT_TRUE(platform::waitForSoundsToFinish(10s));
  std::ifstream in(played, std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(written == expected) << written.size() << " bytes played of " << expected.size();
  EXPECT_TRUE(log_.lines().empty());

  // No such device: one line, and the service goes on.
  platform::setSoundDeviceForTesting(kNoDevice);
  service().playCompleteSound();
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].rfind(kNoDeviceLine, 0), 0u) << log_.lines()[0];

  // No sound file: nothing played, nothing said.
  log_.clear();
  ASSERT_FALSE(platform::removeItem(hostapp::kCompletionSoundPath));
  service().playCompleteSound();
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace

namespace {

// The companion hears every chunk; the Progress signal comes at most every
// 100 ms of a download, and the last fraction comes before Finished.
TEST_F(DownloadQueueTest, TheProgressSignalIsThrottledAndItsLastFractionComesBeforeFinished) {
  ferrox::test::ScriptedHttpServer server;
  const std::string body(60 * 3000, 'p');
  server.route("/Slow.mp3", ferrox::test::ScriptedReply::withLength(body, 3000, 25ms));

  struct Seen {
    std::string member;
    double fraction = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Seen> seen;
  platform::BusSignalMatch match;
  match.path = "/org/brel/ferrox";
  match.interface = downloads::kDownloadsInterface;
  platform::BusSignalSubscription signals(
      platform::BusConnection::mainConnection(), match, [&](const std::string& member, const std::vector<platform::BusSignalValue>& a) {
        if (a.empty() || std::get<std::string>(a[0]) != "Slow") return;
        Seen s{member, 0, std::chrono::steady_clock::now()};
        if (member == downloads::kProgressSignal && a.size() == 3) s.fraction = std::get<double>(a[2]);
        seen.push_back(s);
      });
  ASSERT_TRUE(runUntil([&] { return signals.state() != platform::BusSignalSubscription::State::Pending; }));
  service().startService(platform::MessageCenter::centerNamed("org.brel.ferrox"));
  const auto began = std::chrono::steady_clock::now();
  add(payload("Slow", server.url("/Slow.mp3"), "Slow.mp3"));
  ASSERT_TRUE(runUntil([&] { return !seen.empty() && seen.back().member == downloads::kFinishedSignal; }, 20s));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(listener_->sendMarker("drained"));

  const size_t messages = listener_->messagesFor("Slow.mp3").size();
  std::vector<Seen> progress;
  for (const auto& s : seen)
    if (s.member == downloads::kProgressSignal) progress.push_back(s);
  ASSERT_GE(progress.size(), 3u);
  EXPECT_GT(messages, progress.size() * 2) << "the companion still hears every chunk";
  // Each signal but the held last one waits 100 ms after the one before
  // (less what the bus takes to pass it on).
  for (size_t i = 1; i + 1 < progress.size(); ++i) EXPECT_GE(progress[i].at - progress[i - 1].at, 80ms) << i;
  EXPECT_LE(progress.size(), static_cast<size_t>(took / 100ms) + 2);
  EXPECT_EQ(progress.back().fraction, 1.0);
  EXPECT_EQ(seen.back().member, downloads::kFinishedSignal);
}

}  // namespace
