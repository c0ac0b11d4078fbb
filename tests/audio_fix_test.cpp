// The audio conversion: the argument vectors ffmpeg receives, the real
// ffmpeg on a small aac, and conversions that fail.
#include "downloads/audio_fix.h"
#include "downloads/download_list.h"
#include "downloads/download_operation.h"
#include "downloads/download_service.h"
#include "downloads/download_signals.h"
#include "host_app/companion_files.h"
#include "platform/bus/bus_connection.h"
#include "platform/bus/bus_signals.h"
#include "platform/bus/message_center.h"
#include "platform/core/background_queue.h"
#include "platform/files/child_process.h"
#include "platform/files/child_registry.h"
#include "platform/files/file_manager.h"
#include "platform/files/sound.h"
#include "platform/plist/plist_codec.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/download_env.h"
#include "tests/support/httplib_server.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <iterator>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::PlistDict;

// Checks the audio conversion from the call to the completion: fixAudio runs ffmpeg on a download
// and hands back a path. After success that path lies in the media downloads directory and the
// input is gone; after failure it is the input itself, left untouched. Shell scripts stand in for
// ffmpeg to record arguments or to fail in chosen ways, and one test uses the real program. The
// executable is chosen through a setting outside the fixture, so a test sets it before calling fix
// and TearDown resets it. The last test drives the child process class directly.
constexpr const char* kDownloads = "/var/mobile/Library/Application Support/vemi/Downloads";

// What the completion was given and where it ran; the thread is kept so a test can tell a worker
// from its own thread.
struct Completion {
  std::string path;
  std::thread::id thread;
};

class AudioFixTest : public ferrox::test::DeviceTest {
 protected:
  void TearDown() override {
    downloads::setFfmpegPathForTesting("");
    platform::setFileStepObserverForTesting(nullptr);
    DeviceTest::TearDown();
  }

  // Runs fixAudio and waits for its completion; none when it never came.
  std::optional<Completion> fix(const std::string& input, int64_t volume) {
    auto done = std::make_shared<std::promise<Completion>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto future = done->get_future();
    converter_.fixAudio(input, volume, [done, calls](const std::string& path) {
      if (calls->fetch_add(1) == 0) done->set_value({path, std::this_thread::get_id()});
    });
    if (future.wait_for(60s) != std::future_status::ready) return std::nullopt;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls->load(), 1) << "the completion runs exactly once";
    return future.get();
  }

  // A stand-in ffmpeg: a shell script with the given body, in the test root.
  std::string standIn(const std::string& body) {
    // The counter gives scripts different names, so a table can create several before the first
    // one runs.
    const std::string path = root_ + "/ffmpeg-stand-in-" + std::to_string(standIns_++);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::vector<std::string> recordedArguments() {
    std::vector<std::string> out;
    std::ifstream in(root_ + "/args");
    // Splitting at NUL keeps spaces inside an argument: the name with two spaces comes back as one
    // element. The NUL after the last argument adds no empty element.
    for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
    return out;
  }

  int standIns_ = 0;
  // The test's own converter, on the process's pool and child registry.
  downloads::AudioConverter converter_{platform::globalQueueHighPriority(), platform::ChildRegistry::shared()};
};

// Records its arguments (NUL-separated), reads its input and writes its last
// one as the output.
constexpr const char* kRecorderBody = R"(for a in "$@"; do printf '%s\0' "$a"; done > "$(dirname "$0")/args"
for last in "$@"; do :; done
cat "$2" > /dev/null || exit 3
printf converted > "$last")";

