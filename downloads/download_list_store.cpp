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
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/path_util.h"

#include <chrono>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// How long the main thread may wait for its turn before it hands the update
// to a worker, and how long a worker waits.
constexpr auto kMainThreadWait = std::chrono::milliseconds(200);
constexpr auto kWorkerWait = std::chrono::seconds(30);

std::timed_mutex g_updateMutex;

// The update's change of the records: the record an update of D's title
// lands on is marked finished, or replaced by D when D's file is "m4a".  The
// list is written back even when no record has the title.
bool applyUpdate(const platform::PlistDict& record, platform::PlistArray& list) {
  using namespace platform;
  const std::string* title = stringForKey(&record, "title");
  const std::optional<size_t> position = title ? downloads::recordPositionForTitle(list, *title) : std::nullopt;
  if (!position) return true;
  const std::string* outputFilename = stringForKey(&record, "outputFilename");
  if (outputFilename && pathExtension(*outputFilename) == "m4a") {
    list[*position] = PlistValue(record);
  } else {
    PlistDict changed = *list[*position].asDict();
    changed.set("inProgress", PlistValue(false));
    list[*position] = PlistValue(std::move(changed));
  }
  return true;
}

// Takes the turn (mutex, then file lock) before the deadline and applies
// the update; false when the turn did not come in time.
bool updateInTurn(const platform::PlistDict& record, Clock::time_point deadline) {
  std::unique_lock<std::timed_mutex> turn(g_updateMutex, std::defer_lock);
  if (!turn.try_lock_until(deadline)) return false;
  const auto now = Clock::now();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline > now ? deadline - now : Clock::duration(0));
  // A lock file that cannot be opened at all (directory not writable, say)
  // leaves only the in-process turn; the update goes ahead, and its write
  // fails or succeeds as it would have.  Anything but a readable
  // property-list array is left as it is; a failed write is not reported.
  const std::error_code ec = downloads::changeDownloadList(
      [&](platform::PlistArray& list) { return applyUpdate(record, list); }, left, downloads::WithoutLockFile::goAhead);
  return ec != std::errc::timed_out;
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
