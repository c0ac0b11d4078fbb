// The clean-up of the download directory at start-up: what a killed host
// left goes, what a running transfer holds, the partials worth resuming and
// everything else stay.
#include "downloads/download_files.h"
#include "downloads/download_list.h"
#include "platform/files/device_root.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// This is a device path, so the helpers and tests turn it into a real one with machinePath before
// std::filesystem touches it, while the clean-up itself is given it as it is.
constexpr const char* kFolder = downloads::kDownloadDirectory;
constexpr const char* kUuid1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kUuid2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kUuid3 = "33333333-3333-4333-8333-333333333333";

// The helpers take bare file names and place them in kFolder, so a test plants files of chosen
// ages and then compares plain names with what the clean-up reports and what is left on disk.
class DownloadFilesTest : public ferrox::test::DeviceTest {
 protected:
  std::string path(const std::string& name) const { return std::string(kFolder) + "/" + name; }
  void put(const std::string& name, const std::string& content, Clock::duration age) {
    writeMachineFile(path(name), content);
    // The time is set after the write, which would otherwise stamp the file with the present. It
    // is taken from the file clock, whose epoch may differ from that of Clock. A negative age
    // gives a time in the future.
    const auto when = std::filesystem::file_time_type::clock::now() - age;
    std::filesystem::last_write_time(machinePath(path(name)), when);
  }
  std::string record(const std::string& name, const std::string& partial, uint64_t length) {
    // The length given by the callers is the size of the body they plant: "resumable" has 9 bytes
    // and its record says 9.
    const auto bytes = downloads::encodePartialRecord({"http://127.0.0.1/" + name, name, "\"e\"", length, {}}, partial);
    return std::string(bytes.begin(), bytes.end());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(machinePath(kFolder)))
      out.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted to be comparable with a sorted
    // expectation.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DownloadFilesTest, StartUpRemovesWhatAKilledHostLeftAndKeepsTheRest) {
  const auto day = std::chrono::hours(24);
  const std::string killed = std::string(".Big.mp4.") + kUuid1 + ".download";
  const std::string held = std::string(".Held.mp4.") + kUuid2 + ".download";
  const std::string fresh = std::string(".New.mp4.") + kUuid3 + ".download";
  const std::string kept = std::string(".Film.mp4.") + kUuid1 + ".partial";
  // This name differs from the kept partial in its UUID alone. The record .Film.mp4.resume names
  // the other one, so at the same stem one partial stays and this one goes.
  const std::string orphan = std::string(".Film.mp4.") + kUuid2 + ".partial";
  const std::string stale = std::string(".Old.mp4.") + kUuid1 + ".partial";
  const std::string recordTemp = std::string(".Film.mp4.") + kUuid3 + ".record";
  // A killed host's body with a note that says how to continue it stays
  // while the note is young; an old one goes, and a note without a body.
  const std::string continued = std::string(".Cont.mp4.") + kUuid2 + ".download";
  const std::string note = std::string(".Cont.mp4.") + kUuid2 + ".running";
  const std::string agedBody = std::string(".Aged.mp4.") + kUuid3 + ".download";
  const std::string agedNote = std::string(".Aged.mp4.") + kUuid3 + ".running";
  const std::string lostNote = std::string(".Lost.mp4.") + kUuid1 + ".running";
  put(continued, "half a film with a validator", day);
  put(note, record("Cont.mp4", std::string(".Cont.mp4.") + kUuid2 + ".partial", 28), day);
  put(agedBody, "a body from long ago", 8 * day);
  put(agedNote, record("Aged.mp4", std::string(".Aged.mp4.") + kUuid3 + ".partial", 20), 8 * day);
  put(lostNote, record("Lost.mp4", std::string(".Lost.mp4.") + kUuid1 + ".partial", 5), day);
  put(killed, "half a film", day);
  put(held, "a running transfer's body", day);
  // An age of minus one second puts the file's time after the start-up time passed to the clean-up
  // below, so nothing but its time tells it from the killed host's body.
  put(fresh, "started after start-up", -1s);
  put(kept, "resumable", 2 * day);
  put(".Film.mp4.resume", record("Film.mp4", kept, 9), 2 * day);
  put(orphan, "no record names it", day);
  put(stale, "a week and a day", 8 * day);
  put(".Old.mp4.resume", record("Old.mp4", stale, 16), 8 * day);
  // The partial this record names is never planted. The record is just a day old and still goes,
  // since there is nothing left to resume.
  put(".Gone.mp4.resume", record("Gone.mp4", std::string(".Gone.mp4.") + kUuid1 + ".partial", 4), day);
  put(".Bad.mp4.resume", "not a record: a download of that name, say", day);
  put(recordTemp, "a record never renamed", day);
  // The user's own files, hidden or not, are no temporaries.
  put(".hidden", "a download named .hidden", day);
  put("Song.aac", "a finished download", day);
  put(".Song.aac.resume.x", "a name of another form", day);

  // A transfer of this host (or another running one) holds its body.
  const int fd = ::open(machinePath(path(held)).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, so another open of the same file conflicts with
  // it even within one process, and the test can play the running transfer itself. The descriptor
  // has to stay open across the clean-up, because closing it frees the lock.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto removed = downloads::removeStaleDownloadFiles(kFolder, Clock::now());
  ::close(fd);

  std::sort(removed.begin(), removed.end());
  // Nine of the nineteen planted files go. The eight-day-old partial, body, record and note go
  // although each pair is complete, while pairs of one or two days are in the list below.
  std::vector<std::string> expectRemoved{killed,   orphan,   stale,   recordTemp, ".Gone.mp4.resume", ".Old.mp4.resume",
                                         agedBody, agedNote, lostNote};
  std::sort(expectRemoved.begin(), expectRemoved.end());
  EXPECT_EQ(removed, expectRemoved);
  std::vector<std::string> left{
      held, fresh, kept, ".Film.mp4.resume", ".Bad.mp4.resume", ".hidden", "Song.aac", ".Song.aac.resume.x",
      continued, note};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(entries(), left);
}

TEST_F(DownloadFilesTest, StartUpLeavesADirectoryOutsideTheRootAlone) {
  // The download directory is a link out of the root: what lies there,
  // named as a killed host's temporary or not, is nobody's to remove.
  const std::string outside = root_ + "-outside";
  std::filesystem::create_directories(outside);
  const std::string killed = std::string(".Big.mp4.") + kUuid1 + ".download";
  { std::ofstream(outside + "/" + killed) << "not ours"; }
  // At two days old and with a killed host's name, the file would be removed in the real
  // directory, so neither its age nor its name can be what spares it.
  std::filesystem::last_write_time(outside + "/" + killed, std::filesystem::file_time_type::clock::now() - 48h);
  // Just the parent is created, because making the link fails if something already exists at its
  // path.
  std::filesystem::create_directories(std::filesystem::path(machinePath(kFolder)).parent_path());
  std::filesystem::create_directory_symlink(outside, machinePath(kFolder));

  EXPECT_TRUE(downloads::removeStaleDownloadFiles(kFolder, Clock::now()).empty());
  EXPECT_TRUE(std::filesystem::exists(outside + "/" + killed));
  // The directory lies beside the test's root, not in it, so the test removes it itself.
  std::filesystem::remove_all(outside);
}

}  // namespace
