// The direct store import: the download it hands the store download queue
// (metadata, assets, the media URL and its escaping, the artwork file),
// and imports that land in the music library through the real media web
// server, in process and through ferrox-host --import-direct.
//
// ferrox-test-lock: media-web-server-port  (the imports go through the product's port)
#include "host_app/media_web_server.h"
#include "hostapi/host_interfaces.h"
#include "import/import_service.h"
#include "platform/core/clock.h"
#include "platform/net/store_services.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/import_env.h"
#include "tests/support/test_env.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using platform::PlistDict;
using platform::PlistValue;
using platform::SSDownload;

// Drives the service's importFile in two setups. In the first, a replaced queue factory keeps each
// SSDownload it is handed, so metadata, asset order and URLs can be read without a transfer. In
// the second, the host's own queue stays in place and a song is followed through the media web
// server into the library, in this process or in a ferrox-host child. The fixture puts the host's
// factory back after a test that replaced it, and stops the server once at the end of the suite.
// The last test looks only at exit codes.
constexpr const char* kServerURL = "http://127.0.0.1:52387/Media/Downloads";

// A store download queue that keeps what it is given.
struct RecordedDownloads {
  // Taken by the factory and by addDownloads when they write. The tests read without it, which
  // relies on the handover being finished when importFile returns.
  std::mutex mutex;
  std::vector<std::string> queueKinds;
  std::vector<std::shared_ptr<SSDownload>> downloads;
  // Counts handovers that came with a non-empty completion function, so 0 means that none was
  // passed. The function itself is never called.
  int completions = 0;
};

// Stands in for the host's manager: it stores the shared pointers and starts no transfer. The
// record is borrowed and has to outlive the manager.
class RecordingManager : public platform::SSDownloadManager {
 public:
  explicit RecordingManager(RecordedDownloads* out) : out_(out) {}
  void addDownloads(std::vector<std::shared_ptr<SSDownload>> downloads, std::function<void()> completion) override {
    std::lock_guard lock(out_->mutex);
    for (auto& d : downloads) out_->downloads.push_back(d);
    out_->completions += completion ? 1 : 0;
  }

 private:
  RecordedDownloads* out_;
};

// Owns its manager by value, so the pointer from downloadManager() is good only as long as the
// queue lives. What was recorded sits outside and survives both.
class RecordingQueue : public platform::SSDownloadQueue {
 public:
  explicit RecordingQueue(RecordedDownloads* out) : manager_(out) {}
  platform::SSDownloadManager* downloadManager() override { return &manager_; }

 private:
  RecordingManager manager_;
};

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The parts of a URL as curl reads them.
struct UrlParts {
  std::string scheme, host, port, path;
};
// Flags of 0 make curl refuse a URL without a scheme, so a bare path gives nullopt. The handle is
// freed on both ways out.
std::optional<UrlParts> partsOf(const std::string& url) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::nullopt;
  }
  UrlParts parts;
  // A part the URL lacks leaves its string empty. With flags 0 the port is reported only if the
  // URL spells it out, not filled in from the scheme. The text is curl's allocation, hence
  // curl_free, which accepts null after a failed get.
  auto get = [&](CURLUPart part, std::string* out) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) == CURLUE_OK) *out = text;
    curl_free(text);
  };
  get(CURLUPART_SCHEME, &parts.scheme);
  get(CURLUPART_HOST, &parts.host);
  get(CURLUPART_PORT, &parts.port);
  get(CURLUPART_PATH, &parts.path);
  curl_url_cleanup(u);
  return parts;
}

// Keeps the order of assets(), so a comparison with the result also checks which asset was added
// first.
std::vector<std::string> assetTypes(const SSDownload& d) {
  std::vector<std::string> types;
  for (const auto& [type, asset] : d.assets()) types.push_back(type);
  return types;
}

// A clock that says what it is told.
class FixedClock : public platform::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return {}; }
  std::chrono::system_clock::time_point wallNow() const override { return wall; }
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(std::chrono::seconds(1482000000));
};

