// The downloads service: it owns the download queue, the download list
// store and the audio converter, and reaches the music-library import
// through the importer it was given.  "addDownload" commands and the bus's
// Add end here; each download operation holds its service weakly and
// reaches the converter and the import through it.
//
// Every download is a DownloadItem with a number and a state
// (download_state.h) that the user steers (pause, resume, cancel, retry,
// remove), kept in its list record across restarts.  The queue is fair: at
// most maxTransfers() transfers run at once, and at most maxPerServer() of
// them from one server (scheme, host, port); the next to start is the
// oldest waiting one whose server has room, so a download from another
// server never waits behind stuck ones.  Transient failures are tried
// again, up to the download's "retries", after growing pauses.  Every
// outcome is also a signal (download_signals.h), and every item a bus
// object (download_objects.h).
#pragma once

#include "downloads/audio_fix.h"
#include "downloads/completion_block.h"
#include "downloads/download_context.h"
#include "downloads/download_item.h"
#include "downloads/download_list_store.h"
#include "downloads/download_signals.h"
#include "downloads/space_ledger.h"
#include "downloads/track_importer.h"
#include "platform/core/sequence_checker.h"
#include "platform/net/transfer_engine.h"
#include "platform/plist/plist_value.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

class VxDownloadOperation;

namespace platform {
class MessageCenter;
class OperationQueue;
}  // namespace platform

namespace downloads {

inline constexpr size_t kDefaultMaxTransfers = 16;
inline constexpr size_t kDefaultMaxPerServer = 6;

class DownloadObjects;

// How an Add ended: the new download's number, or a named error
// (protocol/bus_errors.h) and its message.
struct AddOutcome {
  uint64_t number = 0;
  std::string errorName;
  std::string message;
};

// How an action on a download ended: none, or a named error and message.
struct ActionRefusal {
  std::string errorName;
  std::string message;
};

// Tests only: the pause before the first retry (doubled for each further
// one; 1 s when zero).
void setRetryPauseForTesting(std::chrono::milliseconds pause);

// The service lives on its context's loop: every method but
// importFileWithQo runs there (its checker binds to the first caller, as
// the service may be built on another thread than the loop's).
class DownloadService : public std::enable_shared_from_this<DownloadService> {
 public:
  // Runs on context's pieces; the importer must outlive the service.  The
  // download queue is set apart (start-up names the queue it is).
  static std::shared_ptr<DownloadService> create(const DownloadContext& context, TrackImporter& importer);
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  // Brings the service up in the host: its signals go out from center's
  // object, and what a stopped host left in the download directory is
  // cleared away (on a worker).  On the loop, once.
  void startService(platform::MessageCenter* center);

  // addDownloadToQueue:: refuses a payload that cannot be downloaded or
  // whose title an operation waiting (in the queue, or for a free transfer)
  // holds; otherwise queues a download operation whose completion marks the
  // record in the list, logs and plays the completion sound.  On the loop.
  void addDownloadToQueue(const platform::PlistDict* payload);

  // The bus's Add: options "url", "outputFilename", "title", "duration",
  // "retries" (defaults as download_objects.h says); the service writes the
  // list record itself.  done gets the number, or the refusal: a bad option
  // at once, and NoSpace ("not enough free space: ...") once the free space,
  // asked off the main loop, leaves nothing beyond the reserve and what
  // running downloads were promised.  On the loop.
  void addDownload(const platform::PlistDict& options, std::function<void(AddOutcome)> done);
  // Pause, Resume, Cancel, Retry, Remove of download number.  On the loop.
  std::optional<ActionRefusal> act(uint64_t number, DownloadAction action);
  // Removes every finished, failed and cancelled download.
  void clearDownloads();

