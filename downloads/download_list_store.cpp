// Every update is a read-modify-write of the whole file.  Updates come from
// the main thread (plain downloads) and from conversion workers, and the
// companion app writes the same file from its own process.  The store's
// one thread does all of it: when its turn comes it takes every update that
// waits and applies them, in the order they were handed over, in one
// read-modify-write, holding the advisory lock on the list's lock file (one
// writer at a time across processes).  A lock another writer keeps is
// waited for, with a log line now and then: the updates are never dropped
// for it, and no download waits for them.  Nothing of it runs on the main
// thread.
//
// An XML list is split into its records' bytes (download_list_scan.h):
// only the records of the updates' titles are read, and every other record
// goes back as the bytes it came as.  Any other list is read and written
// whole.
#include "downloads/download_list_store.h"

#include "downloads/download_list.h"
#include "downloads/download_list_scan.h"
#include "platform/core/log.h"
#include "platform/core/path_util.h"
#include "platform/files/file_lock.h"
#include "platform/files/file_manager.h"
#include "platform/plist/plist_codec.h"
#include "protocol/command_payloads.h"

#include <asio/post.hpp>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

namespace downloads {

namespace {

// How long one try waits for the list's lock.
constexpr auto kLockWait = std::chrono::seconds(10);
// At the store's end (the service stops, the process exits), the one try
// an update still gets waits this long at most.
constexpr auto kLockWaitAtTheEnd = std::chrono::seconds(1);

// The stores alive in the process, so that an exit handler can end their
// threads before exit() destroys what those threads read (the device
// root, the log's state).  Made once, never destroyed.
struct LiveStores {
  std::mutex mutex;
  std::vector<DownloadListStore*> stores;
};
LiveStores& liveStores() {
  static auto* live = [] {
    auto* made = new LiveStores();
    std::atexit([] {
      LiveStores& l = liveStores();
      std::vector<DownloadListStore*> stores;
      {
        std::lock_guard lock(l.mutex);
        stores.swap(l.stores);
      }
      for (DownloadListStore* store : stores) store->stopAndJoin();
    });
    return made;
  }();
  return *live;
}

const std::string* titleOf(const platform::PlistDict& record) {
  return platform::stringForKey(&record, protocol::kTitleKey);
}
std::string shownTitle(const platform::PlistDict& record) {
  const std::string* title = titleOf(record);
  return title ? *title : std::string("(null)");
}

bool replacesWhole(const platform::PlistDict& record) {
  const std::string* outputFilename = platform::stringForKey(&record, protocol::kOutputFilenameKey);
  return outputFilename && platform::pathExtension(*outputFilename) == "m4a";
}

// The change of one update: the record it lands on is marked finished, or
// replaced by D when D's file is "m4a".
platform::PlistValue changed(const platform::PlistDict& update, const platform::PlistValue& stored) {
  if (replacesWhole(update)) return platform::PlistValue(update);
  platform::PlistDict record = *stored.asDict();
  record.set(kRecordInProgressKey, platform::PlistValue(false));
  // The service's own keys go along.
  for (const char* key : {kRecordNumberKey, kRecordStateKey})
    if (const platform::PlistValue* v = platform::valueForKey(&update, key)) record.set(key, *v);
  record.erase(kRecordErrorKey);
  return platform::PlistValue(std::move(record));
}

bool sameNumber(const platform::PlistValue* record, const std::optional<int64_t>& number) {
  return record && number &&
         platform::integerValue(platform::valueForKey(record->asDict(), kRecordNumberKey)) == number;
}

// The whole-list form: every record read.
void applyToList(const std::vector<DownloadListStore::Update>& batch, platform::PlistArray& list) {
  for (const auto& u : batch) {
    if (u.change) {
      u.change(list);
      continue;
    }
    applyDownloadsProgress(u.record, list);
  }
}

// The split form: only the records of the batch's titles are read.  False
// when one of them does not read (the file is then no list).
bool applyToScan(const std::vector<DownloadListStore::Update>& batch, ScannedList& list) {
  for (const auto& u : batch) {
    const std::string* title = titleOf(u.record);
    const std::vector<size_t>* positions = title ? list.positionsOf(*title) : nullptr;
    if (!positions) continue;
    // The last record of the title, at the first position that holds a
    // record equal to it (one equal to it has its title).
    const size_t last = positions->back();
    const platform::PlistValue* lastRecord = list.record(last);
    if (!lastRecord) return false;
    size_t position = last;
    // A download the service numbered is its record of that number.
    const std::optional<int64_t> number = platform::integerValue(platform::valueForKey(&u.record, kRecordNumberKey));
    bool numbered = false;
    for (size_t p : *positions) {
      if (!number) break;
      const platform::PlistValue* other = list.record(p);
      if (!other) return false;
      if (sameNumber(other, number)) {
        position = p;
        numbered = true;
        break;
      }
    }
    for (size_t p : *positions) {
      if (numbered || p == last) break;
      const platform::PlistValue* other = list.record(p);
      if (!other) return false;
      if (*other == *lastRecord) {
        position = p;
        break;
      }
    }
    list.replace(position, changed(u.record, *list.record(position)));
  }
  return true;
}

size_t digestOf(const std::vector<uint8_t>& bytes) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Writes out as the list and, once it is there, remembers its digest.
std::error_code writeOwnList(const std::vector<uint8_t>& out, std::optional<size_t>& ownDigest) {
  ownDigest.reset();
  const std::error_code ec = platform::writeFileAtomically(kDownloadListPath, out);
  if (!ec) ownDigest = digestOf(out);
  return ec;
}

// One read-modify-write of the batch, under the lock already held (or
// without one, when the lock file cannot be opened at all).  Anything but a
// readable property-list array is left as it is.  ownDigest is the digest
// of the list as the store last wrote it.
std::error_code applyBatch(const std::vector<DownloadListStore::Update>& batch, std::string* writeProblem,
                           std::optional<size_t>& ownDigest) {
  if (!platform::fileExists(kDownloadListPath)) {
    // No record to update; a change may add one.
    platform::PlistArray list;
    applyToList(batch, list);
    auto xml = platform::writePlistXML(platform::PlistValue(std::move(list)), writeProblem);
    if (!xml) return DownloadListError::notWritable;
    return writeOwnList(*xml, ownDigest);
  }
  auto bytes = platform::readFile(kDownloadListPath);
  if (!bytes) return DownloadListError::unreadable;
  bytes = listBytesAsUTF8(std::move(*bytes));
  if (!bytes) return DownloadListError::notAnArray;

  const bool xml = bytes->size() < 6 || std::memcmp(bytes->data(), "bplist", 6) != 0;
  std::optional<platform::PlistValue> value;  // the list read whole, once
  bool changes = false;
  for (const auto& u : batch) changes = changes || static_cast<bool>(u.change);
  // A change of its own may touch any record: the list is read whole.
  if (xml && !changes) {
    std::vector<std::string> titles;
    for (const auto& u : batch)
      if (const std::string* title = titleOf(u.record)) titles.push_back(*title);
    // The split vouches for the records' structure, not for every value
    // of the records it leaves alone: a list another writer made is read
    // whole once, so that one the reader refuses is never rewritten.
    const bool own = ownDigest && *ownDigest == digestOf(*bytes);
    if (!own) {
      value = platform::parsePlist(bytes->data(), bytes->size());
      if (!value || !value->asArray()) return DownloadListError::notAnArray;
    }
    if (std::optional<ScannedList> scanned = ScannedList::scan(*bytes, titles)) {
      if (!applyToScan(batch, *scanned)) return DownloadListError::notAnArray;
      auto out = scanned->bytes(writeProblem);
      if (!out) return DownloadListError::notWritable;
      return writeOwnList(*out, ownDigest);
    }
  }
  if (!value) value = platform::parsePlist(bytes->data(), bytes->size());
  if (!value || !value->asArray()) return DownloadListError::notAnArray;
  applyToList(batch, *value->asArray());
  auto out = platform::writePlistXML(*value, writeProblem);
  if (!out) return DownloadListError::notWritable;
  return writeOwnList(*out, ownDigest);
}

}  // namespace

void applyDownloadsProgress(const platform::PlistDict& update, platform::PlistArray& list) {
  std::optional<size_t> position = recordPositionForNumber(list, update);
  if (!position) {
    const std::string* title = titleOf(update);
    position = title ? recordPositionForTitle(list, *title) : std::nullopt;
  }
  if (position) list[*position] = changed(update, list[*position]);
}

void DownloadListStore::change(std::string what, DownloadListChange change, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(
        Update{platform::PlistDict{{protocol::kTitleKey, std::move(what)}}, std::move(done), std::move(change)});
  }
  wake_.notify_one();
}

