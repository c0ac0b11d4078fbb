// VxDownloadOperation: fetches one file for one "addDownload" command.  The
// download queue runs its main(), which starts the transfer and returns;
// from then on the download client's events drive it.  The operation owns
// its client, and the client holds the operation until the transfer has
// ended, so the operation lives exactly as long as its download (and, for
// "aac" audio, until the conversion has called back).  It reaches the
// converter and the music-library import through its downloads service,
// which it holds weakly: once the service is gone, a finished body is put in
// place and nothing further happens.  A transfer cut off on its way keeps a
// partial, which the next operation of the same URL and file name resumes
// (download_files.h).
#pragma once

#include "downloads/audio_fix.h"
#include "downloads/completion_block.h"
#include "downloads/download_client.h"
#include "downloads/download_context.h"
#include "downloads/download_list.h"
#include "downloads/download_signals.h"
#include "platform/core/operation_queue.h"
#include "platform/plist/plist_value.h"
#include "protocol/bus_names.h"
#include "platform/core/sequence_checker.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace downloads {
class DownloadService;
}  // namespace downloads

class VxDownloadOperation : public platform::Operation,
                            public downloads::DownloadClientDelegate,
                            public std::enable_shared_from_this<VxDownloadOperation> {
 public:
  // initWithInfo:completed:, for the downloads service it belongs to (it
  // runs on the service's loop and pieces).  On that loop, where it is
  // used from then on; only CompletedBlock() may be read elsewhere.
  static std::shared_ptr<VxDownloadOperation> initWithInfo(const platform::PlistDict& info, VxCompletionBlock completed,
                                                           std::weak_ptr<downloads::DownloadService> service);
  ~VxDownloadOperation() override;

  // ---- Properties -----------------------------------------------------
  const platform::PlistDict& downloadInfo() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return downloadInfo_;
  }
  void setDownloadInfo(platform::PlistDict v) {
    FERROX_CHECK_SEQUENCE(sequence_);
    downloadInfo_ = std::move(v);
  }
  const std::shared_ptr<downloads::DownloadClient>& downloader() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return downloader_;
  }
  void setDownloader(std::shared_ptr<downloads::DownloadClient> v) {
    FERROX_CHECK_SEQUENCE(sequence_);
    downloader_ = std::move(v);
  }
  const std::string& downloadLocation() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return downloadLocation_;
  }
  void setDownloadLocation(std::string v) {
    FERROX_CHECK_SEQUENCE(sequence_);
    downloadLocation_ = std::move(v);
  }
  // Read and written atomically: the conversion worker reads it.  Any
  // thread.
  VxCompletionBlock CompletedBlock() const;
  void setCompletedBlock(VxCompletionBlock v);
  int64_t trackDuration() const {
    FERROX_CHECK_SEQUENCE(sequence_);
    return trackDuration_;
  }
  void setTrackDuration(int64_t v) {
    FERROX_CHECK_SEQUENCE(sequence_);
    trackDuration_ = v;
  }
  // Called once, on the loop, when the transfer has ended (the body is
  // whole, or it failed): the queue's bound on transfers at once.
  void setTransferEndedBlock(std::function<void()> v) {
    FERROX_CHECK_SEQUENCE(sequence_);
    transferEndedBlock_ = std::move(v);
  }

  // What the downloads service follows of this download, on the main
  // thread.  Without a failed handler a failure is logged and signalled
  // here.
  struct Events {
    std::function<void(uint64_t received, std::optional<uint64_t> total)> progressed;
    // A failure (not a stop): the error, the reason in words, and how long
    // the server asked to be left alone (Retry-After in seconds), if it did.
    std::function<void(std::error_code error, const std::string& reason,
                       std::optional<std::chrono::seconds> retryAfter)>
        failed;
    // The transfer ended because stop() was called.
    std::function<void()> stopped;
    // The body is whole and goes to the conversion.
    std::function<void()> converting;
    // What other downloads have a claim on, asked before a body of needed
    // bytes is written (on the transfer's lane: it must be safe from any
    // thread).
    std::function<uint64_t(uint64_t needed)> promisedElsewhere;
  };
  void setEvents(Events events) {
    FERROX_CHECK_SEQUENCE(sequence_);
    events_ = std::move(events);
  }
  // Stops the transfer (before it started, or on its way), keeping what
  // came as a partial or not; Events::stopped follows once it has ended.
  // A conversion already begun goes on.
  void stop(downloads::CancelMode mode);

  // ---- Operations -----------------------------------------------------
  // The download directory; created with its parents when nothing is there.
  std::string downloadFolder() const;
  void main() override;

  // ---- The download client's events -----------------------------------
  void downloadStateChanged(downloads::DownloadClient& client, unsigned state) override;
  void downloadStarted(downloads::DownloadClient& client) override;
  void downloadReceivedData(downloads::DownloadClient& client, size_t length) override;
  void downloadFinished(downloads::DownloadClient& client, const std::string& path) override;
  void downloadFailed(downloads::DownloadClient& client, std::error_code error) override;
  void downloadAuthenticationFailed(downloads::DownloadClient& client,
                                    const platform::HttpResponseHead& challenge) override;

  // Operations alive in the process (tests check that none is kept).
  static int64_t liveCount();

 private:
  VxDownloadOperation();
  // Called by the conversion, on its worker: the converted file, the
  // download itself and why the conversion failed, or why the download
  // failed after it.  The import of the converted file runs there (with
  // the service held, so that it goes on the loop); the rest follows on
  // the loop (conversionEnded).
  void postProcessingCompleted(const downloads::ConversionResult& result, int64_t duration);
  void conversionEnded(const downloads::ConversionResult& result, bool serviceLives);
  // A download that failed: "download failed: TITLE: REASON" in the log and
  // the Failed signal.  Nothing else happens; a transfer stopped on purpose
  // is no failure.
  void failed(std::error_code error, const std::string& reason,
              std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  void transferEnded();
  void sendHeldProgress();
  std::string title() const { return name().value_or(std::string()); }

  platform::SequenceChecker sequence_;
  std::weak_ptr<downloads::DownloadService> service_;
  // The service's pieces, when it lived at initWithInfo.
  std::optional<downloads::DownloadContext> context_;
  std::shared_ptr<const downloads::DownloadSignals> signals_;
  std::function<void()> transferEndedBlock_;
  Events events_;
  bool stopRequested_ = false;
  // The Progress signal goes out at most every kProgressSignalInterval;
  // one held back meanwhile goes out before Finished.
  std::chrono::steady_clock::time_point lastProgressSignal_{};
  std::optional<float> heldProgress_;
  platform::PlistDict downloadInfo_;
  std::shared_ptr<downloads::DownloadClient> downloader_;
  std::string downloadLocation_;
  mutable std::mutex completedBlockMutex_;
  VxCompletionBlock completedBlock_;
  int64_t trackDuration_ = 0;
};

namespace downloads {

inline constexpr const char* kProgressMessageName = protocol::kProgressMessageName;
// The companion's progress message goes out for every chunk; the Progress
// signal at most this often per download, and once more with the last
// fraction before Finished.
inline constexpr std::chrono::milliseconds kProgressSignalInterval{100};

// What is wrong with an "addDownload" payload, or none when it can be
// downloaded: "url" an http or https URL, "outputFilename" a plain file
// name within the file-name limit, "duration" a number or numeric string
// of seconds whose value in milliseconds fits, and "title", when present, a
// string.
std::optional<std::string> downloadPayloadProblem(const platform::PlistDict* payload);

// How long a connection may take to be made before the try fails.
inline constexpr std::chrono::milliseconds kConnectTimeout{15000};

// The seconds an answer's Retry-After asks for (the seconds form only).
std::optional<std::chrono::seconds> retryAfter(const platform::HttpResponseHead& head);

}  // namespace downloads
