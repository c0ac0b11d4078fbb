// The downloads service's list store: marks a finished download's record in
// the list the companion app keeps.
#pragma once

#include "downloads/download_list.h"
#include "platform/plist/plist_value.h"

#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace downloads {

// The change updateDownloadsProgress: makes to the records.
void applyDownloadsProgress(const platform::PlistDict& record, platform::PlistArray& list);

class DownloadListStore {
 public:
  // Starts the store's thread, the only one that reads or writes the list
  // for this store.  The updates' completions run on loop, which outlives
  // the store.
  explicit DownloadListStore(asio::io_context& loop);
  // Applies what waits, then ends the thread.  A store still there when
  // the process exits does the same from an exit handler, before the
  // objects its thread reads go.
  ~DownloadListStore();
  DownloadListStore(const DownloadListStore&) = delete;
  DownloadListStore& operator=(const DownloadListStore&) = delete;

  // updateDownloadsProgress:: the record of D's "title" is marked finished,
  // or replaced by D when D's "outputFilename" is "m4a" (see download_list.h
  // for which record that is).  Returns at once: the update runs on the
  // store's thread, after the updates handed over before it.  Safe from any
  // thread.
  void updateDownloadsProgress(const platform::PlistDict& record) { updateDownloadsProgress(record, nullptr); }
  // The same; done runs on the store's loop once the update has been written
  // (or has given up, with a log line saying why).
  void updateDownloadsProgress(const platform::PlistDict& record, std::function<void()> done);

  // Any other change of the records (the service's own keys, records it
  // adds and removes), in order with the updates and in the same
  // read-modify-write; done (when given) runs on the store's loop after it.
  // what names the change in a log line should it fail.
  void change(std::string what, DownloadListChange change, std::function<void()> done = nullptr);

  // How long one try waits for the list's lock before it logs and tries
  // again (tests shorten it).
  void setLockWaitForTesting(std::chrono::milliseconds wait);

  // Ends the thread once what waits has been applied (or, with the lock
  // held by another writer, has been given up after one short try).  The
  // destructor's, and the exit handler's for the stores still alive.
  void stopAndJoin();

  struct Update {
    platform::PlistDict record;
    std::function<void()> done;
    // A change of its own instead (record then only names it: "title").
    DownloadListChange change;
  };

 private:
  void run();
  // Applies batch in one read-modify-write, in order, once the lock is
  // had; updates handed over while it waits join the batch.
  void apply(std::vector<Update>& batch, std::unique_lock<std::mutex>& lock);

  asio::io_context& loop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Update> pending_;
  bool stopping_ = false;
  std::chrono::milliseconds lockWait_;
  // A digest of the list as this store last wrote it (its thread only):
  // a list that still reads the same was readable whole, so its records'
  // bytes may be taken as they are; any other list is read whole first.
  std::optional<size_t> ownListDigest_;
  std::thread thread_;
};

}  // namespace downloads