  const DownloadItem* download(uint64_t number) const;
  std::vector<uint64_t> downloadNumbers() const;
  size_t downloadCount() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return items_.size();
  }
  // One observer (the bus objects), or none.
  void setObserver(DownloadObserver* observer) {
    FERROX_CHECK_SEQUENCE(sequence_);
    observer_ = observer;
  }
  // Whether the downloads the list held at start-up are back.
  bool restored() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return restored_;
  }

  size_t maxPerServer() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return maxPerServer_;
  }
  void setMaxPerServer(size_t count);
  // updateDownloadsProgress: (done, when given, runs on the loop once the
  // list is written or the update has given up).
  void updateDownloadsProgress(const platform::PlistDict& record, std::function<void()> done = nullptr) {
    FERROX_CHECK_SEQUENCE(sequence_);
    listStore_.updateDownloadsProgress(record, std::move(done));
  }

  // How many transfers may run at once (at least 1).
  size_t maxTransfers() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return maxTransfers_;
  }
  void setMaxTransfers(size_t count);
  // Downloads waiting for a free transfer, and transfers running (or queued
  // to start).
  size_t waitingTransfers() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return waitingOrder_.size();
  }
  size_t runningTransfers() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return running_;
  }

  std::shared_ptr<const DownloadSignals> signals() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return signals_;
  }
  // The pieces the service runs on (its operations run on them too).
  const DownloadContext& context() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return context_;
  }
  void playCompleteSound();
  // fixAudio:volume:completionBlock:
  void fixAudio(const std::string& path, int64_t volume, VxCompletionBlock completionBlock) {
    FERROX_CHECK_SEQUENCE(sequence_);
    converter_.fixAudio(path, volume, std::move(completionBlock));
  }
  // The import of a converted download (importFileWithQo:duration:).  Any
  // thread: the conversion's worker calls it, and the service touches
  // nothing of its own (the importer is safe from any thread).
  void importFileWithQo(const std::string* path, const platform::PlistValue* duration) {
    importer_.importFileWithQo(path, duration);
  }

  AudioConverter& converter() {
    FERROX_CHECK_SEQUENCE(sequence_);
    return converter_;
  }
  // The queue the downloads' operations run on.  Any thread: the front
  // sets it while it is built, on whichever thread asks for it first.
  platform::OperationQueue* downloadQueue() const { return downloadQueue_.load(); }
  void setDownloadQueue(platform::OperationQueue* queue) { downloadQueue_.store(queue); }

 private:
  DownloadService(const DownloadContext& context, TrackImporter& importer);

 public:
  ~DownloadService();

 private:
  // The completion callback of one download with payload P, called with the
  // finished file (on the loop).
  void downloadCompleted(const platform::PlistDict& payload, const std::string& finished);
  // A Failed signal for a payload that is not downloaded.
  void signalRefused(const platform::PlistDict* payload, const std::string& reason) const;

  // Admission of a checked payload: the duplicate check, then a new item.
  AddOutcome admit(platform::PlistDict payload, uint32_t retries, bool writeRecord);
  DownloadItem* item(uint64_t number);
  DownloadItem& insertItem(std::unique_ptr<DownloadItem> item);
  void setPhase(DownloadItem& item, DownloadPhase phase, std::string error = {});
  void changed(DownloadItem& item, unsigned changes);
  // Into the waiting queue at its order, and out of it.
  void enqueue(DownloadItem& item);
  void dequeue(DownloadItem& item);
  // Starts what may start now.
  void pump();
  void startTry(DownloadItem& item);
  // The try's events.
  void tryProgressed(uint64_t number, uint64_t received, std::optional<uint64_t> total);
  void tryFailed(uint64_t number, std::error_code error, const std::string& reason,
                 std::optional<std::chrono::seconds> retryAfter);
  void tryStopped(uint64_t number);
  void transferEnded(uint64_t number);
  void releaseTransfer(DownloadItem& item);
  void retryPauseOver(uint64_t number);
  // The queue positions, worked out once per turn of the loop.
  void positionsChanged();
  void updatePositions();
  // Record changes wait here while a write of the list runs, and go
  // together in the next: one write of the list for any number of them.
  struct PendingRecord {
    uint64_t number = 0;
    std::string title;
    DownloadPhase phase = DownloadPhase::queued;
    std::string error;
    bool remove = false;
    std::optional<platform::PlistDict> append;  // a new record (the bus's Add)
    // updateDownloadsProgress: of this dictionary, and what runs after it
    // (on the main loop).
    std::optional<platform::PlistDict> update;
    std::function<void()> done;
  };
  void queueRecordWrite(PendingRecord pending);
  void flushRecordWrites();
  // The record of item in the list: its state and error.
  void writeRecordState(const DownloadItem& item);
  void removeRecord(const DownloadItem& item);
  // The partial kept for item goes (a cancel).
  void discardPartial(const DownloadItem& item);
  // At start-up: the downloads the list holds come back.
  void restoreFromList();
  uint64_t nextNumber();

  const DownloadContext context_;
  platform::SequenceChecker sequence_;
  std::atomic<platform::OperationQueue*> downloadQueue_{nullptr};
  std::shared_ptr<DownloadSignals> signals_ = std::make_shared<DownloadSignals>();
  size_t maxTransfers_ = kDefaultMaxTransfers;
  size_t maxPerServer_ = kDefaultMaxPerServer;
  size_t running_ = 0;
  std::map<uint64_t, std::unique_ptr<DownloadItem>> items_;
  // Waiting: all in order, and each server's in order; transfers running
  // for each server.
  std::set<std::pair<uint64_t, uint64_t>> waitingOrder_;  // (order, number)
  std::map<std::string, std::set<std::pair<uint64_t, uint64_t>>> waitingByServer_;
  std::map<std::string, size_t> runningByServer_;
  uint64_t lastOrder_ = 0;
  uint64_t lastNumber_ = 0;
  uint64_t counterWritten_ = 0;
  bool positionsPending_ = false;
  std::vector<PendingRecord> pendingRecords_;
  bool recordWriteRunning_ = false;
  bool restored_ = false;
  DownloadObserver* observer_ = nullptr;
  std::unique_ptr<DownloadObjects> objects_;
  const std::shared_ptr<SpaceLedger> ledger_ = std::make_shared<SpaceLedger>();
  DownloadListStore listStore_{context_.loop};
  AudioConverter converter_{context_.pool, context_.children};
  TrackImporter& importer_;
};

}  // namespace downloads
