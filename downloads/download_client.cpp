// The client's face on the main loop: it keeps what the lane last told it
// and passes each report to the delegate.  The delegate is held from
// start() until the final report (finished or failed), and the transfer
// until then too, so a cancel can reach it.
#include "downloads/download_client.h"

#include "downloads/download_transfer.h"

#include <asio/error.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>

namespace downloads {

namespace {

// Atomic so that the setter and the reader may be on different threads; zero or less selects
// kDownloadTimeout.
std::atomic<int64_t> g_timeoutForTestingMs{0};

class DownloadErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "download"; }
  std::string message(int code) const override {
    switch (static_cast<DownloadError>(code)) {
      case DownloadError::notEnoughSpace:
        return "not enough free space";
    }
    return "download error " + std::to_string(code);
  }
};

}  // namespace

const std::error_category& downloadErrorCategory() {
  // Error categories compare by address, so all codes of this kind must share one instance; the
  // static is built once, on first use.
  static const DownloadErrorCategory category;
  return category;
}

std::error_code make_error_code(DownloadError e) { return {static_cast<int>(e), downloadErrorCategory()}; }

size_t downloadChunkSize(size_t running) {
  // The max avoids a division by zero when nothing runs. Three downloads get 699050 bytes each;
  // one would get 2 MiB, which the clamp cuts to 1 MiB; forty would get 52428 bytes, which it
  // raises to 128 KiB.
  const size_t shared = kDownloadChunkBudget / std::max<size_t>(running, 1);
  return std::clamp(shared, kDownloadChunkSize, kDownloadLargestChunk);
}

void setDownloadTimeoutForTesting(std::chrono::milliseconds timeout) { g_timeoutForTestingMs = timeout.count(); }

std::chrono::milliseconds downloadTimeout() {
  const int64_t ms = g_timeoutForTestingMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kDownloadTimeout;
}

bool isCancelled(std::error_code error) {
  return error == asio::error::operation_aborted || error == std::errc::operation_canceled;
}

std::shared_ptr<DownloadClient> DownloadClient::create(std::shared_ptr<DownloadClientDelegate> delegate,
                                                       std::shared_ptr<platform::TransferEngine> engine,
                                                       platform::BackgroundQueue& pool) {
  // The constructor is private, so make_shared cannot reach it. The client must be owned by a
  // shared_ptr, since start() hands the transfer weak_from_this().
  return std::shared_ptr<DownloadClient>(new DownloadClient(std::move(delegate), std::move(engine), pool));
}

DownloadClient::DownloadClient(std::shared_ptr<DownloadClientDelegate> delegate,
                               std::shared_ptr<platform::TransferEngine> engine, platform::BackgroundQueue& pool)
    : delegate_(std::move(delegate)), engine_(std::move(engine)), pool_(pool) {}

DownloadClient::~DownloadClient() = default;

float DownloadClient::completionFraction() const {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (!expected_ || *expected_ == 0) return 0.0f;
  const double fraction = static_cast<double>(received_) / static_cast<double>(*expected_);
  // A body that outgrows its announced length still reads as 1.0.
  return static_cast<float>(fraction > 1.0 ? 1.0 : fraction);
}

std::string DownloadClient::describeFailure(std::error_code error) const {
  FERROX_CHECK_SEQUENCE(sequence_);
  // The stored text belongs to the last reported failure alone; another error, or a failure
  // without text, gets the category's own message.
  if (failure_ && error == failure_ && !failureText_.empty()) return failureText_;
  return error.message();
}

void DownloadClient::start(platform::HttpRequest request, const std::string& target) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // Counters, head and failure are not reset here, and the delegate is released when a transfer
  // ends, so a client serves one transfer.
  assert(!transfer_ && state_ == kDownloadIdle);
  target_ = target;
  platform::TransferLane& lane = engine_->place();
  lane_ = &lane;
  transfer_ = std::make_shared<DownloadTransfer>(weak_from_this(), lane, pool_);
  transfer_->setSpaceClaim(spaceClaim_);
  // Told before the transfer is posted to the lane, so the delegate hears state 1 ahead of
  // anything the transfer reports.
  onState(kDownloadStarted);
  lane.post([transfer = transfer_, request = std::move(request), target]() mutable {
    transfer->start(std::move(request), std::move(target));
  });
}

void DownloadClient::cancel(CancelMode mode) {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (!transfer_) return;
  // The task shares ownership, so the transfer outlives its release by onFinished() or onFailed()
  // until the lane has run this.
  lane_->post([transfer = transfer_, mode] { transfer->cancel(mode); });
}

void DownloadClient::onState(unsigned state) {
  state_ = state;
  if (delegate_) delegate_->downloadStateChanged(*this, state);
}

void DownloadClient::onStarted(const platform::HttpResponseHead& head, bool resumed, uint64_t received,
                               std::optional<uint64_t> expected) {
  // Stored before the delegate is called, so that it reads this response's values through the
  // accessors.
  head_ = head;
  resumed_ = resumed;
  received_ = received;
  expected_ = expected;
  onState(kDownloadReceiving);
  if (delegate_) delegate_->downloadStarted(*this);
}

void DownloadClient::onWritten(size_t length, uint64_t received) {
  received_ = received;
  if (delegate_) delegate_->downloadReceivedData(*this, length);
}

void DownloadClient::onFinished() {
  // The delegate and the transfer are let go when this returns.
  const std::shared_ptr<DownloadClientDelegate> keep = std::move(delegate_);
  // Released before the delegate hears of it: a cancel() from inside downloadFinished finds no
  // transfer and does nothing.
  transfer_.reset();
  if (keep) keep->downloadFinished(*this, target_);
  // Set after downloadFinished returns, so state() still gives the earlier state during that call.
  state_ = kDownloadFinished;
  if (keep) keep->downloadStateChanged(*this, kDownloadFinished);
}

void DownloadClient::onFailed(std::error_code error, std::string description, const platform::HttpResponseHead& head,
                              std::optional<platform::HttpResponseHead> challenge) {
  const std::shared_ptr<DownloadClientDelegate> keep = std::move(delegate_);
  transfer_.reset();
  head_ = head;
  failure_ = error;
  failureText_ = std::move(description);
  // The head, the failure and its text are in place before either callback below, so
  // describeFailure() can already answer from within them.
  state_ = kDownloadIdle;
  if (!keep) return;
  keep->downloadStateChanged(*this, kDownloadIdle);
  if (challenge)
    keep->downloadAuthenticationFailed(*this, *challenge);
  else
    keep->downloadFailed(*this, error);
}

}  // namespace downloads
