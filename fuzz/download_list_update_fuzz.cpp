// libFuzzer target: the list store's update on an arbitrary list file.
// The input is the file (its last byte also chooses the update: a plain
// file, or an "m4a" that replaces its record).  A file that holds no
// readable list is left byte for byte, and so is a list that XML cannot
// carry (a binary list's control character or far date); any other is
// written back as an XML list of the same length in which only the updated
// record changed (a NaN, which a list may hold, equal to itself).  The
// folder it works in is removed at exit, and any a killed run left.
#include "downloads/download_list.h"
#include "downloads/download_list_store.h"
#include "fuzz/plist_equality.h"
#include "platform/core/main_loop.h"
#include "platform/files/device_root.h"
#include "platform/files/file_manager.h"
#include "platform/plist/plist_codec.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Aborts, naming the check that failed.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "download_list_update: the check at line %d failed\n", line);
  std::abort();
}

constexpr const char* kPrefix = "ferrox-fuzz-list-";

std::filesystem::path& workFolder() {
  static std::filesystem::path folder;
  return folder;
}

void removeWorkFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(workFolder(), ignored);
}

// Folders of runs that are gone (named after their process).
void removeLeftovers() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    const std::string name = entry.path().filename();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const long pid = std::atol(name.c_str() + std::strlen(kPrefix));
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      std::filesystem::remove_all(entry.path(), ignored);
  }
}

downloads::DownloadListStore& store() {
  static downloads::DownloadListStore* instance = [] {
    removeLeftovers();
    std::string dir = "/tmp/" + std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    workFolder() = dir;
    std::atexit(removeWorkFolder);
    platform::setDeviceRoot(dir);
    platform::setMainThread();
    platform::createDirectory(downloads::kAppDataDirectory, true);
    return new downloads::DownloadListStore(platform::mainContext());
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  downloads::DownloadListStore& listStore = store();
  const std::vector<uint8_t> bytes(data, data + size);
  if (platform::writeFileAtomically(downloads::kDownloadListPath, bytes)) return 0;
  const auto before = downloads::readDownloadList(nullptr);

  const bool m4a = size > 0 && (data[size - 1] & 1);
  const platform::PlistDict update{{"title", "Song"}, {"outputFilename", m4a ? "Song.m4a" : "Song.mp3"}};
  bool done = false;
  listStore.updateDownloadsProgress(update, [&done] { done = true; });
  check(platform::runMainLoopUntil([&done] { return done; }, std::chrono::seconds(60)));

  const auto written = platform::readFile(downloads::kDownloadListPath);
  check(written.has_value());
  if (!before) {
    check(*written == bytes);
    return 0;
  }
  if (*written == bytes && !platform::writePlistXML(platform::PlistValue(*before))) return 0;
  // An XML list afterwards (a binary one is written anew as XML; an XML
  // one may keep its own opening, the records it did not change too).
  check(!(written->size() >= 6 && std::string(written->begin(), written->begin() + 6) == "bplist"));
  const auto after = downloads::readDownloadList(nullptr);
  check(after && after->size() == before->size());
  const auto position = downloads::recordPositionForTitle(*before, "Song");
  for (size_t i = 0; i < before->size(); ++i)
    if (!position || i != *position) check(fuzz::samePlistValue((*after)[i], (*before)[i]));
  return 0;
}
