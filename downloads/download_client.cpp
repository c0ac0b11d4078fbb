#include "downloads/download_client.h"

#include "downloads/disk_space.h"
#include "platform/curl_multi.h"
#include "platform/device_root.h"
#include "platform/http_status.h"
#include "platform/path_util.h"

#include <asio/error.hpp>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

namespace downloads {

namespace {

std::atomic<int64_t> g_timeoutForTestingMs{0};

std::error_code systemError(int code) { return {code, std::system_category()}; }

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

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const std::string* headerValue(const platform::HttpResponseHead& head, std::string_view field) {
  const std::string* found = nullptr;
  for (const auto& [name, value] : head.headers)
    if (name.size() == field.size() && ::strncasecmp(name.data(), field.data(), field.size()) == 0) found = &value;
  return found;
}

// What If-Range can carry: a strong ETag, else the Last-Modified date.  A
// weak ETag may not be used for a range.
std::string validatorOf(const platform::HttpResponseHead& head) {
  if (const std::string* etag = headerValue(head, "ETag")) {
    const std::string_view tag = trimmed(*etag);
    if (!tag.empty() && tag.substr(0, 2) != "W/") return std::string(tag);
  }
  if (const std::string* date = headerValue(head, "Last-Modified")) return std::string(trimmed(*date));
  return {};
}

bool hasContentCoding(const platform::HttpResponseHead& head) {
  const std::string* coding = headerValue(head, "Content-Encoding");
  if (!coding) return false;
  const std::string_view value = trimmed(*coding);
  return !value.empty() && !(value.size() == 8 && ::strncasecmp(value.data(), "identity", 8) == 0);
}

std::optional<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "Content-Range: bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};
std::optional<ContentRange> contentRange(const platform::HttpResponseHead& head) {
  const std::string* value = headerValue(head, "Content-Range");
  if (!value) return std::nullopt;
  std::string_view text = trimmed(*value);
  if (text.size() < 6 || ::strncasecmp(text.data(), "bytes ", 6) != 0) return std::nullopt;
  text = trimmed(text.substr(6));
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange range;
  const auto first = number(text.substr(0, dash));
  const auto last = number(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  range.first = *first;
  range.last = *last;
  const std::string_view total = text.substr(slash + 1);
  if (total != "*") {
    range.total = number(total);
    if (!range.total || *range.total <= range.last) return std::nullopt;
  }
  return range;
}

bool isTransportFailure(std::error_code error) {
  return (error.category() == platform::curlErrorCategory() && error != platform::authenticationRequiredError()) ||
         error == asio::error::operation_aborted || error == std::errc::operation_canceled;
}

}  // namespace

const std::error_category& downloadErrorCategory() {
  static const DownloadErrorCategory category;
  return category;
}

std::error_code make_error_code(DownloadError e) { return {static_cast<int>(e), downloadErrorCategory()}; }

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
  // where the files are already closed; kept for a client never started.
  closeBody(body_);
  if (resume_) closeBody(resume_->body);
}

float DownloadClient::completionFraction() const {
  if (!expected_ || *expected_ == 0) return 0.0f;
  const double fraction = static_cast<double>(received_) / static_cast<double>(*expected_);
  return static_cast<float>(fraction > 1.0 ? 1.0 : fraction);
}

std::string DownloadClient::describeFailure(std::error_code error) const {
  if (error == DownloadError::notEnoughSpace && spaceShortfall_) return error.message() + ": " + *spaceShortfall_;
  return error.message();
}

void DownloadClient::setState(unsigned state) {
  state_ = state;
  if (delegate_) delegate_->downloadStateChanged(*this, state);
}

void DownloadClient::start(platform::HttpRequest request, const std::string& target,
                           std::optional<ResumePoint> resume) {
  target_ = target;
  request_ = std::move(request);
  resume_ = std::move(resume);
  setState(kDownloadStarted);
  startTransfer();
}

void DownloadClient::startTransfer() {
  platform::HttpRequest request = request_;
  if (resume_) {
    request.setValue("Range", "bytes=" + std::to_string(resume_->record.length) + "-");
    request.setValue("If-Range", resume_->record.validator);
  }

  platform::TransferOptions options;
  options.allowedProtocols = "http,https";  // the request and every redirect
  options.receiveBufferSize = kDownloadReceiveBufferSize;
  options.failOnAuthenticationRequest = true;  // no credentials are ever given
  // No coding is asked for (ranges and lengths stay those of the file
  // itself), but a coded body is decoded all the same.
  options.acceptEncoding = "identity";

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

void DownloadClient::restartWithoutPartial() {
  if (resume_) discardBody(resume_->body);
  resume_.reset();
  discardBody(body_);
  restart_ = false;
  httpError_ = false;
  head_ = platform::HttpResponseHead();
  startTransfer();
}

void DownloadClient::onResponse(const platform::HttpResponseHead& head) {
  head_ = head;
  const bool rangeSent = resume_.has_value();
  coded_ = hasContentCoding(head);
  std::optional<uint64_t> offset;  // where this answer's body begins in the file
  if (rangeSent && head.status == 416) {
    restart_ = true;
    return;
  }
  if (rangeSent && head.status == 206) {
    const auto range = contentRange(head);
    const PartialRecord& record = resume_->record;
    if (coded_ || !range || range->first != record.length ||
        (range->total && record.totalLength && *range->total != *record.totalLength)) {
      restart_ = true;
      return;
    }
    offset = record.length;
    totalLength_ = range->total ? range->total : record.totalLength;
    validator_ = validatorOf(head);
    if (validator_.empty()) validator_ = record.validator;
  } else if (head.status == 200) {
    offset = 0;
    totalLength_ = coded_ ? std::nullopt : head.contentLength;
    validator_ = validatorOf(head);
  } else {
    // Not the file: an error status, a 206 nobody asked for, a redirect
    // that was not followed.  The transfer stops at its first byte.
    httpError_ = true;
    return;
  }

  received_ = *offset;
  // The length of a coded body is that of the coded bytes, not the file's.
  expected_ = coded_               ? std::nullopt
              : head.contentLength ? std::optional<uint64_t>(*offset + *head.contentLength)
                                   : totalLength_;
  if (expected_ && *expected_ > received_) {
    const std::optional<uint64_t> available = availableBytes(platform::deletingLastPathComponent(target_));
    if (available) spaceShortfall_ = spaceShortfall(*expected_ - received_, *available);
    if (spaceShortfall_) {
      // Nothing is written.  A partial the server would continue is kept
      // as it was; one it would replace is of no use any more.
      if (head.status == 206) {
        body_ = std::move(resume_->body);
        validator_ = resume_->record.validator;
        totalLength_ = resume_->record.totalLength;
      } else if (resume_) {
        discardBody(resume_->body);
      }
      resume_.reset();
      platform::CurlMulti::forMainLoop().cancel(transferId_);
      return;
    }
  }
  if (!takeBody(head.status == 206)) return;
  resumed_ = head.status == 206;
  pending_.reserve(kDownloadReceiveBufferSize + 16 * 1024);
  setState(kDownloadReceiving);
  if (delegate_) delegate_->downloadStarted(*this);
}

bool DownloadClient::takeBody(bool appending) {
  if (resume_) {
    body_ = std::move(resume_->body);
    resume_.reset();
    // A 200 to the Range: the server sends the whole file again.
    if (!appending && (::ftruncate(body_.fd, 0) != 0 || ::lseek(body_.fd, 0, SEEK_SET) != 0)) writeErrno_ = errno;
  } else {
    std::error_code ec;
    if (auto body = createBodyFile(target_, &ec))
      body_ = std::move(*body);
    else
      writeErrno_ = ec.value();
  }
  if (writeErrno_ != 0) {
    discardBody(body_);
    platform::CurlMulti::forMainLoop().cancel(transferId_);
    return false;
  }
  return true;
}

bool DownloadClient::onData(const char* data, size_t length) {
  if (httpError_ || restart_ || !body_.open() || spaceShortfall_) return false;
  // curl hands over a read in 16 KiB pieces; they are gathered and handled
  // as one chunk when the read is over (or the buffer is full).
  pending_.insert(pending_.end(), data, data + length);
  if (pending_.size() >= kDownloadReceiveBufferSize) return deliverPending();
  return true;
}

bool DownloadClient::deliverPending() {
  if (pending_.empty()) return true;
  if (!body_.open() || httpError_) {
    pending_.clear();
    return false;
  }
  const char* p = pending_.data();
  size_t left = pending_.size();
  while (left > 0) {
    const ssize_t written = ::write(body_.fd, p, left);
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
  if (restart_) {
    restartWithoutPartial();
    return;
  }
  if (head_.status == 0) head_ = head;
  // The delegate is let go when this returns, whatever the outcome.
  std::shared_ptr<DownloadClientDelegate> keep = delegate_;

  if (writeErrno_ != 0) {
    fail(systemError(writeErrno_), nullptr);
  } else if (spaceShortfall_) {
    fail(DownloadError::notEnoughSpace, nullptr);
  } else if (httpError_) {
    fail(platform::httpStatusError(head_.status), nullptr);
  } else if (ec == platform::authenticationRequiredError()) {
    fail(ec, &head);
  } else if (ec) {
    fail(ec, nullptr);
  } else if (!body_.open()) {
    // The transfer ended without a final response to take the body of.
    fail(head_.status > 0 ? platform::httpStatusError(head_.status) : std::make_error_code(std::errc::protocol_error),
         nullptr);
  } else if (!deliverPending()) {
    fail(systemError(writeErrno_), nullptr);
  } else if (std::error_code closed = closeBody(body_)) {
    fail(closed, nullptr);
  } else if (std::error_code placed = delegate_ ? delegate_->downloadFinished(*this, body_.path)
                                                : std::make_error_code(std::errc::operation_canceled)) {
    fail(placed, nullptr);
  } else {
    body_.path.clear();
    setState(kDownloadFinished);
  }
  delegate_.reset();
}

bool DownloadClient::keepsPartial(std::error_code error) const {
  if (!body_.open() || httpError_ || writeErrno_ != 0 || coded_ || validator_.empty()) return false;
  if (!spaceShortfall_ && !isTransportFailure(error)) return false;
  struct stat st;
  return ::fstat(body_.fd, &st) == 0 && st.st_size > 0;
}

void DownloadClient::fail(std::error_code error, const platform::HttpResponseHead* challenge) {
  if (keepsPartial(error)) {
    struct stat st;
    ::fstat(body_.fd, &st);
    PartialRecord record{request_.url, platform::lastPathComponent(target_), validator_,
                         static_cast<uint64_t>(st.st_size), totalLength_};
    keepPartial(body_, target_, record);
  } else {
    discardBody(body_);
  }
  // A partial whose Range was never answered (the server could not be
  // reached) stays as it was, for the next try; an error status ends it.
  if (resume_) {
    if (!httpError_ && isTransportFailure(error))
      keepPartial(resume_->body, target_, resume_->record);
    else
      discardBody(resume_->body);
  }
  resume_.reset();
  setState(kDownloadIdle);
  if (!delegate_) return;
  if (challenge)
    delegate_->downloadAuthenticationFailed(*this, *challenge);
  else
    delegate_->downloadFailed(*this, error);
}

}  // namespace downloads
