// The downloads service's list store: marks a finished download's record in
// the list the companion app keeps.
#pragma once

#include "platform/plist_value.h"

#include <functional>
#include <memory>
#include <mutex>

namespace downloads {

class UpdateTurn;

class DownloadListStore {
 public:
  DownloadListStore();

  // updateDownloadsProgress:: the record of D's "title" is marked finished,
  // or replaced by D when D's "outputFilename" is "m4a" (see download_list.h
  // for which record that is).  Never waits on the main thread: when the
  // in-process turn or the list's lock is taken, the update goes to a
  // background worker, which waits for them.  Safe from any thread.
  void updateDownloadsProgress(const platform::PlistDict& record) { updateDownloadsProgress(record, nullptr); }
  // The same; done runs once the update has been written (or has given
  // up), on the thread that made it.
  void updateDownloadsProgress(const platform::PlistDict& record, std::function<void()> done);

 private:
  // The in-process turn: one update at a time in here.  Shared with the
  // workers an update is handed to.
  std::shared_ptr<UpdateTurn> turn_;
};

}  // namespace downloads