TEST_F(AudioFixTest, FfmpegReceivesTheArgumentVectorForTheVolume) {
  downloads::setFfmpegPathForTesting(standIn(kRecorderBody));
  struct Case {
    const char* name;
    int64_t volume;
    const char* converted;
    std::vector<std::string> middle;  // between "-i I" and T
  };
  const std::vector<std::string> reencode = {"-vol",  "256", "-acodec", "aac",     "-ac", "2", "-ar",
                                             "44100", "-ab", "320K",    "-strict", "-2",  "-y"};
  const Case cases[] = {
      {"Song.aac", 256, "Song.m4a", reencode},
      {"Song.aac", 0, "Song.m4a", {"-acodec", "copy", "-y"}},
      {"My Song  two.aac", 256, "My Song  two.m4a", reencode},
      {"a.b.aac", 256, "a.b.m4a", reencode},
      {"Song", 256, "Song.m4a", reencode},
      {"Quiet.aac",
       -3,
       "Quiet.m4a",
       {"-vol", "-3", "-acodec", "aac", "-ac", "2", "-ar", "44100", "-ab", "320K", "-strict", "-2", "-y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " volume " + std::to_string(c.volume));
    const std::string input = std::string(kDownloads) + "/" + c.name;
    const std::string converted = std::string(kDownloads) + "/" + c.converted;
    const std::string final = std::string(downloads::kMediaDownloadsDirectory) + "/" + c.converted;
    writeMachineFile(input, "aac bytes");
    platform::removeItem(final);

    std::mutex stepsMutex;
    std::vector<std::pair<platform::FileStep, std::string>> steps;
    platform::setFileStepObserverForTesting([&](platform::FileStep step, std::string_view path) {
      std::lock_guard lock(stepsMutex);
      steps.emplace_back(step, std::string(path));
    });
    auto done = fix(input, c.volume);
    platform::setFileStepObserverForTesting(nullptr);
    ASSERT_TRUE(done);
    // T, then its copy F: each synced, renamed, its directory synced.
    using platform::FileStep;
    EXPECT_EQ(steps, (std::vector<std::pair<FileStep, std::string>>{{FileStep::syncFile, converted},
                                                                     {FileStep::rename, converted},
                                                                     {FileStep::syncDirectory, converted},
                                                                     {FileStep::syncFile, final},
                                                                     {FileStep::rename, final},
                                                                     {FileStep::syncDirectory, final}}));
    // ffmpeg is handed its files: the download as fd 3, the new file as
    // fd 4, never a name of the service's.
    std::vector<std::string> expected = {"-i", "/dev/fd/3"};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), {"-f", "ipod", "/dev/fd/4"});
    EXPECT_EQ(recordedArguments(), expected);
    EXPECT_EQ(done->path, final);
    EXPECT_FALSE(platform::fileExists(input));
    EXPECT_EQ(readMachineFile(converted), "converted");
    EXPECT_EQ(readMachineFile(final), "converted");
  }
}

TEST_F(AudioFixTest, RealFfmpegConvertsAndNeverReplacesAnEarlierFile) {
  const std::string input = std::string(kDownloads) + "/Song.aac";
  const std::string converted = std::string(kDownloads) + "/Song.m4a";
  const std::string final = std::string(downloads::kMediaDownloadsDirectory) + "/Song.m4a";
  auto makeAac = [&] {
    platform::createDirectory(kDownloads, true);
    platform::ChildProcess make(platform::ChildRegistry::shared(), downloads::kFfmpegPath, {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a",
                                                         "aac", "-y", machinePath(input)});
    ASSERT_FALSE(make.launch());
    ASSERT_EQ(make.waitUntilExit(), 0);
  };
  auto isMp4 = [&](const std::string& devicePath) { return readMachineFile(devicePath).substr(4, 4) == "ftyp"; };

  for (int64_t volume : {256, 0}) {
    SCOPED_TRACE(volume);
    platform::removeItem(final);
    platform::removeItem(converted);
    ASSERT_NO_FATAL_FAILURE(makeAac());
    auto done = fix(input, volume);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->path, final);
    EXPECT_NE(done->thread, std::this_thread::get_id()) << "runs on a worker";
    EXPECT_FALSE(platform::fileExists(input));
    EXPECT_TRUE(isMp4(converted)) << "T stays beside where I was";
    EXPECT_TRUE(isMp4(final));
    EXPECT_EQ(readMachineFile(final), readMachineFile(converted));
  }

  EXPECT_TRUE(log_.lines().empty());

  // A file of that name from an earlier download stays as it was; the copy
  // could not be made, so the download stays too and the caller hears why.
  writeMachineFile(final, "earlier");
  ASSERT_NO_FATAL_FAILURE(makeAac());
  auto done = fix(input, 256);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->path, input);
  EXPECT_EQ(readMachineFile(final), "earlier");
  EXPECT_TRUE(platform::fileExists(input));
  EXPECT_TRUE(isMp4(converted));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"audio conversion of " + input +
                                                   " failed: cannot copy Song.m4a to /var/mobile/Media/Downloads: " +
                                                   std::make_error_code(std::errc::file_exists).message()});
}

