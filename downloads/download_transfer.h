// The lane side of one download client (download_client.h): everything of
// its transfer runs on the lane it was placed on, one step after another,
// with no lock: the curl transfer, the gathering of curl's pieces into
// chunks, the body writer's results, the counts.  It tells its client on
// the main loop what happened through the lane's batches, and holds that
// client only weakly (the client lives on the main loop and goes there).
// A cancel reaches it as a task posted to its lane.
#pragma once

#include "downloads/body_writer.h"
#include "downloads/download_client.h"
#include "downloads/download_files.h"
#include "platform/core/sequence_checker.h"
#include "platform/net/http_request.h"
#include "platform/net/transfer_engine.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace downloads {

class DownloadTransfer : public std::enable_shared_from_this<DownloadTransfer> {
 public:
  // The body is written on a sequence of pool's.
  DownloadTransfer(std::weak_ptr<DownloadClient> client, platform::TransferLane& lane, platform::BackgroundQueue& pool);
  ~DownloadTransfer();
  DownloadTransfer(const DownloadTransfer&) = delete;
  DownloadTransfer& operator=(const DownloadTransfer&) = delete;

  // On the lane's thread, both.
  void start(platform::HttpRequest request, std::string target);
  void cancel(CancelMode mode);
  // Before start (main thread): see DownloadClient::setSpaceClaim.
  void setSpaceClaim(std::function<uint64_t(uint64_t)> claim) { spaceClaim_ = std::move(claim); }

 private:
  // Runs fn on this transfer, on the lane, from a body writer's result,
  // when it still lives.
  template <typename... Args>
  std::function<void(Args...)> whileAlive(void (DownloadTransfer::*fn)(Args...));
  // Hands fn to the client on the main loop, in order with the rest.
  void tell(std::function<void(DownloadClient&)> fn);
  void setState(unsigned state);
  void onClaimed(std::optional<PartialRecord> record);
  void startTransfer();
  // The partial was of no use (a 416, a 206 from elsewhere): it goes, and
  // the whole body is asked for again.
  void restartWithoutPartial();
  void onResponse(const platform::HttpResponseHead& head);
  void onOpened(BodyOpened opened);
  bool onData(const char* data, size_t length);
  void onDataBatchEnd();
  // The size of the next chunk, by how many downloads share the engine.
  size_t nextChunkSize() const;
  // What a chunk's buffer is made for.
  size_t chunkCapacity() const;
  // Hands the gathered bytes to the writer as one chunk; unless forced (the
  // body's end), not while they must wait for the chunk being written.
  void deliverPending(bool force = false);
  // While many downloads run (the chunks at their smallest) a download has
  // one chunk in the writer and gathers the next, which waits, the transfer
  // held back once it is full, until the writer is done: two chunks at
  // most, so that hundreds of downloads on a slow disk stay small.  With
  // larger chunks, up to one and a half of them may wait for the writer.
  bool doubleBuffered() const { return chunkSize_ <= kDownloadChunkSize; }
  void onWritten(std::error_code ec, std::vector<char> chunk);
  // A file step failed: the transfer stops (the writer knows why).
  void stopForFile();
  void onComplete(std::error_code ec, const platform::HttpResponseHead& head);
  void onPlaced(BodyPlaced placed);
  std::string describeFailure(std::error_code error) const;

  const std::weak_ptr<DownloadClient> client_;
  platform::TransferLane& lane_;
  platform::BackgroundQueue& pool_;
  bool ended_ = false;
  std::function<uint64_t(uint64_t)> spaceClaim_;
  std::optional<CancelMode> cancelled_;
  uint64_t transferId_ = 0;
  platform::HttpRequest request_;  // without the Range of a resume
  std::string target_;
  std::unique_ptr<BodyWriter> writer_;
  std::optional<PartialRecord> resume_;  // claimed, not yet answered
  bool bodyTaken_ = false;               // the answer's body goes to the writer
  bool fileFailed_ = false;              // a file step failed
  bool httpError_ = false;
  bool restart_ = false;  // the partial was of no use; ask again without it
  bool resumed_ = false;
  bool coded_ = false;  // the body came with a content coding
  bool held_ = false;   // the transfer is held back until the writer catches up
  std::optional<platform::HttpResponseHead> challenge_;
  std::optional<std::string> spaceShortfall_;
  std::string validator_;  // of the answer the body belongs to
  std::optional<uint64_t> totalLength_;
  std::vector<char> pending_;  // received, not yet handed to the writer
  size_t chunkSize_ = kDownloadChunkSize;  // what pending_ is gathered up to
  // The lane's thread: bound at start(), the transfer being built elsewhere.
  platform::SequenceChecker laneSequence_;
  size_t queued_ = 0;          // handed to the writer, not yet written
  uint64_t received_ = 0;
  std::optional<uint64_t> expected_;
  platform::HttpResponseHead head_;
};

}  // namespace downloads
