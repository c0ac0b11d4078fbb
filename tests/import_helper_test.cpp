// The import through the outside import helper: the metadata the service
// builds, the logging replacement's two lines, and the import landing in
// the music library through the real media web server.
//
// ferrox-test-lock: media-web-server-port  (the import's server URL is the product's)
#include "host/download_import_link.h"
#include "host_app/media_web_server.h"
#include "hostapi/host_interfaces.h"
#include "import/import_hooks.h"
#include "import/import_service.h"
#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/files/device_root.h"
#include "tests/support/import_env.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using platform::PlistDict;
using platform::PlistValue;

constexpr const char* kArtwork = "/Applications/Pivane.app/GenericArtwork.png";
// Only the eight signature bytes are those of a PNG. The tests compare the artwork byte for byte,
// so plain text does for the rest.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "artwork-bytes";

// What reached the import helper, when a test puts this recorder in the
// place of the helper's own implementation (behind the logging hook).
struct HelperCall {
  // Held by value, because the recorder is handed references and the tests look at the call after
  // it has returned.
  std::string path, mediaKind, serverURL;
  PlistDict metadata;
};
// Global because the recorder is a plain function with no object to keep state in. SetUp empties
// it, and tests that import several times clear it between cases.
std::vector<HelperCall> g_calls;
int recordingImport(void*, platform::SEL, const std::string& path, const std::string& mediaKind,
                    const PlistDict& metadata, const std::string& serverURL) {
  // The initialiser follows the member order of HelperCall, with metadata last, not the parameter
  // order. The three strings have the same type, so the compiler would not notice a swap.
  g_calls.push_back({path, mediaKind, serverURL, metadata});
  // The real helper's results seen in these tests are 1 and 0, so a logged 7 can only have come
  // from the recorder.
  return 7;
}

// Runs an import service of its own against the device root of the test. By default the import
// goes on to the real helper; a test that only wants to see the arguments calls
// recordHelperCalls() first.
class ImportHelperTest : public ferrox::test::DeviceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    ferrox::test::installHostAndHooksOnce();
    // An import is abandoned when the artwork cannot be read, so each test starts with a readable
    // one.
    writeMachineFile(kArtwork, kPng);
    g_calls.clear();
  }
  void TearDown() override {
    // The pointer is global and outlives the test: left in place, the recorder would also swallow
    // the imports of later tests that need the real helper. realHelper_ is null when the test
    // never replaced it.
    if (realHelper_) VxOriginalImportAudioFile = realHelper_;
    DeviceTest::TearDown();
  }
  // The server is stopped once for the whole suite, not after each test, so a test may find it
  // already running from an earlier one.
  static void TearDownTestSuite() { hostapp::stopMediaWebServer(); }

  // Call it once per test at most. A second call would save the recorder as the real helper, and
  // TearDown would then put the recorder back.
  void recordHelperCalls() {
    realHelper_ = VxOriginalImportAudioFile;
    // Only the implementation behind the logging hook changes, so the call and its result are
    // still logged while recording.
    VxOriginalImportAudioFile = platform::toIMP(&recordingImport);
  }
  // Always passes both arguments. The cases with a missing path or duration call importFileWithQo
  // themselves with a null pointer.
  void import(const std::string& path, const PlistValue& duration) { imports_.importFileWithQo(&path, &duration); }

  platform::IMP realHelper_ = nullptr;
  // The test's own import service, on the machine's clock.
  imports::ImportService imports_{platform::systemClock()};
};

TEST_F(ImportHelperTest, HandsTheHelperThePathSongTheEightEntriesAndTheServerURL) {
  recordHelperCalls();
  import("/var/mobile/Media/Downloads/Song.m4a", PlistValue(int64_t{215000}));
  ASSERT_EQ(g_calls.size(), 1u);
  const HelperCall& call = g_calls[0];
  EXPECT_EQ(call.path, "/var/mobile/Media/Downloads/Song.m4a");
  EXPECT_EQ(call.mediaKind, "song");
  // The URL names the served directory, not the file. The helper adds the escaped file name, as
  // the sourceURL of the library test below shows.
  EXPECT_EQ(call.serverURL, "http://127.0.0.1:52387/Media/Downloads");

  std::vector<std::string> keys;
  for (const auto& [key, value] : call.metadata) keys.push_back(key);
  // The keys are gathered in iteration order, so this fixes their sequence as well as their
  // number.
  EXPECT_EQ(keys, (std::vector<std::string>{"albumName", "artist", "duration", "imageData", "type", "software", "title",
                                            "year"}));
  const PlistDict expected{
      {"albumName", "vemi downloads"},
      {"artist", "Unknown Artist"},
      {"duration", int64_t{215000}},
      {"imageData", PlistValue::data(std::vector<uint8_t>(kPng.begin(), kPng.end()))},
      {"type", "Music"},
      {"software", "Lavf56.40.101"},
      {"title", "Song"},
      {"year", 2016},
  };
  EXPECT_EQ(call.metadata, expected);
  // An integer, not a real that happens to equal 2016.
  ASSERT_NE(call.metadata.find("year")->asInteger(), nullptr);
  EXPECT_EQ(call.metadata.find("year")->asInteger()->value, 2016);
  // The media web server was asked to start first.
  EXPECT_TRUE(hostapp::mediaWebServerRunning());
}