TEST_F(AudioFixTest, FailedConversionKeepsTheDownloadAndReportsItsOwnPath) {
  const std::string input = std::string(kDownloads) + "/Song.aac";
  const std::string converted = std::string(kDownloads) + "/Song.m4a";
  const std::string final = std::string(downloads::kMediaDownloadsDirectory) + "/Song.m4a";
  struct Case {
    const char* what;
    std::string executable;
    bool staleConverted;  // a T from an earlier run is already there
    bool convertedKept;   // afterwards T is that earlier one, untouched
  };
  const std::string writeHalf = R"(for last in "$@"; do :; done; printf half > "$last"; )";
  const Case cases[] = {
      {"exits 1, writes nothing", standIn("exit 1"), false, false},
      // What a failed run wrote is no audio file: it goes.
      {"exits 1 after writing T", standIn(writeHalf + "exit 1"), false, false},
      // It writes a file of the host's own: an earlier T is never touched.
      {"exits 1 after writing, an earlier T there", standIn(writeHalf + "exit 1"), true, true},
      {"killed by a signal after writing T", standIn(writeHalf + "kill -9 $$"), false, false},
      {"exits 0, writes nothing", standIn("exit 0"), false, false},
      {"exits 0, leaves an earlier T as it was", standIn("exit 0"), true, true},
      {"killed by a signal", standIn("kill -9 $$"), false, false},
      {"cannot be started", root_ + "/no-such-ffmpeg", false, false},
      {"not executable", root_ + "/args-not-a-program", false, false},
  };
  writeMachineFile("/args-not-a-program", "plain text");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    platform::removeItem(converted);
    if (c.staleConverted) writeMachineFile(converted, "stale");
    writeMachineFile(input, "aac bytes");
    downloads::setFfmpegPathForTesting(c.executable);
    auto done = fix(input, 256);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->path, input);
    EXPECT_EQ(readMachineFile(input), "aac bytes");
    EXPECT_FALSE(platform::fileExists(final));
    if (c.convertedKept)
      EXPECT_EQ(readMachineFile(converted), "stale");
    else
      EXPECT_FALSE(platform::fileExists(converted));
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("audio conversion of " + input + " failed: ", 0), 0u) << lines[0];
  }
}

