// The HTTP download client of one download.  Its transfer runs on a lane of
// the transfer engine (platform/net/transfer_engine.h), not on the main loop:
// there its bytes are received, gathered into chunks, handed to the body
// writer and counted (download_transfer.h).  This object is its face on
// the main loop: the lane hands it each state change and each chunk's
// count, in batches, and it tells its delegate there.  The body streams
// into a temporary file beside its target, so memory stays flat whatever
// the size, and is renamed onto the target once complete.  None of the
// file work runs on the main loop or holds the lane: a body writer
// (body_writer.h) does it on a sequence of background tasks of the
// transfer's own, and while too much of the body waits for it the transfer
// is held back.
//
// Only a real success lands: the final answer must be 200, or 206 to a
// Range this client sent; anything else fails with its status.  A body of
// known length must fit the download directory's free space (less a
// reserve) before a byte is written.  A body sent with a content coding
// (gzip, deflate) is decoded.  A transfer cut off after part of the body
// came (dropped, reset, silent, stopped) keeps what it received as a
// partial (download_files.h) when the answer carried a validator, and a
// later start with that partial asks for the rest with Range and If-Range:
// a 206 from the right offset appends, a 200 starts over, a 416 or a 206
// from elsewhere starts over with a new request.
#pragma once

#include "downloads/body_writer.h"
#include "downloads/download_files.h"
#include "platform/core/sequence_checker.h"
#include "platform/net/http_request.h"
#include "platform/net/transfer_engine.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {
class BackgroundQueue;
}  // namespace platform

namespace downloads {

class DownloadClient;

// Failures of the client's own (the others are HTTP statuses, curl's and
// the file system's errors).
enum class DownloadError {
  notEnoughSpace = 1,  // the body does not fit; describeFailure says by how much
};
const std::error_category& downloadErrorCategory();
std::error_code make_error_code(DownloadError e);

// The client's states, as downloadStateChanged reports them.
enum DownloadState : unsigned {
  kDownloadIdle = 0,            // at creation, and after a failure
  kDownloadStarted = 1,         // the transfer has been requested
  kDownloadAuthenticating = 2,  // the server asked for credentials
  kDownloadReceiving = 4,       // the final response's head arrived
  kDownloadFinished = 5,        // after downloadFinished returned
};

// The receiver of a client's events, all on the main thread, in this order:
// state 1; state 2 when the server asks for credentials; once the final
// response's head arrived and its body file is there, state 4 and
// downloadStarted; downloadReceivedData for every chunk, once it is
// written (its length: the bytes stay on the lane); at the end, once the whole body is at the target,
// downloadFinished and state 5, or on any failure state 0 and a failure
// event: downloadAuthenticationFailed after a credential request,
// downloadFailed otherwise, with the reason: an error status (the HTTP
// status category), curl's error, or the file system's (a failure to
// connect among curl's).
class DownloadClientDelegate {
 public:
  virtual ~DownloadClientDelegate() = default;
  virtual void downloadStateChanged(DownloadClient& client, unsigned state) = 0;
  virtual void downloadStarted(DownloadClient& client) = 0;
  virtual void downloadReceivedData(DownloadClient& client, size_t length) = 0;
  // The whole body is at path, the target: renamed there in one step,
  // replacing any file of that name.
  virtual void downloadFinished(DownloadClient& client, const std::string& path) = 0;
  virtual void downloadFailed(DownloadClient& client, std::error_code error) = 0;
  virtual void downloadAuthenticationFailed(DownloadClient& client, const platform::HttpResponseHead& challenge) = 0;
};

class DownloadTransfer;

// Whether a failure is the end of a cancelled transfer (cancel(), or the
// transfers' stop at shutdown): operation_aborted.
bool isCancelled(std::error_code error);

// How a cancel leaves what came: kept as a partial where it can be
// continued (as when the transfer is cut off), or removed with the rest.
enum class CancelMode { keepPartial, discard };

class DownloadClient : public std::enable_shared_from_this<DownloadClient> {
 public:
  // The client holds its delegate from start() until the transfer ended.
  // Its transfer is placed on a lane of engine, and its body written on a
  // sequence of pool's (which outlives the transfer).  On the main loop,
  // where the engine reports, and used there from then on.
  static std::shared_ptr<DownloadClient> create(std::shared_ptr<DownloadClientDelegate> delegate,
                                                std::shared_ptr<platform::TransferEngine> engine,
                                                platform::BackgroundQueue& pool);
  ~DownloadClient();
  DownloadClient(const DownloadClient&) = delete;
  DownloadClient& operator=(const DownloadClient&) = delete;

