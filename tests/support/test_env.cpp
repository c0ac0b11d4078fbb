#include "tests/support/test_env.h"

#include "host_app/springboard.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/files/device_root.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ferrox::test {

LogRecorder::LogRecorder() {
  // The sink captures this, so the destructor must unset it before lines_ and mutex_ go away.
  platform::setLogSink([this](const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  });
}

LogRecorder::~LogRecorder() { platform::setLogSink(nullptr); }

std::vector<std::string> LogRecorder::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Takes no lock here: indexOf locks the same non-recursive mutex.
bool LogRecorder::contains(const std::string& line) const { return indexOf(line) >= 0; }

int LogRecorder::indexOf(const std::string& line, int from) const {
  std::lock_guard lock(mutex_);
  // A negative from counts as 0, and one past the end finds nothing. With lines a, b, a, looking
  // for a from 1 gives 2.
  for (size_t i = static_cast<size_t>(std::max(from, 0)); i < lines_.size(); ++i)
    if (lines_[i] == line) return static_cast<int>(i);
  return -1;
}

int LogRecorder::indexOfPrefix(const std::string& prefix, int from) const {
  std::lock_guard lock(mutex_);
  for (size_t i = static_cast<size_t>(std::max(from, 0)); i < lines_.size(); ++i)
    if (lines_[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
  return -1;
}

size_t LogRecorder::count(const std::string& line) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& l : lines_) n += l == line;
  return n;
}

void LogRecorder::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return platform::runMainLoopUntil(pred, timeout);
}

void runFor(std::chrono::milliseconds duration) {
  platform::runMainLoopUntil([] { return false; }, duration);
}

std::vector<std::string> DeviceTest::entriesOf(const std::string& deviceDirectory) const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(machinePath(deviceDirectory), ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void DeviceTest::SetUp() {
  platform::setMainThread();
  hostapp::registerHostClasses();
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/ferrox-test-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  root_ = dir;
  platform::setDeviceRoot(root_);
}

void DeviceTest::TearDown() {
  // Let work already posted to the loop finish against this root.
  runFor(std::chrono::milliseconds(20));
  std::error_code ec;
  // The variable keeps the directory when set to any value, even 0. Passing ec keeps a failed
  // removal from throwing.
  if (!std::getenv("FERROX_KEEP_TEST_ROOT")) std::filesystem::remove_all(root_, ec);
}

std::string DeviceTest::machinePath(const std::string& devicePath) const { return platform::hostPath(devicePath); }

void DeviceTest::writeMachineFile(const std::string& devicePath, const std::string& content) const {
  const std::filesystem::path path = machinePath(devicePath);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string DeviceTest::readMachineFile(const std::string& devicePath) const {
  std::ifstream in(machinePath(devicePath), std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string, just as an empty file does.
  ss << in.rdbuf();
  return ss.str();
}

std::string binDir() { return FERROX_BIN_DIR; }
std::string libDir() { return FERROX_LIB_DIR; }
std::string sourceDir() { return FERROX_SOURCE_DIR; }

}  // namespace ferrox::test