// Links and FIFOs planted where the conversion writes: nothing outside the
// root changes, nothing waits, what was planted stays as it was, and the
// caller hears why the converted file could not be put in place; the
// download stays.
TEST_F(AudioFixTest, PlantedLinksAndFifosRedirectNothingAndHoldNothingUp) {
  downloads::setFfmpegPathForTesting(standIn(kRecorderBody));
  char pattern[] = "/tmp/ferrox-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string outside = pattern;
  const std::string victim = outside + "/victim";
  const std::string media = downloads::kMediaDownloadsDirectory;
  const std::string input = std::string(kDownloads) + "/Song.aac";
  const std::string converted = std::string(kDownloads) + "/Song.m4a";
  const std::string final = media + "/Song.m4a";

  enum class Plant { linkToVictim, fifo, linkedDirectory };
  struct Case {
    const char* what;
    std::string at;  // a device path
    Plant plant;
  };
  const Case cases[] = {
      // Something planted where T goes is left alone, and the download
      // fails; F is never replaced: the copy fails.
      {"a link at T", converted, Plant::linkToVictim},
      {"a FIFO at T", converted, Plant::fifo},
      {"a link at F", final, Plant::linkToVictim},
      {"a FIFO at F", final, Plant::fifo},
      {"the media folder a link", media, Plant::linkedDirectory},
      {"the download folder a link", kDownloads, Plant::linkedDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    std::filesystem::remove_all(machinePath("/var"));
    std::filesystem::remove_all(outside + "/dir");
    std::ofstream(victim) << "victim";
    std::filesystem::create_directories(outside + "/dir");
    ASSERT_FALSE(platform::createDirectory(media, true));
    writeMachineFile(input, "aac bytes");
    const std::string at = machinePath(c.at);
    switch (c.plant) {
      case Plant::linkToVictim:
        ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
        break;
      case Plant::fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        break;
      case Plant::linkedDirectory:
        // What the directory held moves outside; the link leads there.
        std::filesystem::rename(at, outside + "/dir/moved");
        ASSERT_EQ(::symlink((outside + "/dir/moved").c_str(), at.c_str()), 0);
        break;
    }

    const auto started = std::chrono::steady_clock::now();
    auto done = fix(input, 256);
    ASSERT_TRUE(done) << "the conversion never ended";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    std::ifstream victimIn(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victimIn), {}), "victim") << "the file outside was written";
    std::vector<std::string> outsideFiles;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside + "/dir"))
      if (!e.is_directory()) outsideFiles.push_back(e.path().filename());
    EXPECT_TRUE(c.plant != Plant::linkedDirectory || outsideFiles == std::vector<std::string>{} ||
                outsideFiles == std::vector<std::string>{"Song.aac"})
        << "written outside: " << outsideFiles.size() << " files, the first " << outsideFiles.front();
    EXPECT_EQ(done->path, input);
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.lines()[0].rfind("audio conversion of " + input + " failed: ", 0), 0u) << log_.lines()[0];
    if (c.plant != Plant::linkedDirectory || c.at != kDownloads) {
      EXPECT_EQ(readMachineFile(input), "aac bytes") << "the download stays";
    }
    // What was planted is still there as it was.
    struct stat st;
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.plant == Plant::fifo ? S_IFIFO : S_IFLNK);
    // Nothing half-made is left under a temporary name.
    for (const std::string& dir : {std::string(kDownloads), media}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(machinePath(dir), ec))
        EXPECT_FALSE(platform::isTemporaryFileName(e.path().filename().string())) << e.path();
    }
  }
  std::filesystem::remove_all(outside);
}

// The download directory swapped for a link to a directory outside while
// ffmpeg runs (here: as its output is about to take its name): the output
// still lands in the directory that was opened, now moved aside inside the
// root, and nothing reaches the directory outside.
TEST_F(AudioFixTest, ADirectorySwappedForALinkMidwayRedirectsNothing) {
  downloads::setFfmpegPathForTesting(standIn(kRecorderBody));
  char pattern[] = "/tmp/ferrox-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string outside = pattern;
  const std::string input = std::string(kDownloads) + "/Song.aac";
  const std::string folder = machinePath(kDownloads);
  writeMachineFile(input, "aac bytes");
  std::atomic<bool> swapped{false};
  platform::setFileStepObserverForTesting([&](platform::FileStep step, std::string_view path) {
    if (step != platform::FileStep::syncFile || path != std::string(kDownloads) + "/Song.m4a" || swapped.exchange(true))
      return;
    std::filesystem::rename(folder, folder + "-aside");
    std::filesystem::create_directory_symlink(outside, folder);
  });
  auto done = fix(input, 256);
  platform::setFileStepObserverForTesting(nullptr);
  ASSERT_TRUE(done);
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(std::filesystem::is_empty(outside)) << "written outside the root";
  std::ifstream converted(folder + "-aside/Song.m4a");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(converted), {}), "converted");
  // The copy was made from the file ffmpeg wrote; the download, reached
  // by its name through the link now, is not removed.
  EXPECT_EQ(readMachineFile(std::string(downloads::kMediaDownloadsDirectory) + "/Song.m4a"), "converted");
  EXPECT_TRUE(std::filesystem::exists(folder + "-aside/Song.aac"));
  std::filesystem::remove_all(outside);
}

