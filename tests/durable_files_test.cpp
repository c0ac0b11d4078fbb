// Files under a final name: written under a temporary beside it, synced,
// renamed and their directory synced, in that order; a writer killed before
// its rename leaves nothing under the final name, and its temporary goes at
// the next start.
#include "platform/files/file_manager.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::FileStep;

constexpr const char* kFolder = "/var/mobile/Media/Downloads";

class DurableFilesTest : public ferrox::test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_FALSE(platform::createDirectory(kFolder, true));
  }
  void TearDown() override {
    platform::setFileStepObserverForTesting(nullptr);
    DeviceTest::TearDown();
  }

  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(machinePath(kFolder)))
      if (platform::isTemporaryFileName(e.path().filename().string())) found.push_back(e.path().filename());
    return found;
  }
};

// What the final name held when a step was about to be taken.
struct Seen {
  FileStep step;
  std::string path;
  std::string atFinalName;  // "-" when nothing was there
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << static_cast<int>(s.step) << " " << s.path << " [" << s.atFinalName << "]";
}

TEST_F(DurableFilesTest, EveryFinalNameIsSyncedThenRenamedThenItsDirectorySynced) {
  const std::string target = std::string(kFolder) + "/Song.m4a";
  const std::string whole(3 << 20, 'w');
  writeMachineFile("/source", whole);
  struct Case {
    const char* what;
    std::function<std::error_code()> put;
    const char* before;  // at the final name beforehand; null for nothing
  };
  const Case cases[] = {
      {"writeFileAtomically, new", [&] { return platform::writeFileAtomically(target, whole.data(), whole.size()); },
       nullptr},
      {"writeFileAtomically over an earlier file",
       [&] { return platform::writeFileAtomically(target, whole.data(), whole.size()); }, "earlier"},
      {"copyItem", [&] { return platform::copyItem("/source", target); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::removeItem(target);
    if (c.before) writeMachineFile(target, c.before);
    std::vector<Seen> seen;
    platform::setFileStepObserverForTesting([&](FileStep step, std::string_view path) {
      const bool there = std::filesystem::exists(std::filesystem::symlink_status(machinePath(target)));
      seen.push_back({step, std::string(path), there ? readMachineFile(target).substr(0, 16) : "-"});
    });
    ASSERT_FALSE(c.put());
    platform::setFileStepObserverForTesting(nullptr);
    const std::string before = c.before ? c.before : "-";
    EXPECT_EQ(seen, (std::vector<Seen>{{FileStep::syncFile, target, before},
                                       {FileStep::rename, target, before},
                                       {FileStep::syncDirectory, target, whole.substr(0, 16)}}));
    EXPECT_TRUE(readMachineFile(target) == whole);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

TEST_F(DurableFilesTest, AWriterKilledBeforeItsRenameLeavesNothingUnderTheFinalName) {
  const std::string copied = std::string(kFolder) + "/Copied.m4a";
  const std::string replaced = std::string(kFolder) + "/List.plist";
  writeMachineFile("/source", std::string(8 << 20, 's'));
  writeMachineFile(replaced, "the list as it was");
  struct Case {
    const char* what;
    std::function<void()> put;
  };
  const Case cases[] = {
      {"a copy", [&] { platform::copyItem("/source", copied); }},
      {"a replacement", [&] { platform::writeFileAtomically(replaced, std::vector<uint8_t>(1 << 20, 'n')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the test's thread runs here, so the forked writer may do
    // anything until the kernel kills it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      platform::setFileStepObserverForTesting([](FileStep step, std::string_view) {
        if (step == FileStep::rename) ::kill(::getpid(), SIGKILL);
      });
      c.put();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not killed at its rename";
  }
  EXPECT_FALSE(platform::fileExists(copied));
  EXPECT_EQ(readMachineFile(replaced), "the list as it was");
  ASSERT_EQ(temporaries().size(), 2u) << "each writer's temporary stays until the next start";

  // A writer alive now holds its temporary; another file that only looks
  // like one in part, and a FIFO of that form, are no writer's.
  std::error_code ec;
  auto live = platform::TemporaryFile::create(std::string(kFolder) + "/Live.m4a", &ec);
  ASSERT_TRUE(live) << ec.message();
  std::this_thread::sleep_for(20ms);
  const std::string fifo = machinePath(std::string(kFolder) + "/.Pipe.0123456789abcdef.tmp");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  writeMachineFile(std::string(kFolder) + "/.Notes.tmp", "mine");
  writeMachineFile(std::string(kFolder) + "/.Upper.0123456789ABCDEF.tmp", "mine");

  const auto startedAt = std::chrono::system_clock::now();
  std::this_thread::sleep_for(20ms);
  // One written after the start is a writer's of this run, held or not.
  const std::string fresh = ".Fresh.m4a.fedcba9876543210.tmp";
  writeMachineFile(std::string(kFolder) + "/" + fresh, "fresh");

  EXPECT_EQ(platform::removeStaleTemporaries(kFolder, startedAt).size(), 2u);
  std::vector<std::string> left = temporaries();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {live->temporaryName(), ".Pipe.0123456789abcdef.tmp", fresh};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(readMachineFile(std::string(kFolder) + "/.Notes.tmp"), "mine");
  EXPECT_EQ(readMachineFile(std::string(kFolder) + "/.Upper.0123456789ABCDEF.tmp"), "mine");
  live.reset();
  EXPECT_FALSE(std::filesystem::exists(machinePath(std::string(kFolder) + "/Live.m4a")))
      << "a temporary never committed goes with its owner, and takes no final name";
}

}  // namespace