  // Starts the transfer of request, with no credentials; its body goes to a
  // temporary file beside target (a device path).  A partial kept for this
  // URL and target is taken over first (claimPartial), and then only the
  // rest is asked for.  Returns at once.  Once per client.  Main thread.
  void start(platform::HttpRequest request, const std::string& target);
  // Stops the transfer wherever it is (waiting for its partial, its answer
  // or its body): it then ends as a failure with operation_aborted, which
  // the delegate hears as always (downloadFailed), once the lane has let
  // go of it and its files are settled.  Nothing when it has ended or
  // never started.  Main thread.
  void cancel(CancelMode mode = CancelMode::keepPartial);
  // Before start: how the transfer learns what other downloads have a
  // claim on when its body of needed bytes is about to be written (the
  // answer stays free beside it).  Called on the transfer's lane.
  void setSpaceClaim(std::function<uint64_t(uint64_t needed)> claim) {
    FERROX_CHECK_SEQUENCE(sequence_);
    spaceClaim_ = std::move(claim);
  }

  // What the main loop knows, as of the last event the delegate heard.
  unsigned state() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return state_;
  }
  // Body bytes written so far (a resumed partial's included) divided by the
  // whole body's length; 0 when the response announced no positive length
  // (or only that of the coded bytes).
  float completionFraction() const;
  uint64_t receivedLength() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return received_;
  }
  std::optional<uint64_t> expectedLength() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return expected_;
  }
  const platform::HttpResponseHead& response() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return head_;
  }
  // Whether the body continues a partial (a 206 answered the Range).
  bool resumed() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return resumed_;
  }
  // A reported failure in words: the error's text, with what was measured
  // ("not enough free space: need 64.0 MiB, 15.8 MiB free").
  std::string describeFailure(std::error_code error) const;

 private:
  friend class DownloadTransfer;
  DownloadClient(std::shared_ptr<DownloadClientDelegate> delegate, std::shared_ptr<platform::TransferEngine> engine,
                 platform::BackgroundQueue& pool);
  // The lane's reports, on the main thread.
  void onState(unsigned state);
  void onStarted(const platform::HttpResponseHead& head, bool resumed, uint64_t received,
                 std::optional<uint64_t> expected);
  void onWritten(size_t length, uint64_t received);
  void onFinished();
  void onFailed(std::error_code error, std::string description, const platform::HttpResponseHead& head,
                std::optional<platform::HttpResponseHead> challenge);

  std::shared_ptr<DownloadClientDelegate> delegate_;
  const std::shared_ptr<platform::TransferEngine> engine_;
  platform::BackgroundQueue& pool_;
  platform::SequenceChecker sequence_;
  platform::TransferLane* lane_ = nullptr;       // where the transfer was placed
  std::shared_ptr<DownloadTransfer> transfer_;  // until it ended
  std::function<uint64_t(uint64_t)> spaceClaim_;
  std::string target_;
  unsigned state_ = kDownloadIdle;
  uint64_t received_ = 0;
  std::optional<uint64_t> expected_;
  platform::HttpResponseHead head_;
  bool resumed_ = false;
  std::error_code failure_;
  std::string failureText_;
};

// The silence limit of a download: a transfer that receives nothing for
// this long fails.
inline constexpr std::chrono::milliseconds kDownloadTimeout{60000};
// The receive buffer given to curl for downloads.
inline constexpr size_t kDownloadReceiveBufferSize = 64 * 1024;
// The most the client gathers into one chunk while many downloads run:
// what one read round brings in, up to the chunk size, is one write and
// one progress message.
inline constexpr size_t kDownloadChunkSize = 128 * 1024;
// The largest chunk, while few downloads run: fewer, larger writes and
// fewer hand-overs between the lane and the writer.
inline constexpr size_t kDownloadLargestChunk = 1024 * 1024;
// What the chunks of all running downloads may add up to before each is
// kept to kDownloadChunkSize: the chunk size is this shared among the
// downloads running in the engine, between the two sizes above (1 MiB for
// one or two, 128 KiB from sixteen on).
inline constexpr size_t kDownloadChunkBudget = 2 * 1024 * 1024;
// The chunk size when running downloads run in the engine.
size_t downloadChunkSize(size_t running);
// How much of a body may wait for its writes while the chunks are larger
// than kDownloadChunkSize: one and a half chunks of the current size.
// Beyond it the transfer is held back, and it goes on once half of it has
// been written.  At kDownloadChunkSize (sixteen downloads and more) a
// download instead has one chunk in the writer while it gathers the next,
// which waits for it (DownloadTransfer::doubleBuffered): with curl's buffer
// its body buffers stay near 350 KiB however many run.
inline constexpr size_t downloadWriteBacklog(size_t chunkSize) { return chunkSize + chunkSize / 2; }

// Tests only: another silence limit (kDownloadTimeout again when zero).
// Nothing in the service calls this.
void setDownloadTimeoutForTesting(std::chrono::milliseconds timeout);
std::chrono::milliseconds downloadTimeout();

}  // namespace downloads

template <>
struct std::is_error_code_enum<downloads::DownloadError> : std::true_type {};