// The whole road of an aac download whose converted copy cannot be put in
// the media folder: the download has failed, with the reason in the log and
// the Failed signal, and nothing says it finished.
class ConvertedDownloadTest : public ferrox::test::BusTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BusTest::SetUp());
    if (IsSkipped()) return;
    hostapp::installCompanionFiles();
    platform::setSoundDeviceForTesting("ferrox_test_no_such_device");
  }
  void TearDown() override {
    ferrox::test::runUntil([] { return VxDownloadOperation::liveCount() == 0; }, 20s);
    downloads_.reset();
    platform::setSoundDeviceForTesting("");
    downloads::setFfmpegPathForTesting("");
    platform::setFileStepObserverForTesting(nullptr);
    BusTest::TearDown();
  }

  // A download whose converted copy is not placed is never imported.
  class NoImport final : public downloads::TrackImporter {
   public:
    void importFileWithQo(const std::string* path, const platform::PlistValue*) override {
      ADD_FAILURE() << "imported " << (path ? *path : "(null)");
    }
  };
  NoImport importer_;
  std::unique_ptr<ferrox::test::TestDownloads> downloads_;
};

TEST_F(ConvertedDownloadTest, ACopyThatCannotBeMadeFailsTheDownloadWithItsReason) {
  const std::string recorder = root_ + "/recorder";
  std::ofstream(recorder) << "#!/bin/sh\n" << kRecorderBody << "\n";
  ::chmod(recorder.c_str(), 0755);
  downloads::setFfmpegPathForTesting(recorder);
  ferrox::test::HttplibServer server;
  server.server().Get("/Song.aac", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("aac bytes", "audio/aac");
  });
  server.start();

  std::vector<std::vector<std::string>> failed;
  int finished = 0;
  platform::BusSignalMatch match;
  match.path = "/org/brel/ferrox";
  match.interface = downloads::kDownloadsInterface;
  platform::BusSignalSubscription signals(
      platform::BusConnection::mainConnection(), match, [&](const std::string& member, const std::vector<platform::BusSignalValue>& a) {
        if (member == downloads::kFinishedSignal) ++finished;
        if (member != downloads::kFailedSignal || a.size() != 3) return;
        failed.push_back({std::get<std::string>(a[0]), std::get<std::string>(a[1]), std::get<std::string>(a[2])});
      });
  ASSERT_TRUE(ferrox::test::runUntil([&] { return signals.state() != platform::BusSignalSubscription::State::Pending; }));
  downloads_ = std::make_unique<ferrox::test::TestDownloads>(importer_);
  downloads::DownloadService& service = downloads_->service();
  service.startService(platform::MessageCenter::centerNamed("org.brel.ferrox"));

  // A link planted at the copy's name: the copy never goes through it.
  const std::string outside = root_ + "-victim";
  std::ofstream(outside) << "victim";
  ASSERT_FALSE(platform::createDirectory(downloads::kMediaDownloadsDirectory, true));
  ASSERT_EQ(::symlink(outside.c_str(), machinePath("/var/mobile/Media/Downloads/Song.m4a").c_str()), 0);
  const std::string record = "/var/mobile/Library/Application Support/vemi/Downloads.plist";
  const PlistDict payload{
      {"title", "Song"}, {"url", server.url("/Song.aac")}, {"outputFilename", "Song.aac"}, {"duration", 3}};
  PlistDict stored = payload;
  stored.set("inProgress", true);
  ASSERT_FALSE(platform::createDirectory(downloads::kAppDataDirectory, true));
  const auto listBytes = platform::writePlistXML(platform::PlistValue(platform::PlistArray{platform::PlistValue(stored)}));
  ASSERT_TRUE(listBytes);
  ASSERT_FALSE(platform::writeFileAtomically(record, *listBytes));

  std::mutex stepsMutex;
  std::vector<std::pair<platform::FileStep, std::string>> steps;
  platform::setFileStepObserverForTesting([&](platform::FileStep step, std::string_view path) {
    // The list and its number counter are written beside; the download's
    // own files are what this is about.
    if (path.rfind(std::string(kDownloads) + "/", 0) != 0) return;
    std::lock_guard lock(stepsMutex);
    steps.emplace_back(step, std::string(path));
  });
  service.addDownloadToQueue(&payload);
  ASSERT_TRUE(ferrox::test::runUntil([&] { return !failed.empty(); }, 30s)) << "no Failed signal";
  ferrox::test::runFor(200ms);
  platform::setFileStepObserverForTesting(nullptr);

  // The body and the converted file each took their names durably; the
  // copy never got as far as a step.
  using platform::FileStep;
  const std::string body = std::string(kDownloads) + "/Song.aac", converted = std::string(kDownloads) + "/Song.m4a";
  EXPECT_EQ(steps, (std::vector<std::pair<FileStep, std::string>>{{FileStep::syncFile, body},
                                                                   {FileStep::rename, body},
                                                                   {FileStep::syncDirectory, body},
                                                                   {FileStep::syncFile, converted},
                                                                   {FileStep::rename, converted},
                                                                   {FileStep::syncDirectory, converted}}));

  const std::string reason = "cannot copy Song.m4a to /var/mobile/Media/Downloads: " +
                             std::make_error_code(std::errc::file_exists).message();
  EXPECT_EQ(failed, (std::vector<std::vector<std::string>>{{"Song", "Song.aac", reason}}));
  EXPECT_EQ(log_.count("download failed: Song: " + reason), 1u);
  EXPECT_EQ(log_.count("download completed!"), 0u);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(readMachineFile(std::string(kDownloads) + "/Song.aac"), "aac bytes") << "the download stays";
  std::ifstream victim(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
  // The record is not marked finished: it says failed, with the reason.
  PlistDict failedRecord = stored;
  failedRecord.set("downloadNumber", 1);
  failedRecord.set("state", "failed");
  failedRecord.set("error", reason);
  ASSERT_TRUE(ferrox::test::runUntil([&] {
    const auto list = platform::readFile(record);
    auto value = list ? platform::parsePlist(list->data(), list->size()) : std::nullopt;
    return value && *value == platform::PlistValue(platform::PlistArray{platform::PlistValue(failedRecord)});
  }));
  ASSERT_TRUE(service.download(1));
  EXPECT_EQ(service.download(1)->phase, downloads::DownloadPhase::failed);
  EXPECT_EQ(service.download(1)->error, reason);
  std::filesystem::remove(outside);
}

