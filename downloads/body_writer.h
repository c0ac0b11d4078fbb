// The file side of one transfer: its body file, the partial it may resume
// and the final step that puts the body in place or keeps what came as a
// partial.  Every step runs on the writer's own sequence of background
// tasks, in the order asked for, so neither the main loop nor the
// transfer's lane ever waits on the disk; each step's result comes back on
// the lane of the transfer (platform/net/transfer_engine.h), to a callback that
// the transfer makes check that it still lives.  The files themselves are the
// sequence's alone (download_files.h has their names and forms).
#pragma once

#include "downloads/download_files.h"
#include "platform/core/sequence_checker.h"
#include "platform/core/task_sequence.h"
#include "platform/net/transfer_engine.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace downloads {

// How an answer's body is written.
struct BodyPlan {
  // A 206 from where the claimed partial ends: its bytes stay and the body
  // goes after them.  Otherwise the body starts the file (a claimed partial
  // is emptied and used).
  bool appending = false;
  // The bytes still to come, when known: they must fit the directory's free
  // space (less the reserve) before a byte is written.
  std::optional<uint64_t> needed;
  // What other downloads and conversions still need there: it stays free
  // beside this body.
  uint64_t promised = 0;
  // When the body can be continued (the answer is the file, not coded, with
  // a validator): what a resume needs, noted beside the body file so that
  // the next start continues it after a kill (noteRunningBody).
  std::optional<PartialRecord> resumable;
};

struct BodyOpened {
  std::error_code error;  // DownloadError::notEnoughSpace, or the file system's
  std::string shortfall;  // with notEnoughSpace: "need 64.0 MiB, 15.8 MiB free"
};

// How a transfer ended, as the loop saw it.
struct TransferEnd {
  // None when the whole body came; else why not (an error status, curl's
  // error, a stop).
  std::error_code error;
  // The error when the transfer ended without an answer to take the body of.
  std::error_code withoutBody;
  // Whether what the body file holds may be kept for a resume: the answer
  // was the file, not coded, and carried a validator.
  bool keepable = false;
  // Whether error is a transport failure (cut off, reset, silent, stopped),
  // which keeps a partial, rather than an answer that was not the file.
  bool transportFailure = false;
  // The record of a partial kept from this body (its length is what the
  // file holds).
  PartialRecord record;
};

struct BodyPlaced {
  // None when the body is at the target; else why the download failed (a
  // failed write, the shortfall, TransferEnd's error, the rename's).
  std::error_code error;
  std::string shortfall;
};

class BodyWriter {
 public:
  // Results go to lane, which must outlive the steps asked for; the steps
  // run on a sequence of pool's.
  BodyWriter(std::string target, platform::TransferLane& lane, platform::BackgroundQueue& pool);
  ~BodyWriter();
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  // Each queues one step after the ones asked for before; then runs on
  // the lane.  The lane's thread.

  // Takes over a partial of url kept for the target (claimPartial); then
  // receives its record, or none.  At shutdown nothing is taken over.
  void claim(const std::string& url, std::function<void(std::optional<PartialRecord>)> then);
  // Makes the body file an answer is written to.
  void open(BodyPlan plan, std::function<void(BodyOpened)> then);
  // Appends a chunk; then gets the chunk back with the write's error.
  // After a failed write (or open) later chunks are dropped with the same
  // error.
  void write(std::vector<char> chunk, std::function<void(std::error_code, std::vector<char>)> then);
  // The claimed partial and the body so far go (a partial that was of no
  // use): the next open starts afresh.
  void startOver();
  // The end: a whole body is synced, closed and renamed onto the target
  // (its directory synced after); anything else keeps a partial where end
  // allows it and removes the rest.
  void finish(TransferEnd end, std::function<void(BodyPlaced)> then);

 private:
  struct Files;
  std::shared_ptr<Files> files_;
  platform::TransferLane& lane_;
  platform::BackgroundQueue& pool_;
  platform::TaskSequence sequence_;
  // The lane's thread, which builds the writer and hands it every step.
  platform::SequenceChecker laneSequence_;
};

}  // namespace downloads
