// Files beneath the device root: every read, write, copy, move, removal,
// lock and directory the platform makes stays inside the root, whatever
// links, FIFOs and directories lie in the way.  Each test runs twice: with
// openat2, and walking the path as kernels without it do.
#include "platform/files/confined_open.h"
#include "platform/files/file_lock.h"
#include "platform/files/file_manager.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using platform::RootFileError;

class ConfinedOpenTest : public ferrox::test::DeviceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    platform::setOpenat2EnabledForTesting(GetParam());
    // A directory beside the root, with a file that must never be reached.
    outside_ = root_ + "-outside";
    fs::create_directories(outside_);
    std::ofstream(outside_ + "/secret") << "secret";

    writeMachineFile("/in/file.txt", "inside");
    fs::create_directories(machinePath("/in/dir"));
    const fs::path in = machinePath("/in");
    fs::create_symlink(outside_ + "/secret", in / "link-out");
    fs::create_directory_symlink(outside_, in / "dir-out");
    fs::create_symlink(in / "file.txt", in / "link-in");  // would stay inside
    fs::create_symlink("file.txt", in / "relative-link");
    fs::create_symlink(outside_ + "/missing", in / "dangling");
    ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0644), 0);
  }
  void TearDown() override {
    platform::setOpenat2EnabledForTesting(true);
    std::error_code ec;
    fs::remove_all(outside_, ec);
    DeviceTest::TearDown();
  }
  // What lies outside, to show that nothing there changed.
  std::vector<std::string> outsideEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string secret() const {
    std::ifstream in(outside_ + "/secret");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string outside_;
};

TEST_P(ConfinedOpenTest, ReadsTakeRegularFilesInsideTheRootOnly) {
  struct Case {
    const char* path;
    std::error_code error;  // none: read
  };
  const Case cases[] = {
      {"/in/file.txt", {}},
      {"/in/../in/./file.txt", {}},  // a device path in normal form first
      {"/in/link-out", RootFileError::symbolicLink},
      {"/in/dir-out/secret", RootFileError::symbolicLink},
      {"/in/link-in", RootFileError::symbolicLink},
      {"/in/relative-link", RootFileError::symbolicLink},
      {"/in/dangling", RootFileError::symbolicLink},
      {"/in/fifo", RootFileError::notARegularFile},  // at once: no writer is waited for
      {"/in/dir", RootFileError::notARegularFile},
      {"/in/missing", std::make_error_code(std::errc::no_such_file_or_directory)},
      {"/in/file.txt/below", std::make_error_code(std::errc::not_a_directory)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    std::error_code ec;
    const auto bytes = platform::readFile(tc.path, &ec);
    EXPECT_EQ(ec, tc.error) << ec.message();
    if (!tc.error) {
      ASSERT_TRUE(bytes);
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "inside");
    } else {
      EXPECT_FALSE(bytes);
    }
  }
  // ".." never climbs out: this is the root's own (missing) etc/hostname.
  EXPECT_FALSE(platform::readFile("/../../../../etc/hostname"));
}

TEST_P(ConfinedOpenTest, WritesNeverGoThroughALink) {
  const std::vector<std::string> before = outsideEntries();
  // Through a linked directory: refused, nothing made outside.
  EXPECT_EQ(platform::writeFileAtomically("/in/dir-out/new.jpeg", std::vector<uint8_t>{'x'}),
            std::error_code(RootFileError::symbolicLink));
  EXPECT_EQ(platform::createDirectory("/in/dir-out/sub/deeper", true), std::error_code(RootFileError::symbolicLink));
  EXPECT_EQ(platform::createDirectory("/in/dir-out/sub", false), std::error_code(RootFileError::symbolicLink));
  EXPECT_EQ(platform::copyItem("/in/file.txt", "/in/dir-out/copy"), std::error_code(RootFileError::symbolicLink));
  EXPECT_EQ(platform::moveItem("/in/file.txt", "/in/dir-out/moved"), std::error_code(RootFileError::symbolicLink));
  EXPECT_EQ(platform::removeItem("/in/dir-out/secret"), std::error_code(RootFileError::symbolicLink));
  // Onto a link: the copy refuses it, an atomic write replaces the link
  // itself with the file.
  EXPECT_EQ(platform::copyItem("/in/file.txt", "/in/dangling"), std::errc::file_exists);
  EXPECT_EQ(platform::copyItem("/in/link-out", "/in/copy"), std::error_code(RootFileError::symbolicLink));
  EXPECT_FALSE(platform::writeFileAtomically("/in/link-out", std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_FALSE(fs::is_symlink(machinePath("/in/link-out")));
  EXPECT_EQ(readMachineFile("/in/link-out"), "new");
  // A link itself can go: what it led to stays.
  EXPECT_FALSE(platform::removeItem("/in/dangling"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(machinePath("/in/dangling"))));

  EXPECT_EQ(outsideEntries(), before);
  EXPECT_EQ(secret(), "secret");
}

TEST_P(ConfinedOpenTest, OperationsInsideTheRootWork) {
  EXPECT_FALSE(platform::createDirectory("/a/b/c", true));
  EXPECT_TRUE(platform::isDirectory("/a/b/c"));
  EXPECT_FALSE(platform::createDirectory("/a/b/c", true));  // again: nothing to do
  EXPECT_FALSE(platform::writeFileAtomically("/a/b/c/x", std::vector<uint8_t>{'1', '2'}));
  EXPECT_FALSE(platform::copyItem("/a/b/c/x", "/a/y"));
  EXPECT_EQ(platform::copyItem("/a/b/c/x", "/a/y"), std::errc::file_exists);
  EXPECT_FALSE(platform::moveItem("/a/y", "/a/b/z"));
  EXPECT_EQ(readMachineFile("/a/b/z"), "12");
  EXPECT_FALSE(platform::fileExists("/a/y"));
  EXPECT_FALSE(platform::removeItem("/a/b/z"));
  EXPECT_EQ(platform::removeItem("/a/b/z"), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(platform::removeItem("/a/b/c/x"));
  EXPECT_FALSE(platform::removeItem("/a/b/c"));  // an empty directory
  EXPECT_FALSE(platform::isDirectory("/a/b/c"));
  // No temporary files are left beside what was written.
  EXPECT_TRUE(fs::is_empty(machinePath("/a/b")));

  EXPECT_TRUE(platform::fileExists("/in/dangling"));   // the link is there
  EXPECT_FALSE(platform::isDirectory("/in/dir-out"));  // but is no directory of the root's
  EXPECT_FALSE(platform::fileExists("/in/dir-out/secret"));
}

TEST_P(ConfinedOpenTest, ALockFileThatIsAFifoOrALinkIsRefusedAtOnce) {
  std::error_code ec;
  EXPECT_FALSE(platform::FileLock::acquire("/in/fifo", std::chrono::milliseconds(100), &ec));
  EXPECT_EQ(ec, std::error_code(RootFileError::notARegularFile));
  EXPECT_FALSE(platform::FileLock::acquire("/in/dangling", std::nullopt, &ec));
  EXPECT_EQ(ec, std::error_code(RootFileError::symbolicLink));
  EXPECT_FALSE(fs::exists(outside_ + "/missing"));
  EXPECT_TRUE(platform::FileLock::acquire("/in/new.lock", std::nullopt, &ec)) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedOpenTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Openat2" : "Walk"; });

}  // namespace