TEST(ChildProcessTest, ExitStatusSignalAndArgumentsStayWhole) {
  platform::ChildProcess ok(platform::ChildRegistry::shared(), "/bin/sh", {"-c", "test \"$1\" = 'two words' && exit 7", "sh", "two words"});
  ASSERT_FALSE(ok.launch());
  EXPECT_EQ(ok.waitUntilExit(), 7);
  EXPECT_EQ(ok.waitUntilExit(), 7) << "a second wait answers from the reaped status";
  EXPECT_FALSE(ok.isRunning());
  EXPECT_FALSE(ok.signal(SIGTERM)) << "a reaped child is never signalled";

  platform::ChildProcess sleeper(platform::ChildRegistry::shared(), "/bin/sleep", {"30"});
  ASSERT_FALSE(sleeper.launch());
  EXPECT_TRUE(sleeper.isRunning());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sleeper.signal(SIGTERM));
  });
  EXPECT_EQ(sleeper.waitUntilExit(), 128 + SIGTERM);
  canceller.join();

  // Handed descriptors arrive as 3, 4, ... in the order given, whatever
  // numbers they have here; nothing else of ours is inherited.
  char pattern[] = "/tmp/ferrox-fds-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/in") << "handed over";
  const int in = ::open((dir + "/in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir + "/out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const int unrelated = ::open((dir + "/in").c_str(), O_RDONLY);  // not close-on-exec
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  platform::ChildProcess cat(platform::ChildRegistry::shared(), "/bin/sh", {"-c", "cat <&3 >&4 && ! [ -e /proc/self/fd/$0 ]", std::to_string(unrelated)});
  cat.setInheritedDescriptors({in, out});
  ASSERT_FALSE(cat.launch());
  EXPECT_EQ(cat.waitUntilExit(), 0) << "fd 3 not read into fd 4, or more was inherited";
  std::ifstream written(dir + "/out");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "handed over");
  for (int fd : {in, out, unrelated}) ::close(fd);
  std::filesystem::remove_all(dir);

  platform::ChildProcess missing(platform::ChildRegistry::shared(), "/nonexistent/ffmpeg", {});
  EXPECT_EQ(missing.launch(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.waitUntilExit(), -1);
}

}  // namespace