class StoreImportTest : public ferrox::test::DeviceTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function. The wrapper makes this
    // one return too, before the hooks are installed.
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    ferrox::test::installHostAndHooksOnce();
  }
  void TearDown() override {
    // The replacement factory captures this fixture, so it must be gone before the fixture is
    // destroyed. The flag keeps a test that never recorded from installing the empty hostFactory_
    // over the host's.
    if (recording_) platform::setDownloadQueueFactory(std::move(hostFactory_));
    DeviceTest::TearDown();
  }
  // Runs once for the suite, so a server started by one test may still be up in the next. A test
  // that needs the port free stops it itself.
  static void TearDownTestSuite() { hostapp::stopMediaWebServer(); }

  void recordDownloads() {
    recording_ = true;
    hostFactory_ = platform::setDownloadQueueFactory([this](const std::vector<std::string>& kinds) {
      {
        std::lock_guard lock(recorded_.mutex);
        recorded_.queueKinds = kinds;
      }
      return std::make_shared<RecordingQueue>(&recorded_);
    });
  }
  // Imports and returns the one download handed over.
  std::shared_ptr<SSDownload> importOne(const std::string& path, const PlistDict& data,
                                        const std::string& serverURL = kServerURL) {
    recorded_.downloads.clear();
    imports_.importFile(path, data, serverURL);
    EXPECT_EQ(recorded_.downloads.size(), 1u);
    return recorded_.downloads.empty() ? nullptr : recorded_.downloads.back();
  }
  static std::string mediaURLOf(const SSDownload& d) {
    const platform::SSDownloadAsset* media = d.assetOfType(platform::SSDownloadAssetTypeMedia);
    return media ? media->urlRequest.url : std::string("(no media asset)");
  }

  bool recording_ = false;
  platform::SSDownloadQueueFactory hostFactory_;
  RecordedDownloads recorded_;
  // The test's own import service, on a clock of its own.
  FixedClock clock_;
  imports::ImportService imports_{clock_};
};

TEST_F(StoreImportTest, AFileInTheServedDirectoryGetsAMediaURLOnTheWebServer) {
  recordDownloads();
  auto d = importOne("/var/mobile/Media/Downloads/x.m4a", PlistDict{{"duration", 1.0}});
  ASSERT_TRUE(d);
  const auto parts = partsOf(mediaURLOf(*d));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "http");
  EXPECT_EQ(parts->host, "127.0.0.1");
  EXPECT_EQ(parts->port, "52387");
  EXPECT_EQ(parts->path, "/Media/Downloads/x.m4a");
  // The four lines, in order, and nothing else.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "importFile: /var/mobile/Media/Downloads/x.m4a",
                              "fileServerPath: http://127.0.0.1:52387/Media/Downloads/x.m4a",
                              "escapedPath: http://127.0.0.1:52387/Media/Downloads/x.m4a",
                              "urlString: http://127.0.0.1:52387/Media/Downloads/x.m4a",
                          }));
  // Handed to a queue for the media kinds, with no completion.
  EXPECT_EQ(recorded_.queueKinds, platform::SSDownloadQueue::mediaDownloadKinds());
  EXPECT_EQ(recorded_.completions, 0);
}

TEST_F(StoreImportTest, TheServerPathIsEscapedByteForByte) {
  recordDownloads();
  struct Case {
    std::string path;
    std::string url;
  };
  // Escaping works on UTF-8 bytes: é is the two bytes C3 A9 and becomes %C3%A9. A percent sign is
  // escaped as well, so c%d turns into c%25d, while the slash, dot, hyphen, underscore and tilde
  // stay as they are.
  const Case cases[] = {
      {"/var/mobile/Media/Downloads/My Song.m4a", "http://127.0.0.1:52387/Media/Downloads/My%20Song.m4a"},
      {"/var/mobile/Media/Downloads/Café.m4a", "http://127.0.0.1:52387/Media/Downloads/Caf%C3%A9.m4a"},
      {"/var/mobile/Media/Downloads/a#b?c%d&e.m4a", "http://127.0.0.1:52387/Media/Downloads/a%23b%3Fc%25d%26e.m4a"},
      {"/var/mobile/Media/Downloads/sub/x-y_z~1.m4a", "http://127.0.0.1:52387/Media/Downloads/sub/x-y_z~1.m4a"},
      // Outside the directory: the path itself, escaped, with no scheme or host.
      {"/var/mobile/Music/x y.m4a", "/var/mobile/Music/x%20y.m4a"},
      {"/var/mobile/Music/x.m4a", "/var/mobile/Music/x.m4a"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    log_.clear();
    auto d = importOne(tc.path, PlistDict{});
    ASSERT_TRUE(d);
    EXPECT_EQ(mediaURLOf(*d), tc.url);
    // Positions 2 and 3 follow from the four-line order, after importFile and fileServerPath. They
    // hold for each case only because the log is cleared first.
    EXPECT_EQ(log_.indexOf("escapedPath: " + tc.url), 2);
    EXPECT_EQ(log_.indexOf("urlString: " + tc.url), 3);
  }
}

TEST_F(StoreImportTest, MetadataCarriesTheStoreValuesAndTheDurationInMilliseconds) {
  recordDownloads();
  auto d = importOne("/var/mobile/Media/Downloads/x.m4a", PlistDict{{"duration", 0.25}});
  ASSERT_TRUE(d);
  const auto& m = d->metadata();
  EXPECT_EQ(m.kind, "song");
  EXPECT_EQ(m.durationInMilliseconds, 250.0);
  EXPECT_EQ(m.artistName, "Unknown");
  EXPECT_EQ(m.genre, "Unknown");
  EXPECT_EQ(m.releaseYear, 2016);
  // The purchase date is the import's wall time, read from the clock the
  // service was given.
  EXPECT_EQ(m.purchaseDate, clock_.wall);
  clock_.wall += std::chrono::hours(24);
  auto later = importOne("/var/mobile/Media/Downloads/x.m4a", PlistDict{{"duration", 0.25}});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->metadata().purchaseDate, clock_.wall);
  EXPECT_EQ(m.shortDescription, "This is a test");
  EXPECT_EQ(m.longDescription, "This is a long test");
  EXPECT_EQ(m.bundleIdentifier, "com.brel.itunesimport");
  EXPECT_EQ(m.composerName, "Korvel Browser");
  ASSERT_TRUE(m.copyright);
  EXPECT_FALSE(m.copyright->empty());
  // Both keep the extension.
  EXPECT_EQ(m.transactionIdentifier, "x.m4a");
  EXPECT_EQ(m.title, "x.m4a");

  const std::pair<PlistDict, double> durations[] = {
      {PlistDict{{"duration", "12.5"}}, 12500.0},
      {PlistDict{{"duration", int64_t{3}}}, 3000.0},
      {PlistDict{}, 0.0},
      {PlistDict{{"duration", "not a number"}}, 0.0},
  };
  for (const auto& [data, ms] : durations) {
    auto other = importOne("/var/mobile/Media/Downloads/x.m4a", data);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->metadata().durationInMilliseconds, ms);
  }
}

