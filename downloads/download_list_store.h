// The downloads service's list store: marks a finished download's record in
// the list the companion app keeps.
#pragma once

#include "downloads/download_list.h"
#include "platform/plist_value.h"
#include "platform/task_sequence.h"

#include <functional>
#include <string>

namespace downloads {

// The change updateDownloadsProgress: makes to the records (true: write
// them back).
bool applyDownloadsProgress(const platform::PlistDict& record, platform::PlistArray& list);

class DownloadListStore {
 public:
  // updateDownloadsProgress:: the record of D's "title" is marked finished,
  // or replaced by D when D's "outputFilename" is "m4a" (see download_list.h
  // for which record that is).  Returns at once: the update runs on the
  // store's sequence of background tasks, after the updates handed over
  // before it.  Safe from any thread.
  void updateDownloadsProgress(const platform::PlistDict& record) { updateDownloadsProgress(record, nullptr); }
  // The same; done runs on the main loop once the update has been written
  // (or has given up, with a log line saying why).
  void updateDownloadsProgress(const platform::PlistDict& record, std::function<void()> done);

  // Any other change of the records, in the same order as the updates and
  // under the same lock; done (when given) runs on the main loop after it.
  // A failure is logged with what, a short text naming the change.
  void change(std::string what, DownloadListChange change, std::function<void()> done = nullptr);
  // Runs task on the store's sequence (after the changes before it).
  void run(std::function<void()> task) { updates_.async(std::move(task)); }

 private:
  // One update at a time, in order: each is a read-modify-write of the
  // whole file.
  platform::TaskSequence updates_;
};

}  // namespace downloads
