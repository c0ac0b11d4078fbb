// Every update is a read-modify-write of the whole file.  Updates run on the
// main thread (plain downloads) and on conversion workers, and the companion
// app writes the same file from its own process, so an update holds two
// things: the store's turn (one update at a time in here) and the advisory
// lock on the list's lock file (one writer at a time across processes).  The
// main thread never waits for either: when one is taken, the update is handed
// to a background worker at once, which waits for them and, should even that
// run out, logs and gives up.
#include "downloads/download_list_store.h"

#include "downloads/download_list.h"
#include "platform/background_queue.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/path_util.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace downloads {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker waits for the turn and the lock.
constexpr auto kWorkerWait = std::chrono::seconds(30);

// The update's change of the records: the record an update of D's title
// lands on is marked finished, or replaced by D when D's file is "m4a".  The
// list is written back even when no record has the title.
bool applyUpdate(const platform::PlistDict& record, platform::PlistArray& list) {
  using namespace platform;
  const std::string* title = stringForKey(&record, "title");
  const std::optional<size_t> position = title ? recordPositionForTitle(list, *title) : std::nullopt;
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

}  // namespace

// The in-process turn: a flag under a mutex, waited for on a condition
// variable.  (std::timed_mutex would do, but its timed wait goes to
// pthread_mutex_clocklock, which ThreadSanitizer does not see: the
// sanitized build took every release of the turn for an unlock of a free
// mutex and knew nothing of the order the turn gives.)
class UpdateTurn {
 public:
  // Without a deadline only a free turn is taken.
  bool take(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (deadline ? !free_.wait_until(lock, *deadline, [this] { return !taken_; }) : taken_) return false;
    taken_ = true;
    return true;
  }
  void give() {
    {
      std::lock_guard lock(mutex_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
};

namespace {

// Takes the turn (the in-process one, then the file lock) and applies the
// update: with a deadline waiting for them until then, without one not at
// all.  False when the turn did not come in time.
bool updateInTurn(UpdateTurn& turn, const platform::PlistDict& record, std::optional<Clock::time_point> deadline) {
  if (!turn.take(deadline)) return false;
  struct Held {
    UpdateTurn& turn;
    ~Held() { turn.give(); }
  } held{turn};
  const auto now = Clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline && *deadline > now ? *deadline - now : Clock::duration(0));
  // A lock file that cannot be opened at all (directory not writable, say)
  // leaves only the in-process turn; the update goes ahead, and its write
  // fails or succeeds as it would have.  Anything but a readable
  // property-list array is left as it is; a failed write is not reported.
  const std::error_code ec = changeDownloadList([&](platform::PlistArray& list) { return applyUpdate(record, list); },
                                                left, WithoutLockFile::goAhead);
  return ec != std::errc::timed_out;
}

void logSkipped(const platform::PlistDict& record) {
  const std::string* title = platform::stringForKey(&record, "title");
  platform::Log("download list is busy; update skipped: %@", title ? *title : std::string("(null)"));
}

}  // namespace

DownloadListStore::DownloadListStore() : turn_(std::make_shared<UpdateTurn>()) {}

void DownloadListStore::updateDownloadsProgress(const platform::PlistDict& record, std::function<void()> done) {
  if (!platform::isMainThread()) {
    if (!updateInTurn(*turn_, record, Clock::now() + kWorkerWait)) logSkipped(record);
    if (done) done();
    return;
  }
  if (updateInTurn(*turn_, record, std::nullopt)) {
    if (done) done();
    return;
  }
  // The worker takes what it needs by value; it outlives nothing it uses.
  platform::globalQueueHighPriority().async([turn = turn_, record, done = std::move(done)] {
    if (!updateInTurn(*turn, record, Clock::now() + kWorkerWait)) logSkipped(record);
    if (done) done();
  });
}

}  // namespace downloads
