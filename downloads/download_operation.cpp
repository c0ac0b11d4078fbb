/*
 * Runs one download from its payload to a finished file, and checks such payloads beforehand. The
 * operation hands the transfer to a client that calls back with progress, the finish or a failure.
 * A finished "aac" file goes on to the service's converter, whose result arrives on a worker
 * thread and is posted back to the loop; any other file completes directly. Failures from the
 * start, the transfer and the conversion meet in one place, which separates a stop from a real
 * failure. The service is held weakly, so each step that needs it must check that it still lives.
 */
#include "downloads/download_operation.h"

#include "downloads/download_files.h"
#include "downloads/download_service.h"

#include "platform/bus/message_center.h"
#include "platform/core/clock.h"
#include "platform/core/log.h"
#include "platform/core/path_util.h"
#include "platform/core/text.h"
#include "platform/files/file_manager.h"
#include "platform/net/curl_multi.h"
#include "platform/net/http_status.h"
#include "protocol/command_payloads.h"

#include <asio/post.hpp>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Atomic because the last reference to an operation may be dropped on the conversion's worker as
// well as on the loop.
std::atomic<int64_t> g_liveOperations{0};

// Seconds become milliseconds: the largest count of seconds that fits.
constexpr int64_t kLargestDuration = std::numeric_limits<int64_t>::max() / 1000;

// A string that is a decimal number as a whole (white space around it
// allowed); none for anything else.
std::optional<double> wholeNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod skips leading white space and leaves end at the first character it did not use. " 12.5
  // " gives 12.5 and "12s" gives none. "1e3" is read as 1000 here, but the character check below
  // refuses it for its 'e'.
  const double value = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return std::nullopt;
  // strtod also reads "inf", "nan" and hexadecimal forms.
  for (const char* p = begin; p < end; ++p)
    if (!(std::isdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-' || *p == '+' || *p == ' ' ||
          *p == '\t'))
      return std::nullopt;
  return value;
}

}  // namespace

namespace downloads {

// The first header of that name decides, whatever its case; a later one is not looked at if the
// first cannot be read. "120" gives 120 seconds.
std::optional<std::chrono::seconds> retryAfter(const platform::HttpResponseHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (!platform::equalsIgnoringCase(name, "Retry-After")) continue;
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    uint64_t seconds = 0;
    size_t digits = 0;
    // Stopping at nine digits keeps the sum far from overflow. A tenth digit stays unread, so i
    // falls short of the end and the whole value is refused rather than cut.
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])) && digits < 9; ++i, ++digits)
      seconds = seconds * 10 + static_cast<uint64_t>(value[i] - '0');
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    // A date instead of seconds is not waited for.
    if (digits == 0 || i != value.size()) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

// Returns the first problem found as text for a person, or none when the payload can be used. The
// title may be absent but not of another type; URL, output name and duration are required.
std::optional<std::string> downloadPayloadProblem(const platform::PlistDict* payload) {
  using platform::PlistValue;
  if (!payload) return std::string("no payload");

  const PlistValue* title = platform::valueForKey(payload, protocol::kTitleKey);
  if (title && !title->asString()) return std::string("\"title\" is not a string");

  const std::string* url = platform::stringForKey(payload, protocol::kUrlKey);
  if (!url)
    return std::string(platform::valueForKey(payload, protocol::kUrlKey) ? "\"url\" is not a string" : "no \"url\"");
  std::string reason;
  if (!platform::isAllowedUrl(*url, "http,https", &reason)) return "\"url\" " + *url + ": " + reason;

  const std::string* name = platform::stringForKey(payload, protocol::kOutputFilenameKey);
  if (!name)
    return std::string(platform::valueForKey(payload, protocol::kOutputFilenameKey)
                           ? "\"outputFilename\" is not a string"
                           : "no \"outputFilename\"");
  if (!platform::isPlainFileName(*name)) return "\"outputFilename\" " + *name + " is not a plain file name";
  // The limit counts bytes, not characters, so a name in UTF-8 with accents reaches it sooner.
  if (name->size() > downloads::kFileNameLimit)
    return "\"outputFilename\" is longer than " + std::to_string(downloads::kFileNameLimit) + " bytes";

  const PlistValue* duration = platform::valueForKey(payload, protocol::kDurationKey);
  if (!duration) return std::string("no \"duration\"");
  std::optional<double> seconds;
  if (duration->isNumber())
    seconds = platform::doubleValue(duration);
  else if (const std::string* text = duration->asString())
    seconds = wholeNumber(*text);
  // A number stored as such can still be infinite or NaN, which the range comparison below would
  // not reliably refuse: NaN compares false with everything.
  if (!seconds || !std::isfinite(*seconds)) return std::string("\"duration\" is not a number");
  // The integer value of ".5" is none: its whole part, 0, is what counts.
  const int64_t whole = platform::integerValue(duration).value_or(0);
  // Both forms are checked because a value without an integer form counts as whole 0. "-0.5" is
  // refused through the double even if its whole part is 0. The upper bound leaves room for the
  // multiplication by 1000 in initWithInfo.
  if (*seconds < 0 || whole < 0 || whole > kLargestDuration || *seconds > static_cast<double>(kLargestDuration))
    return std::string("\"duration\" is out of range");
  return std::nullopt;
}

}  // namespace downloads

