// The download list store: marks a finished download's record in the list
// the companion app keeps.
//
// Every update is a read-modify-write of the whole file.  Updates run on the
// main thread (plain downloads) and on conversion workers, and the companion
// app writes the same file from its own process, so an update holds two
// things: the process's update mutex (one update at a time in here) and the
// advisory lock on the list's lock file (one writer at a time across
// processes).  The main thread never blocks on them for long: when they are
// not free within a short wait, the update is handed to a background worker,
// which waits longer and, should even that run out, logs and gives up.
#include "downloads/download_list.h"
#include "host/vx_browser_helper.h"
#include "platform/background_queue.h"
#include "platform/file_lock.h"
#include "platform/file_manager.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/path_util.h"
#include "platform/plist_codec.h"

#include <chrono>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// How long the main thread may wait for its turn before it hands the update
// to a worker, and how long a worker waits.
constexpr auto kMainThreadWait = std::chrono::milliseconds(200);
constexpr auto kWorkerWait = std::chrono::seconds(30);

std::timed_mutex g_updateMutex;

// The update itself, with the turn already taken.
void applyUpdate(const platform::PlistDict& record) {
  using namespace platform;
  PlistArray list;
  if (fileExists(downloads::kDownloadListPath)) {
    // Anything but a readable property-list array is left as it is.
    auto bytes = readFile(downloads::kDownloadListPath);
    if (!bytes) return;
    auto value = parsePlist(bytes->data(), bytes->size());
    if (!value || !value->asArray()) return;
    list = std::move(*value->asArray());

    const std::string* title = stringForKey(&record, "title");
    std::optional<size_t> selected;
    if (title) {
      for (size_t i = list.size(); i-- > 0;) {
        const std::string* t = stringForKey(list[i].asDict(), "title");
        if (t && *t == *title) {
          selected = i;
          break;
        }
      }
    }
    if (selected) {
      // The record lands on the first position that holds an identical one.
      size_t position = *selected;
      for (size_t i = 0; i < *selected; ++i) {
        if (list[i] == list[*selected]) {
          position = i;
          break;
        }
      }
      const std::string* outputFilename = stringForKey(&record, "outputFilename");
      if (outputFilename && pathExtension(*outputFilename) == "m4a") {
        list[position] = PlistValue(record);
      } else {
        PlistDict changed = *list[*selected].asDict();
        changed.set("inProgress", PlistValue(false));
        list[position] = PlistValue(std::move(changed));
      }
    }
  }
  auto xml = writePlistXML(PlistValue(std::move(list)));
  if (!xml) return;
  writeFileAtomically(downloads::kDownloadListPath, *xml);
}

// Takes the turn (mutex, then file lock) before the deadline and applies
// the update; false when the turn did not come in time.
bool updateInTurn(const platform::PlistDict& record, Clock::time_point deadline) {
  std::unique_lock<std::timed_mutex> turn(g_updateMutex, std::defer_lock);
  if (!turn.try_lock_until(deadline)) return false;
  // The lock file lives beside the list; its directory may not exist yet.
  if (!platform::isDirectory(downloads::kAppDataDirectory))
    platform::createDirectory(downloads::kAppDataDirectory, true);
  const auto now = Clock::now();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline > now ? deadline - now : Clock::duration(0));
  std::error_code ec;
  platform::FileLock lock = platform::FileLock::acquire(downloads::kDownloadListLockPath, left, &ec);
  if (!lock && ec == std::errc::timed_out) return false;
  // A lock file that cannot be opened at all (directory not writable, say)
  // leaves only the in-process turn; the update goes ahead, and its write
  // fails or succeeds as it would have.
  applyUpdate(record);
  return true;
}

void logSkipped(const platform::PlistDict& record) {
  const std::string* title = platform::stringForKey(&record, "title");
  platform::Log("download list is busy; update skipped: %@", title ? *title : std::string("(null)"));
}

void updateOnWorker(platform::PlistDict record) {
  platform::globalQueueHighPriority().async([record = std::move(record)] {
    if (!updateInTurn(record, Clock::now() + kWorkerWait)) logSkipped(record);
  });
}

}  // namespace

void VxBrowserHelper::updateDownloadsProgress(const platform::PlistDict& record) {
  if (platform::isMainThread()) {
    if (!updateInTurn(record, Clock::now() + kMainThreadWait)) updateOnWorker(record);
    return;
  }
  if (!updateInTurn(record, Clock::now() + kWorkerWait)) logSkipped(record);
}