TEST_F(ImportHelperTest, TitleIsTheLastComponentWithoutItsLastExtension) {
  recordHelperCalls();
  // None of these files is created. The recorder reads nothing, so only the text of the path
  // decides the title: "archive.tar.gz" loses ".gz" alone, and the dots in "dir.with.dots" take
  // nothing from "track".
  const std::pair<const char*, const char*> cases[] = {
      {"/var/mobile/Media/Downloads/Song.m4a", "Song"},
      {"/var/mobile/Media/Downloads/My.Song.v2.m4a", "My.Song.v2"},
      {"/var/mobile/Media/Downloads/noextension", "noextension"},
      {"/var/mobile/dir.with.dots/track", "track"},
      {"/var/mobile/Media/Downloads/archive.tar.gz", "archive.tar"},
      {"/var/mobile/Media/Downloads/.hidden", ""},  // ".hidden" is its extension
      {"Song name.mp3", "Song name"},
  };
  for (const auto& [path, title] : cases) {
    SCOPED_TRACE(path);
    g_calls.clear();
    import(path, PlistValue(int64_t{1000}));
    ASSERT_EQ(g_calls.size(), 1u);
    // Points into g_calls[0], so it is good only until the next case clears the vector.
    const std::string* got = platform::stringForKey(&g_calls[0].metadata, "title");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, title);
    EXPECT_EQ(g_calls[0].path, path);  // the path itself goes on exactly as received
  }
}

TEST_F(ImportHelperTest, DurationGoesOnUnchangedWhateverItsType) {
  recordHelperCalls();
  // A string, a negative integer, a real and a boolean: the service neither converts the value nor
  // rejects it for its range.
  const PlistValue durations[] = {PlistValue("215.5"), PlistValue(int64_t{-3}), PlistValue(1.5), PlistValue(true)};
  for (const auto& duration : durations) {
    g_calls.clear();
    import("/var/mobile/Media/Downloads/Song.m4a", duration);
    ASSERT_EQ(g_calls.size(), 1u);
    ASSERT_NE(g_calls[0].metadata.find("duration"), nullptr);
    // The type is compared apart from the value, so a conversion that happened to compare equal
    // would still be caught.
    EXPECT_EQ(g_calls[0].metadata.find("duration")->type(), duration.type());
    EXPECT_EQ(*g_calls[0].metadata.find("duration"), duration);
  }
}