VxDownloadOperation::VxDownloadOperation() { ++g_liveOperations; }
VxDownloadOperation::~VxDownloadOperation() { --g_liveOperations; }

int64_t VxDownloadOperation::liveCount() { return g_liveOperations.load(); }

// Builds the operation without validating info: missing keys become an empty name or a zero
// duration. Asking for the download folder also creates it when nothing is there, so this touches
// the disk before the operation runs.
std::shared_ptr<VxDownloadOperation> VxDownloadOperation::initWithInfo(
    const platform::PlistDict& info, VxCompletionBlock completed, std::weak_ptr<downloads::DownloadService> service) {
  std::shared_ptr<VxDownloadOperation> op(new VxDownloadOperation());
  // Signals and context are taken once, while the service is known to live. If it is already gone,
  // context_ stays empty and main reports a failure instead of starting a transfer.
  if (auto owner = service.lock()) {
    op->signals_ = owner->signals();
    op->context_.emplace(owner->context());
  }
  op->service_ = std::move(service);
  op->setDownloadInfo(info);
  const std::string* title = platform::stringForKey(&info, protocol::kTitleKey);
  op->setName(title ? std::optional<std::string>(*title) : std::nullopt);
  const std::string* outputFilename = platform::stringForKey(&info, protocol::kOutputFilenameKey);
  op->setDownloadLocation(
      platform::appendingPathComponent(op->downloadFolder(), outputFilename ? *outputFilename : std::string()));
  const std::optional<int64_t> duration = platform::integerValue(platform::valueForKey(&info, protocol::kDurationKey));
  // Seconds to milliseconds: 200 becomes 200000. Since the payload was not checked here, a huge
  // value is clamped instead of overflowing.
  op->setTrackDuration(platform::saturatingMultiply(duration.value_or(0), 1000));
  op->setCompletedBlock(std::move(completed));
  return op;
}

VxCompletionBlock VxDownloadOperation::CompletedBlock() const {
  // Any thread: the conversion's worker asks for it.
  std::lock_guard lock(completedBlockMutex_);
  // Returns a copy, so the caller runs the block after the lock is released and the block may
  // itself set a new one.
  return completedBlock_;
}

void VxDownloadOperation::setCompletedBlock(VxCompletionBlock v) {
  std::lock_guard lock(completedBlockMutex_);
  completedBlock_ = std::move(v);
}

std::string VxDownloadOperation::downloadFolder() const {
  FERROX_CHECK_SEQUENCE(sequence_);
  // Something already there (a directory, or any other file) is left as it
  // is; a failure to create is not reported.
  if (!platform::fileExists(downloads::kDownloadDirectory))
    platform::createDirectory(downloads::kDownloadDirectory, true);
  return downloads::kDownloadDirectory;
}