TEST_F(StoreImportTest, ImageDataIsWrittenBesideTheFileAndAddedBeforeTheMedia) {
  recordDownloads();
  // Without: the media asset only, and no file written.
  auto plain = importOne("/var/mobile/Media/Downloads/x.m4a", PlistDict{{"duration", 1.0}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(assetTypes(*plain), std::vector<std::string>{"media"});
  // Has to be checked before the loop below, whose first case writes this very file.
  EXPECT_FALSE(std::filesystem::exists(machinePath("/var/mobile/Media/Downloads/x.jpeg")));

  struct Case {
    std::string path;
    std::string artworkPath;
  };
  // Only the last extension is replaced, so a.b.m4a gives a.b.jpeg. A name without one has .jpeg
  // appended.
  const Case cases[] = {
      {"/var/mobile/Media/Downloads/x.m4a", "/var/mobile/Media/Downloads/x.jpeg"},
      {"/var/mobile/Media/Downloads/track", "/var/mobile/Media/Downloads/track.jpeg"},
      {"/var/mobile/Media/Downloads/a.b.m4a", "/var/mobile/Media/Downloads/a.b.jpeg"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    writeMachineFile(tc.artworkPath, "an older picture, replaced");
    auto d = importOne(tc.path, PlistDict{{"duration", 1.0}, {"imageData", PlistValue::data(bytesOf("JPEG!"))}});
    ASSERT_TRUE(d);
    EXPECT_EQ(assetTypes(*d), (std::vector<std::string>{"artwork", "media"}));
    // The URL carries the device path, not the path under the test's root. As that path starts
    // with a slash, the result has three after "file:".
    EXPECT_EQ(d->assetOfType("artwork")->urlRequest.url, "file://" + tc.artworkPath);
    EXPECT_EQ(readMachineFile(tc.artworkPath), "JPEG!");
  }
}

// Both roads in belong to the sequence that built the service: a call from
// another thread stops at the call.
TEST_F(StoreImportTest, AnImportOffTheServicesSequenceStopsAtTheCall) {
  // The dying child runs afresh (a thread in a fork of a threaded process
  // is refused by ThreadSanitizer).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  recordDownloads();
  const std::string path = "/var/mobile/Media/Downloads/x.m4a";
  const PlistValue duration(1.0);
  // (The fixture keeps the log: the abort is what shows.)
  EXPECT_EXIT(std::thread([&] { imports_.importFile(path, PlistDict{{"duration", 1.0}}, kServerURL); }).join(),
              testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(std::thread([&] { imports_.importFileWithQo(&path, &duration); }).join(),
              testing::KilledBySignal(SIGABRT), "");
  // On its own thread it still imports.
  EXPECT_TRUE(importOne(path, PlistDict{{"duration", 1.0}}));
}

TEST_F(StoreImportTest, TheHostsDownloadManagerPutsTheSongIntoTheLibraryThroughTheWebServer) {
  hostapp::startMediaWebServer();  // as --import-direct does; the import itself never starts it
  writeMachineFile("/var/mobile/Media/Downloads/Direct #1 é.m4a", "direct audio bytes");
  imports_.importFile(
      "/var/mobile/Media/Downloads/Direct #1 é.m4a",
      PlistDict{{"duration", 0.25}, {"imageData", PlistValue::data(bytesOf("JPEG!"))}}, kServerURL);

  ASSERT_TRUE(ferrox::test::waitForLibraryTracks(1));
  const auto tracks = ferrox::test::libraryTracks();
  ASSERT_EQ(tracks.size(), 1u);
  const platform::LibraryTrack& t = tracks[0];
  EXPECT_EQ(t.importedBy, platform::kImportedByStore);
  EXPECT_EQ(t.sourceURL, "http://127.0.0.1:52387/Media/Downloads/Direct%20%231%20%C3%A9.m4a");
  EXPECT_EQ(readMachineFile(t.filePath), "direct audio bytes");
  EXPECT_EQ(t.title, "Direct #1 é.m4a");
  EXPECT_EQ(t.transactionIdentifier, "Direct #1 é.m4a");
  EXPECT_EQ(t.artist, "Unknown");
  EXPECT_EQ(t.genre, "Unknown");
  EXPECT_EQ(t.durationMilliseconds, 250.0);
  EXPECT_EQ(t.year, 2016);
  EXPECT_EQ(t.composer, "Korvel Browser");
  EXPECT_EQ(t.bundleIdentifier, "com.brel.itunesimport");
  EXPECT_EQ(t.shortDescription, "This is a test");
  EXPECT_EQ(t.longDescription, "This is a long test");
  EXPECT_EQ(t.purchaseDate, std::optional<double>(1482000000.0));  // the clock the service was given
  EXPECT_EQ(t.artwork, bytesOf("JPEG!"));
}

TEST_F(StoreImportTest, ADownloadTheManagerCannotFetchIsLoggedAndDropped) {
  hostapp::startMediaWebServer();
  const std::string cases[] = {
      "/var/mobile/Media/Downloads/NotThere.m4a",  // the server answers 404
      "/var/mobile/Music/Outside.m4a",             // no scheme, no host
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    writeMachineFile("/var/mobile/Music/Outside.m4a", "outside");
    log_.clear();
    imports_.importFile(path, PlistDict{{"duration", 1.0}}, kServerURL);
    const std::string prefix = "store download " + path.substr(path.rfind('/') + 1) + ": cannot fetch: ";
    ASSERT_TRUE(ferrox::test::runUntil([&] { return log_.indexOfPrefix(prefix) >= 0; }));
  }
  EXPECT_TRUE(ferrox::test::libraryTracks().empty());
}

TEST_F(StoreImportTest, HostProgramImportsDirectlyFromTheCommandLine) {
  // A bus of the test's own: a host on a shared one would meet another
  // test's host there.
  std::string busError;
  if (ferrox::test::privateBusAddress(&busError).empty()) GTEST_SKIP() << "no session bus: " << busError;
  hostapp::stopMediaWebServer();  // the port is the host program's in this test
  writeMachineFile("/var/mobile/Media/Downloads/From Host.m4a", "host audio");
  const std::string image = root_ + "/picture.jpg";  // any file of the user's
  std::ofstream(image, std::ios::binary) << "PICTURE";

  ferrox::test::Child host({ferrox::test::binDir() + "/ferrox-host", "--root", root_, "--log-stderr", "--import-direct",
                            machinePath("/var/mobile/Media/Downloads/From Host.m4a"), "--duration", "1.5", "--artwork",
                            image});
  ASSERT_TRUE(host.waitForOutput("store download From Host.m4a: added to the library", std::chrono::seconds(20)));
  // Stopped before the library is read, so the child can no longer be changing it.
  EXPECT_EQ(host.stop(SIGTERM), 0);
  const auto tracks = ferrox::test::libraryTracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].title, "From Host.m4a");
  EXPECT_EQ(tracks[0].durationMilliseconds, 1500.0);
  EXPECT_EQ(tracks[0].artwork, bytesOf("PICTURE"));
  EXPECT_EQ(readMachineFile(tracks[0].filePath), "host audio");
}

// Uses no fixture, as the child is expected to end by itself with status 2 within ten seconds. The
// last argument differs in each case and names it in a failure.
TEST(StoreImportOptionsTest, MisusedOptionsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--duration", "3"},                    // without --import-direct
      {"--import-direct", "relative/x.m4a"},  // neither a device path nor under the root
      {"--import-direct", "/var/x.m4a", "--duration", "soon"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {ferrox::test::binDir() + "/ferrox-host", "--root", "/tmp/ferrox-unused-root"};
    argv.insert(argv.end(), args.begin(), args.end());
    ferrox::test::Child host(argv);
    EXPECT_EQ(host.wait(std::chrono::seconds(10)), 2) << args.back();
  }
}

}  // namespace
