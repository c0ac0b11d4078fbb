// The downloads service's list store: marks a finished download's record in
// the list the companion app keeps.
#pragma once

#include "platform/plist_value.h"
#include "platform/task_sequence.h"

#include <functional>

namespace downloads {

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

 private:
  // One update at a time, in order: each is a read-modify-write of the
  // whole file.
  platform::TaskSequence updates_;
};

}  // namespace downloads