TEST_F(ImportHelperTest, LogsTheCallAndThenTheHelpersResult) {
  recordHelperCalls();
  import("/var/mobile/Media/Downloads/Song.m4a", PlistValue(int64_t{215000}));
  // The prefix stops at "0x" because the address after it differs from run to run.
  const int call = log_.indexOfPrefix("+[<QoiTunesImportHelper: 0x");
  // Must stop the test on failure: a negative index would be used on lines() next.
  ASSERT_GE(call, 0);
  const std::string line = log_.lines()[call];
  EXPECT_NE(line.find("> importAudioFileAtPath:/var/mobile/Media/Downloads/Song.m4a mediaKind:song withMetadata:{"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("    albumName = \"vemi downloads\";"), std::string::npos) << line;
  // Cuts as many characters off the end as the expected text has, so nothing may follow the
  // closing bracket.
  EXPECT_EQ(line.substr(line.size() - std::string("} serverURL:http://127.0.0.1:52387/Media/Downloads]").size()),
            "} serverURL:http://127.0.0.1:52387/Media/Downloads]");
  // The result line comes right after, with what the helper returned.
  EXPECT_EQ(log_.indexOf(" = 7", call), call + 1);
}

TEST_F(ImportHelperTest, MissingArtworkPathOrDurationAbandonsTheImportWithALine) {
  recordHelperCalls();
  const std::string path = "/var/mobile/Media/Downloads/Song.m4a";
  const PlistValue duration(int64_t{1000});
  // The artwork in place of the app's: missing, a FIFO (read at once, not
  // waited on), a link to a file outside the root.
  enum class Artwork { app, missing, fifo, linkOut };
  struct Case {
    const char* name;
    Artwork artwork;
    // A null path or duration stands for an argument that was not given.
    const std::string* path;
    const PlistValue* duration;
    const char* line;
  };
  const Case cases[] = {
      {"artwork", Artwork::missing, &path, &duration,
       "import: cannot read artwork /Applications/Pivane.app/GenericArtwork.png: No such file or directory; import "
       "abandoned"},
      {"artwork FIFO", Artwork::fifo, &path, &duration,
       "import: cannot read artwork /Applications/Pivane.app/GenericArtwork.png: not a regular file; import abandoned"},
      {"artwork link", Artwork::linkOut, &path, &duration,
       "import: cannot read artwork /Applications/Pivane.app/GenericArtwork.png: a symbolic link on the way (links "
       "under the device root are not followed); import abandoned"},
      {"path", Artwork::app, nullptr, &duration, "import: no file path; import abandoned"},
      {"duration", Artwork::app, &path, nullptr,
       "import: no duration for /var/mobile/Media/Downloads/Song.m4a; import abandoned"},
  };
  // Lies beside the device root, not in it, so that the link really leads out. It is removed by
  // hand at the end.
  const std::string outside = root_ + "-outside.png";
  std::ofstream(outside) << "bytes from outside the root";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears away what SetUp or the previous case put there, since mkfifo and create_symlink both
    // fail on a name that exists. For a link this removes the link and leaves its target. The
    // "missing" case needs nothing more.
    std::remove(machinePath(kArtwork).c_str());
    if (tc.artwork == Artwork::app) writeMachineFile(kArtwork, kPng);
    if (tc.artwork == Artwork::fifo) {
      ASSERT_EQ(::mkfifo(machinePath(kArtwork).c_str(), 0644), 0);
    }
    if (tc.artwork == Artwork::linkOut) std::filesystem::create_symlink(outside, machinePath(kArtwork));
    log_.clear();
    imports_.importFileWithQo(tc.path, tc.duration);
    // Compares the whole log, so the reason must be the only line: an import that got as far as
    // the logging hook would add its call line too.
    EXPECT_EQ(log_.lines(), std::vector<std::string>{tc.line});
    EXPECT_TRUE(g_calls.empty());
  }
  std::remove(outside.c_str());
}

// No recorder here: the real helper fetches the file from the real server. The name has a space, a
// "#" and a non-ASCII letter to try the escaping on the way.
TEST_F(ImportHelperTest, AFileInTheServedDirectoryLandsInTheLibraryThroughTheWebServer) {
  const std::string audio = "not really aac, but bytes all the same";
  writeMachineFile("/var/mobile/Media/Downloads/Song #1 é.m4a", audio);
  import("/var/mobile/Media/Downloads/Song #1 é.m4a", PlistValue(int64_t{215000}));

  const int call = log_.indexOfPrefix("+[<QoiTunesImportHelper: 0x");
  ASSERT_GE(call, 0);
  // The helper answers 1 in the line right after the call. The track itself is awaited separately
  // below, by running the loop until the helper reports it added.
  EXPECT_EQ(log_.indexOf(" = 1", call), call + 1);
  ASSERT_TRUE(ferrox::test::runUntil(
      [&] { return log_.contains("import helper: /var/mobile/Media/Downloads/Song #1 é.m4a added to the library"); }));
  const auto tracks = ferrox::test::libraryTracks();
  ASSERT_EQ(tracks.size(), 1u);
  const platform::LibraryTrack& t = tracks[0];
  // The space becomes %20, "#" becomes %23 and é its two UTF-8 bytes, %C3%A9. An unescaped "#"
  // would begin a fragment and cut the name short. The path and title below keep the plain
  // characters.
  EXPECT_EQ(t.sourceURL, "http://127.0.0.1:52387/Media/Downloads/Song%20%231%20%C3%A9.m4a");
  EXPECT_EQ(t.sourcePath, "/var/mobile/Media/Downloads/Song #1 é.m4a");
  EXPECT_EQ(t.title, "Song #1 é");
  EXPECT_EQ(t.artist, "Unknown Artist");
  EXPECT_EQ(t.album, "vemi downloads");
  EXPECT_EQ(t.durationMilliseconds, 215000.0);
  EXPECT_EQ(t.mediaKind, "song");
  EXPECT_EQ(t.type, "Music");
  EXPECT_EQ(t.software, "Lavf56.40.101");
  EXPECT_EQ(t.year, 2016);
  EXPECT_EQ(t.artwork, std::vector<uint8_t>(kPng.begin(), kPng.end()));
  // The library keeps a copy of its own.
  EXPECT_EQ(t.filePath.rfind("/var/mobile/Media/iTunes_Control/Music/", 0), 0u) << t.filePath;
  EXPECT_EQ(readMachineFile(t.filePath), audio);
}