DownloadListStore::DownloadListStore(asio::io_context& loop) : loop_(loop), lockWait_(kLockWait) {
  LiveStores& live = liveStores();
  {
    std::lock_guard lock(live.mutex);
    live.stores.push_back(this);
  }
  thread_ = std::thread([this] { run(); });
}

DownloadListStore::~DownloadListStore() {
  {
    LiveStores& live = liveStores();
    std::lock_guard lock(live.mutex);
    // Ended already (by the exit handler).
    auto it = std::find(live.stores.begin(), live.stores.end(), this);
    if (it == live.stores.end()) return;
    live.stores.erase(it);
  }
  stopAndJoin();
}

void DownloadListStore::stopAndJoin() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void DownloadListStore::setLockWaitForTesting(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  lockWait_ = wait;
}

void DownloadListStore::updateDownloadsProgress(const platform::PlistDict& record, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(Update{record, std::move(done)});
  }
  wake_.notify_one();
}

void DownloadListStore::run() {
  ::pthread_setname_np(::pthread_self(), "ferrox-list");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and nothing waits
    std::vector<Update> batch;
    batch.swap(pending_);
    apply(batch, lock);
  }
}

void DownloadListStore::apply(std::vector<Update>& batch, std::unique_lock<std::mutex>& lock) {
  std::error_code ec;
  std::string writeProblem;
  for (int attempt = 1;; ++attempt) {
    const std::chrono::milliseconds wait =
        stopping_ ? std::min<std::chrono::milliseconds>(lockWait_, kLockWaitAtTheEnd) : lockWait_;
    const bool last = stopping_;
    lock.unlock();
    // The lock file lives beside the list; its directory may not exist yet.
    if (!platform::isDirectory(kAppDataDirectory)) platform::createDirectory(kAppDataDirectory, true);
    std::error_code lockError;
    platform::FileLock fileLock = platform::FileLock::acquire(kDownloadListLockPath, wait, &lockError);
    // A lock file that cannot be opened at all (directory not writable,
    // say) leaves only the store's own order; the updates go ahead, and
    // their write fails or succeeds as it would have.
    if (fileLock || lockError != std::errc::timed_out) {
      writeProblem.clear();
      ec = applyBatch(batch, &writeProblem, ownListDigest_);
      fileLock.unlock();
      lock.lock();
      break;
    }
    if (last) {
      for (const auto& u : batch)
        platform::LogWarning("download list is busy; update given up as the service stops: %@", shownTitle(u.record));
      lock.lock();
      ec.clear();
      break;
    }
    platform::LogWarning("download list is busy; %lu updates wait for its lock (try %d)",
                         static_cast<unsigned long>(batch.size()), attempt);
    lock.lock();
    // What was handed over meanwhile joins this batch, after it.
    for (auto& u : pending_) batch.push_back(std::move(u));
    pending_.clear();
  }
  lock.unlock();
  if (ec && ec != DownloadListError::unreadable && ec != DownloadListError::notAnArray) {
    for (const auto& u : batch) {
      if (ec == DownloadListError::notWritable)
        platform::LogError("download list not updated: %@: %@", shownTitle(u.record), writeProblem);
      else
        platform::LogError("download list not updated: %@: %@", shownTitle(u.record), ec.message());
    }
  }
  for (auto& u : batch)
    if (u.done) asio::post(loop_, std::move(u.done));
  lock.lock();
}

}  // namespace downloads
