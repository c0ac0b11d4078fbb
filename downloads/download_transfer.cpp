// Every step of a transfer runs on its lane, each after the one before
// (curl's callbacks, the writer's results, a cancel): the members need no
// lock.  The client learns of each step through tell(), in order.
#include "downloads/download_transfer.h"

#include "platform/core/path_util.h"
#include "platform/core/text.h"
#include "platform/net/curl_multi.h"
#include "platform/net/http_head_parser.h"
#include "platform/net/http_status.h"

#include <asio/error.hpp>

#include <strings.h>

#include <cerrno>
#include <charconv>

namespace downloads {

namespace {

using platform::headerValue;
using platform::trimmed;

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
  return !value.empty() && !platform::equalsIgnoringCase(value, "identity");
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
  if (!platform::startsWithIgnoringCase(text, "bytes ")) return std::nullopt;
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

DownloadTransfer::DownloadTransfer(std::weak_ptr<DownloadClient> client, platform::TransferLane& lane,
                                   platform::BackgroundQueue& pool)
    : client_(std::move(client)), lane_(lane), pool_(pool) {
  laneSequence_.detach();
}

// The writer's files close themselves once its last step has run.
DownloadTransfer::~DownloadTransfer() = default;

void DownloadTransfer::tell(std::function<void(DownloadClient&)> fn) {
  lane_.toMain([client = client_, fn = std::move(fn)] {
    if (auto c = client.lock()) fn(*c);
  });
}

void DownloadTransfer::setState(unsigned state) {
  tell([state](DownloadClient& client) { client.onState(state); });
}

template <typename... Args>
std::function<void(Args...)> DownloadTransfer::whileAlive(void (DownloadTransfer::*fn)(Args...)) {
  // The writer's results come to the lane; the transfer holds itself
  // through its curl handlers only while a transfer runs.
  return [weak = weak_from_this(), fn](Args... args) {
    if (auto self = weak.lock()) (self.get()->*fn)(std::move(args)...);
  };
}

void DownloadTransfer::start(platform::HttpRequest request, std::string target) {
  FERROX_CHECK_SEQUENCE(laneSequence_);
  target_ = std::move(target);
  request_ = std::move(request);
  writer_ = std::make_unique<BodyWriter>(target_, lane_, pool_);
  // What an earlier transfer of this URL to this file left is continued.
  writer_->claim(request_.url, whileAlive(&DownloadTransfer::onClaimed));
}

void DownloadTransfer::onClaimed(std::optional<PartialRecord> record) {
  resume_ = std::move(record);
  startTransfer();
}

void DownloadTransfer::startTransfer() {
  if (cancelled_) {
    // Stopped while its partial was claimed, or between two requests.
    onComplete(asio::error::operation_aborted, head_);
    return;
  }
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

  // Each handler holds the transfer until it has ended.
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
  transferId_ = lane_.curl().start(std::move(request), std::move(options), std::move(handlers));
}

void DownloadTransfer::restartWithoutPartial() {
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

void DownloadTransfer::onResponse(const platform::HttpResponseHead& head) {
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
  if (plan.needed && spaceClaim_) plan.promised = spaceClaim_(*plan.needed);
  if (!coded_ && !validator_.empty())
    plan.resumable = PartialRecord{request_.url, platform::lastPathComponent(target_), validator_, 0, totalLength_};
  // The partial is answered: the writer takes it (or empties it) for this
  // body.  Its bytes wait for the file until the writer has made it.
  resume_.reset();
  resumed_ = plan.appending;
  bodyTaken_ = true;
  chunkSize_ = nextChunkSize();
  pending_.reserve(chunkCapacity());
  writer_->open(plan, whileAlive(&DownloadTransfer::onOpened));
}

void DownloadTransfer::onOpened(BodyOpened opened) {
  if (opened.error) {
    if (opened.error == DownloadError::notEnoughSpace) spaceShortfall_ = opened.shortfall;
    stopForFile();
    return;
  }
  if (cancelled_) return;  // its end is on its way
  tell([head = head_, resumed = resumed_, received = received_, expected = expected_](DownloadClient& client) {
    client.onStarted(head, resumed, received, expected);
  });
}

void DownloadTransfer::stopForFile() {
  fileFailed_ = true;
  pending_.clear();
  if (transferId_) lane_.curl().cancel(transferId_);
}

bool DownloadTransfer::onData(const char* data, size_t length) {
  if (httpError_ || restart_ || !bodyTaken_ || fileFailed_) return false;
  // curl hands over a read in 16 KiB pieces; they are gathered and handled
  // as one chunk when the read is over (or the chunk is full).
  pending_.insert(pending_.end(), data, data + length);
  if (pending_.size() >= chunkSize_) deliverPending();
  return true;
}

size_t DownloadTransfer::nextChunkSize() const { return downloadChunkSize(lane_.placedInEngine()); }

size_t DownloadTransfer::chunkCapacity() const {
  // A chunk fills up to its size and takes one more piece of curl's (16
  // KiB at most); a short body needs less.
  const size_t most = chunkSize_ + 16 * 1024;
  if (expected_ && *expected_ > received_ + queued_) return std::min<uint64_t>(most, *expected_ - received_ - queued_);
  return expected_ ? 0 : most;
}

void DownloadTransfer::deliverPending(bool force) {
  if (pending_.empty() || fileFailed_) return;
  if (!force && doubleBuffered() && queued_ > 0) {
    if (pending_.size() >= chunkSize_ && !held_ && transferId_) {
      held_ = true;
      lane_.curl().pauseReceiving(transferId_);
    }
    return;
  }
  std::vector<char> chunk;
  chunk.swap(pending_);
  queued_ += chunk.size();
  // The next chunk's size follows how many downloads run now.
  chunkSize_ = nextChunkSize();
  pending_.reserve(chunkCapacity());
  writer_->write(std::move(chunk), whileAlive(&DownloadTransfer::onWritten));
  if (queued_ >= downloadWriteBacklog(chunkSize_) && !held_ && transferId_) {
    held_ = true;
    lane_.curl().pauseReceiving(transferId_);
  }
}

void DownloadTransfer::onWritten(std::error_code ec, std::vector<char> chunk) {
  queued_ -= chunk.size();
  if (ec) {
    if (!fileFailed_) stopForFile();
    return;
  }
  received_ += chunk.size();
  tell([length = chunk.size(), received = received_](DownloadClient& client) { client.onWritten(length, received); });
  // A chunk that waited for this one goes now.
  if (!pending_.empty() && doubleBuffered()) deliverPending();
  const bool roomToGather = doubleBuffered() ? pending_.size() < chunkSize_
                                             : queued_ <= downloadWriteBacklog(chunkSize_) / 2;
  if (held_ && roomToGather) {
    held_ = false;
    if (transferId_) lane_.curl().resumeReceiving(transferId_);
  }
}

void DownloadTransfer::onDataBatchEnd() { deliverPending(); }

void DownloadTransfer::onComplete(std::error_code ec, const platform::HttpResponseHead& head) {
  transferId_ = 0;
  if (restart_) {
    restartWithoutPartial();
    return;
  }
  if (head_.status == 0) head_ = head;
  deliverPending(true);

  TransferEnd end;
  if (httpError_)
    end.error = platform::httpStatusError(head_.status);
  else
    end.error = ec;
  if (ec == platform::authenticationRequiredError() && !httpError_) challenge_ = head;
  // The transfer ended without a final response to take the body of.
  end.withoutBody =
      head_.status > 0 ? platform::httpStatusError(head_.status) : std::make_error_code(std::errc::protocol_error);
  end.keepable = !httpError_ && !coded_ && !validator_.empty() && cancelled_ != CancelMode::discard;
  end.transportFailure = !httpError_ && isTransportFailure(end.error) && cancelled_ != CancelMode::discard;
  end.record = PartialRecord{request_.url, platform::lastPathComponent(target_), validator_, 0, totalLength_};
  writer_->finish(std::move(end), whileAlive(&DownloadTransfer::onPlaced));
}

void DownloadTransfer::onPlaced(BodyPlaced placed) {
  ended_ = true;
  lane_.release();
  if (!placed.error) {
    tell([](DownloadClient& client) { client.onFinished(); });
    return;
  }
  if (placed.error == DownloadError::notEnoughSpace) spaceShortfall_ = placed.shortfall;
  std::optional<platform::HttpResponseHead> challenge;
  if (challenge_ && placed.error == platform::authenticationRequiredError()) challenge = challenge_;
  tell([error = placed.error, text = describeFailure(placed.error), head = head_,
        challenge = std::move(challenge)](DownloadClient& client) mutable {
    client.onFailed(error, std::move(text), head, std::move(challenge));
  });
}

std::string DownloadTransfer::describeFailure(std::error_code error) const {
  if (error == DownloadError::notEnoughSpace && spaceShortfall_) return error.message() + ": " + *spaceShortfall_;
  return error.message();
}

void DownloadTransfer::cancel(CancelMode mode) {
  FERROX_CHECK_SEQUENCE(laneSequence_);
  if (ended_ || cancelled_) return;
  cancelled_ = mode;
  // A running transfer ends through its completion; one waiting for its
  // partial or its writer ends when that comes back (startTransfer).
  if (transferId_) lane_.curl().cancel(transferId_);
}

}  // namespace downloads
