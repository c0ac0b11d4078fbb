#include "downloads/download_client.h"

#include "platform/curl_multi.h"
#include "platform/http_status.h"
#include "platform/path_util.h"

#include <asio/error.hpp>

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <charconv>

namespace downloads {

namespace {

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

// The writer's files close themselves once its last step has run.
DownloadClient::~DownloadClient() = default;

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

template <typename... Args>
std::function<void(Args...)> DownloadClient::whileAlive(void (DownloadClient::*fn)(Args...)) {
  // Until the end the client and its delegate hold each other; a result
  // that comes after the client is gone has nobody to tell.
  return [weak = weak_from_this(), fn](Args... args) {
    if (auto self = weak.lock()) (self.get()->*fn)(std::move(args)...);
  };
}

void DownloadClient::start(platform::HttpRequest request, const std::string& target) {
  target_ = target;
  request_ = std::move(request);
  writer_ = std::make_unique<BodyWriter>(target_);
  setState(kDownloadStarted);
  // What an earlier transfer of this URL to this file left is continued.
  writer_->claim(request_.url, whileAlive(&DownloadClient::onClaimed));
}

void DownloadClient::cancel() {
  if (cancelled_ || !delegate_) return;
  cancelled_ = true;
  // Between two requests (the claim, a restart) no transfer runs: the next
  // step sees the flag.
  if (transferId_) platform::CurlMulti::forMainLoop().cancel(transferId_);
}

void DownloadClient::onClaimed(std::optional<PartialRecord> record) {
  resume_ = std::move(record);
  if (cancelled_) {
    onComplete(std::make_error_code(std::errc::operation_canceled), platform::HttpResponseHead());
    return;
  }
  startTransfer();
}

void DownloadClient::startTransfer() {
  platform::HttpRequest request = request_;
  if (resume_) {
    request.setValue("Range", "bytes=" + std::to_string(resume_->length) + "-");
    request.setValue("If-Range", resume_->validator);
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
  writer_->startOver();
  resume_.reset();
  restart_ = false;
  httpError_ = false;
  bodyTaken_ = false;
  fileFailed_ = false;
  held_ = false;
  challenge_.reset();
  spaceShortfall_.reset();
  pending_.clear();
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
    const PartialRecord& record = *resume_;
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
  BodyPlan plan;
  plan.appending = head.status == 206;
  if (expected_ && *expected_ > received_) plan.needed = *expected_ - received_;
  if (plan.needed && delegate_) plan.promised = delegate_->spacePromisedElsewhere(*this, *plan.needed);
  // The partial is answered: the writer takes it (or empties it) for this
  // body.  Its bytes wait for the file until the writer has made it.
  resume_.reset();
  resumed_ = plan.appending;
  bodyTaken_ = true;
  pending_.reserve(kDownloadReceiveBufferSize + 16 * 1024);
  writer_->open(plan, whileAlive(&DownloadClient::onOpened));
}

void DownloadClient::onOpened(BodyOpened opened) {
  if (opened.error) {
    if (opened.error == DownloadError::notEnoughSpace) spaceShortfall_ = opened.shortfall;
    stopForFile();
    return;
  }
  setState(kDownloadReceiving);
  if (delegate_) delegate_->downloadStarted(*this);
}

void DownloadClient::stopForFile() {
  fileFailed_ = true;
  pending_.clear();
  if (transferId_) platform::CurlMulti::forMainLoop().cancel(transferId_);
}

bool DownloadClient::onData(const char* data, size_t length) {
  if (httpError_ || restart_ || !bodyTaken_ || fileFailed_) return false;
  // curl hands over a read in 16 KiB pieces; they are gathered and handled
  // as one chunk when the read is over (or the buffer is full).
  pending_.insert(pending_.end(), data, data + length);
  if (pending_.size() >= kDownloadReceiveBufferSize) deliverPending();
  return true;
}

void DownloadClient::deliverPending() {
  if (pending_.empty() || fileFailed_) return;
  std::vector<char> chunk;
  chunk.reserve(kDownloadReceiveBufferSize + 16 * 1024);
  chunk.swap(pending_);
  queued_ += chunk.size();
  writer_->write(std::move(chunk), whileAlive(&DownloadClient::onWritten));
  if (queued_ >= kDownloadWriteBacklog && !held_ && transferId_) {
    held_ = true;
    platform::CurlMulti::forMainLoop().pauseReceiving(transferId_);
  }
}

void DownloadClient::onWritten(std::error_code ec, std::vector<char> chunk) {
  queued_ -= chunk.size();
  if (ec) {
    if (!fileFailed_) stopForFile();
    return;
  }
  received_ += chunk.size();
  if (delegate_) delegate_->downloadReceivedData(*this, chunk.data(), chunk.size());
  if (held_ && queued_ <= kDownloadWriteBacklog / 2) {
    held_ = false;
    if (transferId_) platform::CurlMulti::forMainLoop().resumeReceiving(transferId_);
  }
}

void DownloadClient::onDataBatchEnd() { deliverPending(); }

void DownloadClient::onComplete(std::error_code ec, const platform::HttpResponseHead& head) {
  transferId_ = 0;
  if (restart_ && !cancelled_) {
    restartWithoutPartial();
    return;
  }
  if (head_.status == 0) head_ = head;
  deliverPending();

  TransferEnd end;
  if (httpError_)
    end.error = platform::httpStatusError(head_.status);
  else
    end.error = ec;
  if (ec == platform::authenticationRequiredError() && !httpError_) challenge_ = head;
  // The transfer ended without a final response to take the body of.
  end.withoutBody =
      head_.status > 0 ? platform::httpStatusError(head_.status) : std::make_error_code(std::errc::protocol_error);
  end.keepable = !httpError_ && !coded_ && !validator_.empty();
  end.transportFailure = !httpError_ && isTransportFailure(end.error);
  end.record = PartialRecord{request_.url, platform::lastPathComponent(target_), validator_, 0, totalLength_};
  writer_->finish(std::move(end), whileAlive(&DownloadClient::onPlaced));
}

void DownloadClient::onPlaced(BodyPlaced placed) {
  // The delegate is let go when this returns, whatever the outcome.
  const std::shared_ptr<DownloadClientDelegate> keep = delegate_;
  if (!placed.error) {
    if (delegate_) delegate_->downloadFinished(*this, target_);
    setState(kDownloadFinished);
  } else {
    if (placed.error == DownloadError::notEnoughSpace) spaceShortfall_ = placed.shortfall;
    setState(kDownloadIdle);
    if (delegate_ && challenge_ && placed.error == platform::authenticationRequiredError())
      delegate_->downloadAuthenticationFailed(*this, *challenge_);
    else if (delegate_)
      delegate_->downloadFailed(*this, placed.error);
  }
  delegate_.reset();
}

}  // namespace downloads
