// Shared test fixtures: a fresh device root per test, the main thread set,
// log lines recorded, and loop helpers.
//
// A helper that asserts (a fixture's SetUp among them) is called through
// ASSERT_NO_FATAL_FAILURE, so that a step that failed ends the test there
// instead of letting it run on into a crash; after a SetUp that may skip,
// the caller checks IsSkipped() too.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ferrox::test {

// Records every log entry while alive.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  // Index of the first entry equal to line at or after from; -1 when none.
  int indexOf(const std::string& line, int from = 0) const;
  // Index of the first entry that starts with prefix; -1 when none.
  int indexOfPrefix(const std::string& prefix, int from = 0) const;
  size_t count(const std::string& line) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs the main loop until pred holds; false on time-out.
bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the main loop for a while (to show that something does not happen).
void runFor(std::chrono::milliseconds duration);

// A fixture with its own device root (a new temporary directory) and a log
// recorder.  The main thread is the test's thread.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The machine path of a device path under this test's root.
  std::string machinePath(const std::string& devicePath) const;
  // The names in a device directory (hidden ones included), sorted; none
  // when it cannot be read.
  std::vector<std::string> entriesOf(const std::string& deviceDirectory) const;
  void writeMachineFile(const std::string& devicePath, const std::string& content) const;
  std::string readMachineFile(const std::string& devicePath) const;

  std::string root_;
  LogRecorder log_;
};

// The directory of the built programs and libraries.
std::string binDir();
std::string libDir();
std::string sourceDir();

}  // namespace ferrox::test
