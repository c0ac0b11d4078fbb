// The HTTP download client of one download: a transfer on the main loop's
// curl multi, turned into the events a download operation handles.  The
// body streams into a temporary file beside its target, so memory stays
// flat whatever the size; the delegate puts the file in place when the
// body is complete.
#pragma once

#include "platform/http_request.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace downloads {

class DownloadClient;

// The client's states, as downloadStateChanged reports them.
enum DownloadState : unsigned {
  kDownloadIdle = 0,            // at creation, and after a failure
  kDownloadStarted = 1,         // the transfer has been requested
  kDownloadAuthenticating = 2,  // the server asked for credentials
  kDownloadReceiving = 4,       // the final response's head arrived
  kDownloadFinished = 5,        // after downloadFinished returned
};

// The receiver of a client's events, all on the main thread, in this order:
// state 1; state 2 when the server asks for credentials; at the final
// response's head state 4 and downloadStarted; downloadReceivedData for
// every chunk; at the end downloadFinished and state 5, or on any failure
// state 0 and a failure event: downloadAuthenticationFailed after a
// credential request, downloadFailed otherwise, with the reason: an error
// status (the HTTP status category), curl's error, or the file system's.
// (curl does not tell "no network at all" apart from other connection
// failures, so this client never reports downloadFailedNotConnected.)
class DownloadClientDelegate {
 public:
  virtual ~DownloadClientDelegate() = default;
  virtual void downloadStateChanged(DownloadClient& client, unsigned state) = 0;
  virtual void downloadStarted(DownloadClient& client) = 0;
  virtual void downloadReceivedData(DownloadClient& client, const char* data, size_t length) = 0;
  // The whole body is in the file at bodyPath (a device path beside the
  // target).  The error when the delegate could not put it in place: the
  // download then fails with it, and the client removes what is left at
  // bodyPath.
  virtual std::error_code downloadFinished(DownloadClient& client, const std::string& bodyPath) = 0;
  virtual void downloadFailed(DownloadClient& client, std::error_code error) = 0;
  virtual void downloadFailedNotConnected(DownloadClient& client, std::error_code error) = 0;
  virtual void downloadAuthenticationFailed(DownloadClient& client, const platform::HttpResponseHead& challenge) = 0;
};

class DownloadClient : public std::enable_shared_from_this<DownloadClient> {
 public:
  // The client holds its delegate from start() until the transfer ended.
  static std::shared_ptr<DownloadClient> create(std::shared_ptr<DownloadClientDelegate> delegate);
  ~DownloadClient();
  DownloadClient(const DownloadClient&) = delete;
  DownloadClient& operator=(const DownloadClient&) = delete;

  // Starts the transfer of request, with no credentials; its body goes to a
  // temporary file beside target (a device path).  Returns at once.  Once
  // per client.  Main thread.
  void start(platform::HttpRequest request, const std::string& target);

  unsigned state() const { return state_; }
  // Body bytes received so far divided by the length the response
  // announced; 0 when it announced no positive length.
  float completionFraction() const;
  uint64_t receivedLength() const { return received_; }
  std::optional<uint64_t> expectedLength() const { return expected_; }
  const platform::HttpResponseHead& response() const { return head_; }

 private:
  explicit DownloadClient(std::shared_ptr<DownloadClientDelegate> delegate);
  void setState(unsigned state);
  void onResponse(const platform::HttpResponseHead& head);
  bool onData(const char* data, size_t length);
  void onDataBatchEnd();
  // Writes the gathered bytes and reports them as one chunk; false when
  // the write failed.
  bool deliverPending();
  void onComplete(std::error_code ec, const platform::HttpResponseHead& head);
  void fail(std::error_code error, const platform::HttpResponseHead* challenge);
  void closeBody();
  void removeBody();

  std::shared_ptr<DownloadClientDelegate> delegate_;
  unsigned state_ = kDownloadIdle;
  uint64_t transferId_ = 0;
  std::string target_;
  std::string bodyPath_;  // device path of the temporary file
  int bodyFd_ = -1;
  int writeErrno_ = 0;  // a write (or the file's creation) failed
  bool httpError_ = false;
  std::vector<char> pending_;  // received, not yet written
  uint64_t received_ = 0;
  std::optional<uint64_t> expected_;
  platform::HttpResponseHead head_;
};

// The silence limit of a download: a transfer that receives nothing for
// this long fails.
inline constexpr std::chrono::milliseconds kDownloadTimeout{60000};
// The receive buffer given to curl for downloads, and the most the client
// gathers into one chunk: what one read round brings in, up to this size,
// is one write and one progress message.
inline constexpr size_t kDownloadReceiveBufferSize = 256 * 1024;

// Tests only: another silence limit (kDownloadTimeout again when zero).
// Nothing in the service calls this.
void setDownloadTimeoutForTesting(std::chrono::milliseconds timeout);
std::chrono::milliseconds downloadTimeout();

}  // namespace downloads
