#include "downloads/download_client.h"

#include "platform/curl_multi.h"
#include "platform/device_root.h"
#include "platform/http_status.h"
#include "platform/path_util.h"
#include "platform/uuid.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace downloads {

namespace {

std::atomic<int64_t> g_timeoutForTestingMs{0};

// The longest file name (in bytes) the file systems we write to accept.
constexpr size_t kNameLimit = 255;

// name cut to at most limit bytes, never inside a UTF-8 sequence.
std::string shortenedName(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

std::error_code systemError(int code) { return {code, std::system_category()}; }

}  // namespace

void setDownloadTimeoutForTesting(std::chrono::milliseconds timeout) { g_timeoutForTestingMs = timeout.count(); }

std::chrono::milliseconds downloadTimeout() {
  const int64_t ms = g_timeoutForTestingMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kDownloadTimeout;
}

std::shared_ptr<DownloadClient> DownloadClient::create(std::shared_ptr<DownloadClientDelegate> delegate) {
  return std::shared_ptr<DownloadClient>(new DownloadClient(std::move(delegate)));
}

DownloadClient::DownloadClient(std::shared_ptr<DownloadClientDelegate> delegate) : delegate_(std::move(delegate)) {}

DownloadClient::~DownloadClient() {
  // Only reached after the transfer ended (the transfer holds the client),
  // where the file is already closed; kept for a client never started.
  closeBody();
}

float DownloadClient::completionFraction() const {
  if (!expected_ || *expected_ == 0) return 0.0f;
  const double fraction = static_cast<double>(received_) / static_cast<double>(*expected_);
  return static_cast<float>(fraction > 1.0 ? 1.0 : fraction);
}

void DownloadClient::setState(unsigned state) {
  state_ = state;
  if (delegate_) delegate_->downloadStateChanged(*this, state);
}

void DownloadClient::start(platform::HttpRequest request, const std::string& target) {
  target_ = target;
  setState(kDownloadStarted);

  platform::TransferOptions options;
  options.allowedProtocols = "http,https";  // the request and every redirect
  options.receiveBufferSize = kDownloadReceiveBufferSize;
  options.failOnAuthenticationRequest = true;  // no credentials are ever given

  // Each handler holds the client, and through it the delegate, until the
  // transfer has ended.
  auto self = shared_from_this();
  platform::TransferHandlers handlers;
  handlers.onAuthenticationRequest = [self](const platform::HttpResponseHead&) {
    self->setState(kDownloadAuthenticating);
  };
  handlers.onResponse = [self](const platform::HttpResponseHead& head) { self->onResponse(head); };
  handlers.onData = [self](const char* data, size_t length) { return self->onData(data, length); };
  handlers.onDataBatchEnd = [self] { self->onDataBatchEnd(); };
  handlers.onComplete = [self](std::error_code ec, const platform::HttpResponseHead& head) {
    self->onComplete(ec, head);
  };
  transferId_ = platform::CurlMulti::forMainLoop().start(std::move(request), std::move(options), std::move(handlers));
}

void DownloadClient::onResponse(const platform::HttpResponseHead& head) {
  head_ = head;
  // An error status is a failed download: its body is an error page, not
  // the file.  The transfer stops at its first byte.
  if (head.status >= 400) {
    httpError_ = true;
    return;
  }
  // Unique for this transfer: two downloads of one file may run at once.
  // The target's name is shortened when needed, so that the temporary name
  // fits the file system's limit whenever the target's own name does.
  const std::string suffix = "." + platform::makeUUIDString() + ".download";
  bodyPath_ = platform::appendingPathComponent(
      platform::deletingLastPathComponent(target_),
      "." + shortenedName(platform::lastPathComponent(target_), kNameLimit - 1 - suffix.size()) + suffix);
  bodyFd_ = ::open(platform::hostPath(bodyPath_).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (bodyFd_ < 0) {
    writeErrno_ = errno;
    bodyPath_.clear();
    platform::CurlMulti::forMainLoop().cancel(transferId_);
    return;
  }
  received_ = 0;
  expected_ = head.contentLength;
  pending_.reserve(kDownloadReceiveBufferSize + 16 * 1024);
  setState(kDownloadReceiving);
  if (delegate_) delegate_->downloadStarted(*this);
}

bool DownloadClient::onData(const char* data, size_t length) {
  if (httpError_ || bodyFd_ < 0) return false;
  // curl hands over a read in 16 KiB pieces; they are gathered and handled
  // as one chunk when the read is over (or the buffer is full).
  pending_.insert(pending_.end(), data, data + length);
  if (pending_.size() >= kDownloadReceiveBufferSize) return deliverPending();
  return true;
}

bool DownloadClient::deliverPending() {
  if (pending_.empty()) return true;
  if (bodyFd_ < 0 || httpError_) {
    pending_.clear();
    return false;
  }
  const char* p = pending_.data();
  size_t left = pending_.size();
  while (left > 0) {
    const ssize_t written = ::write(bodyFd_, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      writeErrno_ = errno;
      pending_.clear();
      return false;
    }
    p += written;
    left -= static_cast<size_t>(written);
  }
  received_ += pending_.size();
  if (delegate_) delegate_->downloadReceivedData(*this, pending_.data(), pending_.size());
  pending_.clear();
  return true;
}

void DownloadClient::onDataBatchEnd() {
  // Outside curl: a failed write ends the transfer here.
  if (!deliverPending() && transferId_) platform::CurlMulti::forMainLoop().cancel(transferId_);
}

void DownloadClient::onComplete(std::error_code ec, const platform::HttpResponseHead& head) {
  transferId_ = 0;
  if (head_.status == 0) head_ = head;
  // The delegate is let go when this returns, whatever the outcome.
  std::shared_ptr<DownloadClientDelegate> keep = delegate_;

  if (writeErrno_ != 0) {
    fail(systemError(writeErrno_), nullptr);
  } else if (httpError_) {
    fail(platform::httpStatusError(head_.status), nullptr);
  } else if (ec == platform::authenticationRequiredError()) {
    fail(ec, &head);
  } else if (ec) {
    fail(ec, nullptr);
  } else if (bodyFd_ < 0) {
    // The transfer ended without a final response to take the body of.
    fail(head_.status > 0 ? platform::httpStatusError(head_.status) : std::make_error_code(std::errc::protocol_error),
         nullptr);
  } else if (!deliverPending()) {
    fail(systemError(writeErrno_), nullptr);
  } else {
    const int fd = bodyFd_;
    bodyFd_ = -1;
    if (::close(fd) != 0) {
      fail(systemError(errno), nullptr);
    } else if (std::error_code placed = delegate_ ? delegate_->downloadFinished(*this, bodyPath_)
                                                  : std::make_error_code(std::errc::operation_canceled)) {
      fail(placed, nullptr);
    } else {
      setState(kDownloadFinished);
    }
  }
  delegate_.reset();
}

void DownloadClient::fail(std::error_code error, const platform::HttpResponseHead* challenge) {
  removeBody();
  setState(kDownloadIdle);
  if (!delegate_) return;
  if (challenge)
    delegate_->downloadAuthenticationFailed(*this, *challenge);
  else
    delegate_->downloadFailed(*this, error);
}

void DownloadClient::closeBody() {
  if (bodyFd_ >= 0) ::close(bodyFd_);
  bodyFd_ = -1;
}

void DownloadClient::removeBody() {
  closeBody();
  if (!bodyPath_.empty()) ::unlink(platform::hostPath(bodyPath_).c_str());
  bodyPath_.clear();
}

}  // namespace downloads
