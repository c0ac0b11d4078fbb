// Every update is a read-modify-write of the whole file.  Updates come from
// the main thread (plain downloads) and from conversion workers, and the
// companion app writes the same file from its own process: the store's
// sequence runs its updates one at a time, and each holds the advisory lock
// on the list's lock file (one writer at a time across processes) while it
// reads and writes.  Nothing of it runs on the main thread: the sequence
// waits for the lock and, should even that run out, logs and gives up.
#include "downloads/download_list_store.h"

#include "downloads/download_list.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/path_util.h"

#include <chrono>

namespace downloads {

namespace {

// How long an update waits for the list's lock.
constexpr auto kLockWait = std::chrono::seconds(30);

// The update's change of the records: the record an update of D's title
// lands on is marked finished, or replaced by D when D's file is "m4a".  The
// list is written back even when no record has the title.
}  // namespace

bool applyDownloadsProgress(const platform::PlistDict& record, platform::PlistArray& list) {
  using namespace platform;
  const std::string* title = stringForKey(&record, "title");
  // A download the service numbered is found by its number first.
  std::optional<size_t> position = recordPositionForNumber(list, record);
  if (!position) position = title ? recordPositionForTitle(list, *title) : std::nullopt;
  if (!position) return true;
  const std::string* outputFilename = stringForKey(&record, "outputFilename");
  if (outputFilename && pathExtension(*outputFilename) == "m4a") {
    list[*position] = PlistValue(record);
  } else {
    PlistDict changed = *list[*position].asDict();
    changed.set("inProgress", PlistValue(false));
    // The service's own keys go along.
    for (const char* key : {kRecordNumberKey, kRecordStateKey})
      if (const PlistValue* v = valueForKey(&record, key)) changed.set(key, *v);
    changed.erase(kRecordErrorKey);
    list[*position] = PlistValue(std::move(changed));
  }
  return true;
}

namespace {

void update(const platform::PlistDict& record) {
  // A lock file that cannot be opened at all (directory not writable, say)
  // leaves only the sequence; the update goes ahead, and its write fails
  // or succeeds as it would have.  Anything but a readable property-list
  // array is left as it is.
  std::string writeProblem;
  const std::error_code ec = changeDownloadList([&](platform::PlistArray& list) { return applyDownloadsProgress(record, list); },
                                                kLockWait, WithoutLockFile::goAhead, &writeProblem);
  if (!ec || ec == DownloadListError::unreadable || ec == DownloadListError::notAnArray) return;
  const std::string* title = platform::stringForKey(&record, "title");
  const std::string shown = title ? *title : std::string("(null)");
  if (ec == std::errc::timed_out)
    platform::Log("download list is busy; update skipped: %@", shown);
  else if (ec == DownloadListError::notWritable)
    platform::Log("download list not updated: %@: %@", shown, writeProblem);
  else
    platform::Log("download list not updated: %@: %@", shown, ec.message());
}

}  // namespace

void DownloadListStore::change(std::string what, DownloadListChange change, std::function<void()> done) {
  updates_.async([what = std::move(what), change = std::move(change), done = std::move(done)] {
    std::string writeProblem;
    const std::error_code ec = changeDownloadList(change, kLockWait, WithoutLockFile::goAhead, &writeProblem);
    if (ec == std::errc::timed_out)
      platform::Log("download list is busy; change skipped: %@", what);
    else if (ec == DownloadListError::notWritable)
      platform::Log("download list not changed: %@: %@", what, writeProblem);
    else if (ec)
      platform::Log("download list not changed: %@: %@", what, ec.message());
    if (done) platform::postToMain(done);
  });
}

void DownloadListStore::updateDownloadsProgress(const platform::PlistDict& record, std::function<void()> done) {
  updates_.async([record, done = std::move(done)] {
    update(record);
    if (done) platform::postToMain(done);
  });
}

}  // namespace downloads