// Works on either side of main: with a client, the client is cancelled in the given mode; before
// that, the request is remembered for main to find. The mode is not kept then, as this operation
// has transferred nothing.
void VxDownloadOperation::stop(downloads::CancelMode mode) {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (downloader_) {
    downloader_->cancel(mode);
    return;
  }
  stopRequested_ = true;
}

void VxDownloadOperation::main() {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (stopRequested_) {
    // Stopped while it waited for the queue: no transfer at all.
    transferEnded();
    if (events_.stopped) events_.stopped();
    return;
  }
  const std::string* url = platform::stringForKey(&downloadInfo_, protocol::kUrlKey);
  platform::HttpRequest request;
  request.url = url ? *url : std::string();
  request.timeout = downloads::downloadTimeout();
  request.connectTimeout = downloads::kConnectTimeout;
  // Must come before the client is created, which takes its transfers and pool from the context.
  if (!context_) {
    failed(std::make_error_code(std::errc::no_such_process), "the downloads service is gone");
    return;
  }
  // Stored before the start, so that a stop from here on reaches the client. shared_from_this
  // needs the operation to be owned by a shared_ptr, as initWithInfo arranges.
  setDownloader(downloads::DownloadClient::create(shared_from_this(), context_->transfers, context_->pool));
  if (events_.promisedElsewhere) downloader_->setSpaceClaim(events_.promisedElsewhere);
  // It continues what an earlier transfer of this URL to this file left.
  downloader_->start(std::move(request), downloadLocation_);
}

void VxDownloadOperation::downloadStateChanged(downloads::DownloadClient&, unsigned state) {
  FERROX_CHECK_SEQUENCE(sequence_);
  platform::Log("Download state: %u", state);
}

void VxDownloadOperation::downloadStarted(downloads::DownloadClient& client) {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (events_.progressed) events_.progressed(client.receivedLength(), client.expectedLength());
}

// Each piece of data is reported to the message center and to the progress event, but the signal
// is limited to one per interval. A missing signals_ therefore silences just the last of the
// three.
void VxDownloadOperation::downloadReceivedData(downloads::DownloadClient& client, size_t) {
  FERROX_CHECK_SEQUENCE(sequence_);
  const std::string file = platform::lastPathComponent(downloadLocation_);
  const float fraction = client.completionFraction();
  platform::PlistDict progress;
  progress.set(protocol::kProgressFileKey, file);
  progress.set(protocol::kCompletionPercentKey, platform::PlistValue::float32(fraction));
  // Only an operation whose service lived when it was made gets this far.
  context_->progressCenter.sendMessageName(downloads::kProgressMessageName, progress);
  if (events_.progressed) events_.progressed(client.receivedLength(), client.expectedLength());
  if (!signals_) return;
  const auto now = context_->clock.now();
  if (now - lastProgressSignal_ < downloads::kProgressSignalInterval) {
    // Replaces any fraction held earlier, so what waits is the newest one.
    heldProgress_ = fraction;
    return;
  }
  lastProgressSignal_ = now;
  heldProgress_.reset();
  signals_->progress(title(), file, fraction);
}

// Delivers the fraction the interval held back. Without it, listeners to the signal could be left
// at the value before the last piece of a finished download.
void VxDownloadOperation::sendHeldProgress() {
  if (!heldProgress_ || !signals_) return;
  signals_->progress(title(), platform::lastPathComponent(downloadLocation_), *heldProgress_);
  heldProgress_.reset();
}

void VxDownloadOperation::transferEnded() {
  // The block is moved out before it runs, so it runs once even if it leads back here. The member
  // is then set to null explicitly, because a moved-from std::function has an unspecified content.
  if (auto ended = std::move(transferEndedBlock_)) {
    transferEndedBlock_ = nullptr;
    ended();
  }
}