TEST_F(ImportHelperTest, AFileElsewhereIsReadFromItsPathAndAMissingOneFails) {
  writeMachineFile("/var/mobile/Music/Elsewhere.mp3", "elsewhere");
  import("/var/mobile/Music/Elsewhere.mp3", PlistValue(int64_t{5000}));
  ASSERT_TRUE(ferrox::test::waitForLibraryTracks(1));
  auto tracks = ferrox::test::libraryTracks();
  ASSERT_EQ(tracks.size(), 1u);
  // An empty sourceURL marks a track that was read from the device and not fetched from the
  // server.
  EXPECT_EQ(tracks[0].sourceURL, "");
  EXPECT_EQ(readMachineFile(tracks[0].filePath), "elsewhere");

  // Missing, in the served directory and out of it: the helper answers 0.
  for (const char* missing : {"/var/mobile/Media/Downloads/Gone.m4a", "/var/mobile/Music/Gone.m4a"}) {
    SCOPED_TRACE(missing);
    log_.clear();
    import(missing, PlistValue(int64_t{5000}));
    const int call = log_.indexOfPrefix("+[<QoiTunesImportHelper: 0x");
    ASSERT_GE(call, 0);
    // Three lines in a fixed order: the call, the reason at call + 1 and the result 0 at call + 2.
    EXPECT_EQ(log_.indexOfPrefix("import helper: cannot import " + std::string(missing) + ": ", call), call + 1);
    EXPECT_EQ(log_.indexOf(" = 0", call), call + 2);
  }
  // Gives an import that wrongly went on time to reach the library. The one track counted next is
  // Elsewhere.mp3.
  ferrox::test::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(ferrox::test::libraryTracks().size(), 1u);
}

// A converted download is imported from the conversion's worker: the link
// the service object hands the downloads service carries the import to the
// loop, where the import service runs (called on the worker, it would stop
// at its sequence check), and a link that has gone by then imports
// nothing.
TEST_F(ImportHelperTest, AnImportFromAWorkerRunsOnTheLoopWhileTheLinkLives) {
  recordHelperCalls();
  auto link = std::make_unique<VxDownloadImportLink>(platform::mainContext(), imports_);
  std::thread([&] {
    const std::string path = "/var/mobile/Media/Downloads/Converted.m4a";
    const PlistValue duration(int64_t{215000});
    // Hands over pointers to locals of the worker. They are gone before the loop runs, so the link
    // has to keep copies of both values.
    link->importFileWithQo(&path, &duration);  // the worker's copies go when it returns
  }).join();
  // The worker has been joined and the loop has not run since, so a call recorded by now could
  // only have been made on the worker.
  EXPECT_TRUE(g_calls.empty()) << "the import ran on the worker";
  ASSERT_TRUE(ferrox::test::runUntil([&] { return !g_calls.empty(); }));
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].path, "/var/mobile/Media/Downloads/Converted.m4a");
  EXPECT_EQ(*g_calls[0].metadata.find("duration"), PlistValue(int64_t{215000}));

  g_calls.clear();
  std::thread([&] {
    const std::string path = "/var/mobile/Media/Downloads/Late.m4a";
    const PlistValue duration(int64_t{1000});
    link->importFileWithQo(&path, &duration);
  }).join();
  // The order is the point: the import was handed over while the link lived, and the link goes
  // before the loop gets to run it. The pending import must then find the link gone and do
  // nothing.
  link.reset();
  // There is no event to wait for when nothing should happen, so the loop runs for a fixed time in
  // which a pending import would have shown up.
  ferrox::test::runFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