void VxDownloadOperation::downloadFinished(downloads::DownloadClient&, const std::string&) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // The client has put the whole body at downloadLocation in one step,
  // replacing any file of that name.
  sendHeldProgress();
  // Called before any conversion begins, so the end of the transfer is reported without waiting
  // for the conversion.
  transferEnded();
  platform::Log("downloadLocation: %@", downloadLocation_);

  if (platform::pathExtension(downloadLocation_) == "aac") {
    std::shared_ptr<downloads::DownloadService> service = service_.lock();
    if (!service) return;
    // The callback's reference keeps the operation alive through the conversion. The duration is
    // copied beside it, so the worker does not read the member.
    auto self = shared_from_this();
    if (events_.converting) events_.converting();
    service->converter().convert(downloadLocation_, 256,
                                 [self, duration = trackDuration_](const downloads::ConversionResult& result) {
                                   self->postProcessingCompleted(result, duration);
                                 });
    return;
  }
  if (VxCompletionBlock completed = CompletedBlock()) completed(downloadLocation_);
}

void VxDownloadOperation::postProcessingCompleted(const downloads::ConversionResult& result, int64_t duration) {
  // On the conversion's worker.  A conversion that failed hands back the
  // download itself: nothing to import then.
  std::shared_ptr<downloads::DownloadService> service;
  // The service is locked only when there is a block to complete and a usable file. In the other
  // cases the pointer stays null, which skips the import here and the completion later.
  if (!result.downloadFailed && CompletedBlock()) service = service_.lock();
  // A result can carry an error without downloadFailed. Such a file is not imported, but the
  // completion still receives its path.
  if (service && !result.error) {
    const platform::PlistValue value(duration);
    service->importFileWithQo(&result.path, &value);
  }
  // The service, held here, is let go on its loop.  The loop outlives the
  // conversions it asked for (context_ is set: only a live service
  // converts).
  asio::post(context_->loop, [self = shared_from_this(), result, service = std::move(service)]() mutable {
    // Noted before the reference is released. The release comes after conversionEnded, so the
    // service cannot disappear while the completion block runs.
    const bool lives = service != nullptr;
    self->conversionEnded(result, lives);
    service.reset();
  });
}

// On the loop again, with three ways to end: a failure, nothing at all when the block or the
// service was missing, or completion with the converted file's path.
void VxDownloadOperation::conversionEnded(const downloads::ConversionResult& result, bool serviceLives) {
  // The converted file is not where the download would say it is: that is
  // a failed download, never a finished one.
  if (result.downloadFailed) return failed(result.error, result.reason);
  VxCompletionBlock completed = CompletedBlock();
  if (!completed || !serviceLives) return;
  completed(result.path);
}

void VxDownloadOperation::failed(std::error_code error, const std::string& reason,
                                 std::optional<std::chrono::seconds> retryAfter) {
  // Comes first, so the end of the transfer is reported before its outcome. After a conversion
  // this does nothing, as downloadFinished has already used the block.
  transferEnded();
  // A cancelled transfer arrives as an error too, but counts as stopped: no failure event, log
  // line or failure signal.
  if (downloads::isCancelled(error) || error == std::errc::operation_canceled) {
    if (events_.stopped) events_.stopped();
    return;
  }
  // Whoever set this event takes over the failure entirely; the log line and the signal below are
  // for operations without one.
  if (events_.failed) {
    events_.failed(error, reason, retryAfter);
    return;
  }
  platform::LogError("download failed: %@: %@", name(), reason);
  if (signals_) signals_->failed(title(), platform::lastPathComponent(downloadLocation_), reason);
}

void VxDownloadOperation::downloadFailed(downloads::DownloadClient& client, std::error_code error) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // The response's Retry-After goes along with the error, so the receiver of the failure event can
  // choose when to try again.
  failed(error, client.describeFailure(error), downloads::retryAfter(client.response()));
}
void VxDownloadOperation::downloadAuthenticationFailed(downloads::DownloadClient&,
                                                       const platform::HttpResponseHead& challenge) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // No credentials are ever given: the request for them is the reason.
  const std::error_code error = platform::httpStatusError(challenge.status);
  // No retry time is passed, even if the response named one.
  failed(error, error.message());
}
