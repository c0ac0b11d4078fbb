// The download queue: "addDownload" commands and the bus's Add become
// downloads, each a DownloadItem steered by the user, whose tries are
// download operations on the download queue; at most maxTransfers() of them
// transfer at once, at most maxPerServer() from one server, and each
// finished download marks its record in the download list and plays the
// completion sound.
#include "downloads/disk_space.h"
#include "downloads/download_files.h"
#include "downloads/download_objects.h"
#include "downloads/download_operation.h"
#include "downloads/download_service.h"
#include "platform/core/background_queue.h"
#include "platform/core/clock.h"
#include "platform/core/log.h"
#include "platform/core/operation_queue.h"
#include "platform/core/path_util.h"
#include "platform/core/text.h"
#include "platform/core/timer.h"
#include "platform/files/file_manager.h"
#include "platform/files/sound.h"
#include "platform/net/curl_multi.h"
#include "platform/net/http_status.h"
#include "platform/net/url.h"
#include "platform/net/url_escape.h"
#include "protocol/bus_errors.h"
#include "protocol/command_payloads.h"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace downloads {

namespace {
constexpr const char* kCompleteSoundPath = "/Applications/Pivane.app/complete.aif";
constexpr const char* kDuplicateLine = "operation already exists, dont add it again!";
// Where the last number given to a download is kept, so that none is given
// twice under one device root (the list loses the records removed).
constexpr const char* kDownloadCounterPath = protocol::kDownloadCounterPath;
// The longest pause before a retry, whatever the server asked for.
constexpr std::chrono::seconds kLongestRetryPause{600};

// Milliseconds before the first retry. Zero or less leaves tryFailed() at its own 1000. Atomic
// because setRetryPauseForTesting() makes no sequence check.
std::atomic<int64_t> g_retryPauseMs{0};

// A key that yields no string gives "", so a caller cannot tell a missing value from an empty one.
// Where that matters, as for the title in admit() and the options in addDownload(), contains() is
// asked as well.
std::string stringOr(const platform::PlistDict* payload, const char* key) {
  const std::string* s = platform::stringForKey(payload, key);
  return s ? *s : std::string();
}

// "scheme://host:port", the port written out when the URL leaves it to the
// scheme.
std::string serverOf(const std::string& url) {
  const std::optional<platform::Url> parsed = platform::Url::parse(url);
  if (!parsed) return url;
  const std::string host = platform::asciiLowercased(parsed->host);
  const std::optional<uint16_t> port = parsed->port();
  const uint16_t number = port ? *port : parsed->scheme == "https" ? 443 : 80;
  return parsed->scheme + "://" + host + ":" + std::to_string(number);
}

// A failure a later try may well not meet: a 5xx, 408 or 429 answer, a
// reset, a drop, a time-out.
bool isTransient(std::error_code error) {
  // An HTTP status is judged here by its number: 503 and 429 are worth another try, 404 is not. An
  // error of another category is left to the transfer layer's own rule.
  if (error.category() == platform::httpStatusCategory()) {
    const int status = error.value();
    return (status >= 500 && status <= 599) || status == 408 || status == 429;
  }
  return platform::isTransientTransferError(error);
}

// The last path component of a URL's path, decoded where it is a plain
// escape; "" when its path has none.
std::string lastComponentOfUrl(const std::string& url) {
  // Gives addDownload() a file name when the caller named none: a path ending in
  // "/music/My%20Song.mp3" gives "My Song.mp3", one ending in "/" gives "". "a%2Fb.mp3" stays
  // undecoded, since "a/b.mp3" would point into another directory.
  const std::optional<platform::Url> parsed = platform::Url::parse(url);
  if (!parsed) return {};
  if (parsed->path.empty() || parsed->path.back() == '/') return {};
  const std::string last = platform::lastPathComponent(parsed->path);
  if (last.empty() || last == "/") return {};
  // A decoded "/" would make the name a path: the component stays as it is.
  const std::optional<std::string> decoded = platform::percentDecodeKeepingStrayPercents(last);
  if (!decoded || decoded->find('/') != std::string::npos) return last;
  return *decoded;
}

// Reads the digits up to the first newline, the form flushRecordWrites() writes: "12" and a
// newline give 12. An empty file, one of more than 20 bytes, or another character before the
// newline gives none, which restoreFromList() takes as 0 before it looks at the numbers in the
// list.
std::optional<uint64_t> readCounter() {
  const std::optional<std::vector<uint8_t>> bytes = platform::readFile(kDownloadCounterPath);
  if (!bytes || bytes->empty() || bytes->size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (uint8_t c : *bytes) {
    if (c == '\n') break;
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

void setRetryPauseForTesting(std::chrono::milliseconds pause) { g_retryPauseMs = pause.count(); }

// The service has to be owned by a shared_ptr: its timers, posted turns and transfer handlers hold
// weak_from_this(), which locks to nothing without such an owner.
std::shared_ptr<DownloadService> DownloadService::create(const DownloadContext& context, TrackImporter& importer) {
  return std::shared_ptr<DownloadService>(new DownloadService(context, importer));
}

DownloadService::DownloadService(const DownloadContext& context, TrackImporter& importer)
    : context_(context), importer_(importer) {
  // Bound to the loop's thread at the first call.
  sequence_.detach();
}

DownloadService::~DownloadService() {
  // The objects go first: they ask the items.
  objects_.reset();
  // A retry pause may still be running for an item with no operation. Its handler holds the
  // service weakly, so one that fires late finds nothing to do.
  for (auto& [number, item] : items_)
    if (item->retryTimer) item->retryTimer->invalidate();
}

void DownloadService::startService(platform::MessageCenter* center) {
  FERROX_CHECK_SEQUENCE(sequence_);
  signals_->setCenter(center);
  // Files of transfers a killed host left behind: those older than now that
  // nobody holds.  Partials stay for a week.
  const auto startedAt = context_.clock.wallNow();
  // The sweep runs on the pool while restoreFromList() may already be starting transfers below.
  // The time was taken before both, so files those new transfers create are younger than it and
  // are not swept.
  context_.pool.async([startedAt] {
    const std::vector<std::string> removed = removeStaleDownloadFiles(kDownloadDirectory, startedAt);
    if (!removed.empty())
      platform::Log("stale files removed from the download directory: %lu", static_cast<unsigned long>(removed.size()));
    // What a killed host was writing under a temporary name (a converted
    // file, its copy, the list) never took its final name: it goes.
    for (const std::string& directory : {std::string(kDownloadDirectory), std::string(kMediaDownloadsDirectory),
                                         platform::deletingLastPathComponent(kDownloadListPath)}) {
      const std::vector<std::string> temporaries = platform::removeStaleTemporaries(directory, startedAt);
      if (!temporaries.empty())
        platform::Log("unfinished temporary files removed from %@: %lu", directory,
                      static_cast<unsigned long>(temporaries.size()));
    }
  });
  // A second start-up (a second init of the host) keeps what the first
  // brought up.
  if (center && !objects_) objects_ = std::make_unique<DownloadObjects>(*this, context_.loop, context_.bus);
  // Runs with or without a message center, and once per service: a second pass over the list would
  // insert the same downloads again under new numbers.
  if (!restored_) restoreFromList();
}

void DownloadService::setMaxTransfers(size_t count) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // Zero counts as one, since pump() would otherwise start nothing again. Lowering the limit stops
  // no transfer: with four running and a new limit of two, pump() starts nothing until running_
  // has fallen to one.
  maxTransfers_ = count > 0 ? count : 1;
  pump();
}

void DownloadService::setMaxPerServer(size_t count) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // Read by pump() against the count for a server, with the same floor of one. Raising it can let
  // waiting downloads start at once, hence the pump() that follows.
  maxPerServer_ = count > 0 ? count : 1;
  pump();
}

void DownloadService::signalRefused(const platform::PlistDict* payload, const std::string& reason) const {
  // Title and file go out as "" when the payload lacks them, so a refusal is signalled even for a
  // payload too broken to name its download.
  signals_->failed(stringOr(payload, protocol::kTitleKey), stringOr(payload, protocol::kOutputFilenameKey), reason);
}

// ---- Admission --------------------------------------------------------------

void DownloadService::addDownloadToQueue(const platform::PlistDict* payload) {
  FERROX_CHECK_SEQUENCE(sequence_);
  platform::Log("add download: %@", payload);
  if (std::optional<std::string> problem = downloadPayloadProblem(payload)) {
    platform::LogWarning("add download refused: %@", *problem);
    signalRefused(payload, "add download refused: " + *problem);
    return;
  }
  // This command is lenient about the count where addDownload() refuses: a missing or unreadable
  // value becomes 0, -3 becomes 0 and 5000 becomes 1000.
  const std::optional<int64_t> retries = platform::integerValue(platform::valueForKey(payload, kRecordRetriesKey));
  const AddOutcome outcome =
      admit(*payload, static_cast<uint32_t>(std::clamp<int64_t>(retries.value_or(0), 0, 1000)), false);
  // On this refusal admit() puts the file name of the download that holds the title into the
  // message. Equal names mean that download's own Finished or Failed will serve this request too,
  // so no signal is sent here.
  if (outcome.number == 0 && outcome.errorName == protocol::kErrorAlreadyExists) {
    // The waiting one's outcome is this one's when it writes the same file;
    // one that waits for another file never comes.
    if (outcome.message != stringOr(payload, protocol::kOutputFilenameKey)) signalRefused(payload, kDuplicateLine);
  }
}

// Works in three steps: the options are checked here on the loop, the free space is read on the
// pool, and the download is admitted back on the loop. A refusal in the first step calls done
// before this method returns; otherwise done is called from a later turn of the loop.
void DownloadService::addDownload(const platform::PlistDict& options, std::function<void(AddOutcome)> done) {
  FERROX_CHECK_SEQUENCE(sequence_);
  platform::Log("add download: %@", &options);
  auto refuse = [&](const char* name, std::string message) {
    platform::LogWarning("add download refused: %@", message);
    return AddOutcome{0, name, std::move(message)};
  };
  const platform::PlistValue* url = platform::valueForKey(&options, protocol::kUrlKey);
  if (!url || !url->asString())
    return done(refuse(protocol::kErrorInvalidArgument, url ? "\"url\" is not a string" : "no \"url\""));
  // Unknown keys are refused rather than ignored, so a misspelt option does not pass silently. The
  // string check on name and title must come before stringOr() is used on them, which would turn a
  // wrong type into "".
  for (const auto& [key, value] : options) {
    if (key != protocol::kUrlKey && key != protocol::kOutputFilenameKey && key != protocol::kTitleKey &&
        key != protocol::kDurationKey && key != kRecordRetriesKey)
      return done(refuse(protocol::kErrorInvalidArgument, "unknown option \"" + key + "\""));
    if ((key == protocol::kOutputFilenameKey || key == protocol::kTitleKey) && !value.asString())
      return done(refuse(protocol::kErrorInvalidArgument, "\"" + key + "\" is not a string"));
  }
  platform::PlistDict payload;
  std::string output = stringOr(&options, protocol::kOutputFilenameKey);
  // With a URL ending in "/music/My%20Song.mp3" and no other options, the file becomes "My
  // Song.mp3" and the title "My Song". A file name given as "" is not replaced by the URL's; it is
  // refused just below.
  if (!options.contains(protocol::kOutputFilenameKey)) output = lastComponentOfUrl(*url->asString());
  if (output.empty())
    return done(refuse(protocol::kErrorInvalidArgument,
                       "\"url\" " + *url->asString() + " names no file; give \"outputFilename\""));
  std::string title = options.contains(protocol::kTitleKey) ? stringOr(&options, protocol::kTitleKey)
                                                            : platform::deletingPathExtension(output);
  // Reached by a title given as "" and by a file name with nothing left once its extension is cut.
  // The title must not be empty because the list and the duplicate check in admit() identify a
  // download by it.
  if (title.empty()) title = output;
  payload.set(protocol::kTitleKey, title);
  payload.set(protocol::kUrlKey, *url->asString());
  payload.set(protocol::kOutputFilenameKey, output);
  if (const platform::PlistValue* duration = platform::valueForKey(&options, protocol::kDurationKey))
    payload.set(protocol::kDurationKey, *duration);
  else
    payload.set(protocol::kDurationKey, static_cast<int64_t>(0));
  int64_t retries = 0;
  // The count travels beside the payload, not in it: admit() puts it on the item and, when it is
  // not zero, into the new record.
  if (const platform::PlistValue* r = platform::valueForKey(&options, kRecordRetriesKey)) {
    const std::optional<int64_t> n = platform::integerValue(r);
    if (!n || *n < 0 || *n > 1000)
      return done(refuse(protocol::kErrorInvalidArgument, "\"retries\" is not a count from 0 to 1000"));
    retries = *n;
  }
  if (std::optional<std::string> problem = downloadPayloadProblem(&payload))
    return done(refuse(protocol::kErrorInvalidArgument, *problem));
  // The free space is asked off the main loop.  The body's size is not
  // known yet: refused now is a download that finds no byte free beyond
  // the reserve and what running downloads and conversions were promised
  // (space something else took meanwhile); the body itself is checked once
  // its size is known, before it is written.
  // The loop outlives the service and what it asked of the pool.
  context_.pool.async([weak = weak_from_this(), &loop = context_.loop, payload = std::move(payload), retries, title,
                       done = std::move(done)]() mutable {
    // Space that cannot be read gives none, and the check on the loop is then skipped: the
    // download is admitted and the check before its body is written decides.
    const std::optional<uint64_t> available = availableBytes(kDownloadDirectory);
    asio::post(loop, [weak, payload = std::move(payload), retries, title, available,
                      done = std::move(done)]() mutable {
      // The service may have gone while the pool was busy. The caller still gets an answer,
      // because done travels with the task and not with the service.
      auto self = weak.lock();
      if (!self) return done(AddOutcome{0, protocol::kErrorInvalidState, "the download service has stopped"});
      if (available) {
        if (std::optional<std::string> shortfall = spaceShortfall(1, *available, self->ledger_->total())) {
          const std::string message = "not enough free space: " + *shortfall;
          platform::LogWarning("add download refused: %@", message);
          return done(AddOutcome{0, protocol::kErrorNoSpace, message});
        }
      }
      // Titles are compared here and not before the trip to the pool, because another download of
      // the same title may have been admitted in between. The message is then replaced, since
      // admit() returns a bare file name in it for addDownloadToQueue().
      AddOutcome outcome = self->admit(std::move(payload), static_cast<uint32_t>(retries), true);
      if (outcome.errorName == protocol::kErrorAlreadyExists)
        outcome.message = "a download titled \"" + title + "\" waits or runs already";
      done(std::move(outcome));
    });
  });
}

// The common end of both ways in; the payload must already have passed downloadPayloadProblem().
// It numbers the download, asks for its record, queues it and pumps, so the download may already
// be running when the number is returned. A refused one has number 0 and leaves no item and no
// record.
AddOutcome DownloadService::admit(platform::PlistDict payload, uint32_t retries, bool writeRecord) {
  const std::string title = stringOr(&payload, protocol::kTitleKey);
  // A title names one download in the list while it waits or runs.  A
  // payload without a title is never refused.
  if (payload.contains(protocol::kTitleKey)) {
    for (const auto& [number, it] : items_) {
      // Running includes a download that waits out a retry pause or is being converted. A paused,
      // failed, cancelled or finished download does not hold its title, so the same title can be
      // added again beside it.
      if (it->title != title || (it->phase != DownloadPhase::queued && it->phase != DownloadPhase::running)) continue;
      platform::LogWarning(kDuplicateLine);
      return AddOutcome{0, protocol::kErrorAlreadyExists, it->file};
    }
  }
  auto item = std::make_unique<DownloadItem>();
  item->number = nextNumber();
  item->title = title;
  item->url = stringOr(&payload, protocol::kUrlKey);
  item->file = stringOr(&payload, protocol::kOutputFilenameKey);
  item->retries = retries;
  item->server = serverOf(item->url);
  // The number goes into the payload because the payload is what the operation's completion block
  // hands back: downloadCompleted() finds the item through it.
  payload.set(kRecordNumberKey, static_cast<int64_t>(item->number));
  item->payload = std::move(payload);

  // The record: written here for the bus's Add; the app wrote its own for
  // "addDownload", which gets the number.
  PendingRecord pending;
  pending.number = item->number;
  pending.title = item->title;
  pending.phase = DownloadPhase::queued;
  if (writeRecord) {
    platform::PlistDict record = item->payload;
    record.set(kRecordInProgressKey, true);
    record.set(kRecordStateKey, phaseName(DownloadPhase::queued));
    if (retries) record.set(kRecordRetriesKey, static_cast<int64_t>(retries));
    pending.append = std::move(record);
  }
  // Asked for before the item is queued and started, so that the record, or at least its number,
  // comes ahead of later state changes of this download. pendingRecords_ is worked through in the
  // order it was filled.
  queueRecordWrite(std::move(pending));

  DownloadItem& added = insertItem(std::move(item));
  enqueue(added);
  pump();
  return AddOutcome{added.number, {}, {}};
}

uint64_t DownloadService::nextNumber() {
  // Kept with the next write of the records (every new number comes with
  // a record change).
  return ++lastNumber_;
}

// Items live on the heap behind unique_ptr, so the returned reference stays valid while others are
// added. It ends when act() removes the download.
DownloadItem& DownloadService::insertItem(std::unique_ptr<DownloadItem> item) {
  DownloadItem& ref = *item;
  items_[ref.number] = std::move(item);
  if (observer_) observer_->downloadAdded(ref);
  return ref;
}

// Handlers of tries, timers and posted turns carry the number and look the item up here, since a
// remove may have destroyed it meanwhile. Null then means there is nothing left to update.
DownloadItem* DownloadService::item(uint64_t number) {
  auto it = items_.find(number);
  return it == items_.end() ? nullptr : it->second.get();
}

const DownloadItem* DownloadService::download(uint64_t number) const {
  FERROX_CHECK_SEQUENCE(sequence_);
  auto it = items_.find(number);
  return it == items_.end() ? nullptr : it->second.get();
}

std::vector<uint64_t> DownloadService::downloadNumbers() const {
  FERROX_CHECK_SEQUENCE(sequence_);
  std::vector<uint64_t> numbers;
  numbers.reserve(items_.size());
  for (const auto& [number, item] : items_) numbers.push_back(number);
  return numbers;
}

// ---- State -----------------------------------------------------------------

void DownloadService::changed(DownloadItem& item, unsigned changes) {
  if (observer_ && changes) observer_->downloadChanged(item, changes);
}

// Phase changes go through here once an item is in the map, so that the observer and the record
// follow. Values that belong to one phase are cleared on leaving it: the rate outside running, the
// queue position outside queued. Setting the same phase and error again tells nobody and writes
// nothing.
void DownloadService::setPhase(DownloadItem& item, DownloadPhase phase, std::string error) {
  unsigned changes = 0;
  const DownloadPhase before = item.phase;
  if (item.phase != phase) {
    item.phase = phase;
    changes |= kChangedState;
  }
  if (item.error != error) {
    item.error = std::move(error);
    changes |= kChangedError;
  }
  if (phase != DownloadPhase::running && item.rate != 0) {
    item.rate = 0;
    changes |= kChangedRate;
  }
  if (phase != DownloadPhase::queued && item.queuePosition != 0) {
    item.queuePosition = 0;
    changes |= kChangedQueuePosition;
  }
  changed(item, changes);
  // queued and running are one thing to the record: the download goes on
  // at the next start.
  const bool goingOn = [](DownloadPhase p) {
    return p == DownloadPhase::queued || p == DownloadPhase::running;
  }(before);
  const bool goesOn = phase == DownloadPhase::queued || phase == DownloadPhase::running;
  // Queued to running and back writes nothing, so retries and starts cost no list write; paused to
  // queued does write. Finished is left out because downloadCompleted() has by then written the
  // record itself.
  if ((changes & (kChangedState | kChangedError)) && !(goingOn && goesOn) && phase != DownloadPhase::finished) {
    PendingRecord pending;
    pending.number = item.number;
    pending.title = item.title;
    pending.phase = phase;
    pending.error = item.error;
    queueRecordWrite(std::move(pending));
  }
}

std::optional<ActionRefusal> DownloadService::act(uint64_t number, DownloadAction action) {
  FERROX_CHECK_SEQUENCE(sequence_);
  DownloadItem* it = item(number);
  if (!it) return ActionRefusal{protocol::kErrorInvalidArgument, "no download " + std::to_string(number)};
  // phaseAfter() is the table of what fits: no next phase means the action is refused and the item
  // is left untouched. For remove the returned phase serves as permission and is not set.
  const std::optional<DownloadPhase> next = phaseAfter(it->phase, action);
  if (!next)
    return ActionRefusal{protocol::kErrorInvalidState,
                         std::string(actionName(action)) + " does not fit a download that is " + phaseName(it->phase)};
  DownloadItem& item = *it;
  if (item.converting && (action == DownloadAction::pause || action == DownloadAction::cancel))
    return ActionRefusal{protocol::kErrorInvalidState,
                         std::string(actionName(action)) + " does not fit a download that is being converted"};
  platform::Log("download %@: %@ (%@)", item.title, std::string(actionName(action)),
                std::string(phaseName(item.phase)));
  // During a retry pause the phase is running but no operation exists. Without dropping the timer,
  // a download paused and resumed within the pause could be queued a second time by the old timer
  // once it runs again.
  if (item.retryTimer) {
    item.retryTimer->invalidate();
    item.retryTimer.reset();
  }
  switch (action) {
    case DownloadAction::pause:
    case DownloadAction::cancel: {
      // Taken before setPhase() changes the phase. A waiting download has to leave both waiting
      // sets, or pump() would start it although it is paused or cancelled.
      const bool wasWaiting = item.phase == DownloadPhase::queued;
      if (wasWaiting) dequeue(item);
      // The phase is set before stop(), because tryStopped() and tryFailed() read it when the try
      // ends to tell a pause, a cancel and a resume apart.
      setPhase(item, *next);
      if (item.op && !item.converting) {
        // The end of the try comes as tryStopped; a cancel's partial goes
        // then.
        item.op->stop(action == DownloadAction::cancel ? CancelMode::discard : CancelMode::keepPartial);
      } else if (action == DownloadAction::cancel) {
        // With no try under way no end will be reported, so a partial from an earlier try is
        // dropped now. This is the case of a download cancelled while waiting, paused or between
        // retries.
        discardPartial(item);
      }
      if (wasWaiting) positionsChanged();
      break;
    }
    case DownloadAction::resume:
    case DownloadAction::retry:
      // A resume or retry by the user gives the full number of automatic retries again: one that
      // failed after 3 of 3 may fail three more times before it is given up.
      item.retried = 0;
      setPhase(item, *next);
      // A try that is still stopping comes back to the queue once it has.
      if (!item.op) {
        enqueue(item);
        pump();
      }
      break;
    case DownloadAction::remove: {
      removeRecord(item);
      // Handlers of a try still alive are emptied, so nothing more is reported for a download that
      // is gone from the list.
      if (item.op) item.op->setEvents({});
      // Has to happen before the item is erased: when the transfer ends later, transferEnded()
      // finds no item by its number, and the slot would stay counted in running_ for good.
      releaseTransfer(item);
      ledger_->release(item.number);
      const uint64_t n = item.number;
      items_.erase(n);
      if (observer_) observer_->downloadRemoved(n);
      break;
    }
  }
  return std::nullopt;
}

void DownloadService::clearDownloads() {
  FERROX_CHECK_SEQUENCE(sequence_);
  std::vector<uint64_t> done;
  for (const auto& [number, item] : items_)
    if (phaseAfter(item->phase, DownloadAction::remove)) done.push_back(number);
  // The numbers are gathered first because act() erases from items_, which must not happen while
  // the loop above walks it.
  for (uint64_t number : done) act(number, DownloadAction::remove);
}

// ---- The fair queue ----------------------------------------------------------

void DownloadService::enqueue(DownloadItem& item) {
  // The order is given once and kept through pauses and retries, so a download returns to its old
  // place: if A, B and C have 1, 2 and 3, A resumed later stands before B and C. Both waiting sets
  // hold the same pairs and must change together.
  if (item.order == 0) item.order = ++lastOrder_;
  waitingOrder_.emplace(item.order, item.number);
  waitingByServer_[item.server].emplace(item.order, item.number);
  positionsChanged();
}

void DownloadService::dequeue(DownloadItem& item) {
  // Takes the pair out of both sets and drops a server with nothing waiting, so pump() walks over
  // servers that matter. The caller renumbers through positionsChanged().
  waitingOrder_.erase({item.order, item.number});
  auto it = waitingByServer_.find(item.server);
  if (it == waitingByServer_.end()) return;
  it->second.erase({item.order, item.number});
  if (it->second.empty()) waitingByServer_.erase(it);
}

void DownloadService::pump() {
  // Until the download queue exists, downloads gather in the waiting sets and nothing starts; a
  // later pump() takes them up.
  if (!downloadQueue_) return;
  while (running_ < maxTransfers_) {
    // The oldest waiting download of the servers with room.
    const std::pair<uint64_t, uint64_t>* best = nullptr;
    for (const auto& [server, waiting] : waitingByServer_) {
      if (waiting.empty()) continue;
      auto running = runningByServer_.find(server);
      // A full server is passed over, not waited for. With one transfer allowed per server, one
      // running from X, orders 2 and 3 waiting for X and order 5 for Y, the download with order 5
      // starts next.
      if (running != runningByServer_.end() && running->second >= maxPerServer_) continue;
      if (!best || *waiting.begin() < *best) best = &*waiting.begin();
    }
    if (!best) return;
    DownloadItem* next = item(best->second);
    if (!next) {
      waitingOrder_.erase(*best);
      continue;
    }
    // Best points into a set that dequeue() erases from, so it is not read after this. The item
    // has to leave the sets before it starts, or the next round of the loop would pick it again.
    dequeue(*next);
    positionsChanged();
    startTry(*next);
  }
}

// One try of a download: takes a slot, makes a new operation and ties its events to this item by
// number. A retry or resume comes through here again with another operation, and the item carries
// over what outlasts a try.
void DownloadService::startTry(DownloadItem& item) {
  ++running_;
  ++runningByServer_[item.server];
  item.transferring = true;
  item.converting = false;
  item.rateSince = context_.clock.now();
  // The rate is measured from what the item already shows as received: with 5 MB there from an
  // earlier try, those do not count as speed in the first second.
  item.rateFrom = item.received;
  setPhase(item, DownloadPhase::running);

  const std::weak_ptr<DownloadService> service = weak_from_this();
  const platform::PlistDict info = item.payload;
  auto op = VxDownloadOperation::initWithInfo(
      info,
      [service, info](const std::string& path) {
        if (auto self = service.lock()) self->downloadCompleted(info, path);
      },
      service);
  const uint64_t number = item.number;
  op->setTransferEndedBlock([service, number] {
    if (auto self = service.lock()) self->transferEnded(number);
  });
  VxDownloadOperation::Events events;
  events.progressed = [service, number](uint64_t received, std::optional<uint64_t> total) {
    if (auto self = service.lock()) self->tryProgressed(number, received, total);
  };
  events.failed = [service, number](std::error_code error, const std::string& reason,
                                    std::optional<std::chrono::seconds> retryAfter) {
    if (auto self = service.lock()) self->tryFailed(number, error, reason, retryAfter);
  };
  events.stopped = [service, number] {
    if (auto self = service.lock()) self->tryStopped(number);
  };
  events.converting = [service, number] {
    auto self = service.lock();
    DownloadItem* it = self ? self->item(number) : nullptr;
    if (!it) return;
    // From here on act() refuses pause and cancel, since stopping a transfer no longer ends the
    // work. The phase stays running until the record is marked finished.
    it->converting = true;
    // The conversion's output, about the size of its input.
    self->ledger_->set(number, it->total ? it->total : it->received);
  };
  // Asked on the transfer's lane: the ledger alone, no service.
  events.promisedElsewhere = [ledger = ledger_, number](uint64_t needed) { return ledger->claim(number, needed); };
  op->setEvents(std::move(events));
  item.op = op;
  downloadQueue()->addOperation(std::move(op));
}

void DownloadService::releaseTransfer(DownloadItem& item) {
  // The flag makes this count once per try, though both the end of the transfer and a remove call
  // it. A second call would give away a slot that another download holds.
  if (!item.transferring) return;
  item.transferring = false;
  if (running_ > 0) --running_;
  auto server = runningByServer_.find(item.server);
  if (server != runningByServer_.end() && --server->second == 0) runningByServer_.erase(server);
}

void DownloadService::transferEnded(uint64_t number) {
  // The slot is freed when the transfer ends, not when the download is done, so one that is being
  // converted does not keep the next from starting.
  if (DownloadItem* it = item(number)) releaseTransfer(*it);
  // The next start waits for this turn to end: the try's own handlers are
  // still on the stack.
  asio::post(context_.loop, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->pump();
  });
}

void DownloadService::tryProgressed(uint64_t number, uint64_t received, std::optional<uint64_t> total) {
  DownloadItem* it = item(number);
  if (!it) return;
  unsigned changes = 0;
  if (it->received != received) {
    it->received = received;
    changes |= kChangedReceived;
  }
  // An unknown size is kept as 0. signalFinished in downloadCompleted() relies on that and takes
  // the bytes received as the size at the end.
  const uint64_t whole = total.value_or(0);
  if (it->total != whole) {
    it->total = whole;
    changes |= kChangedTotal;
  }
  const auto now = context_.clock.now();
  const auto elapsed = now - it->rateSince;
  // The rate is the average over a window of at least one second: 1,000,000 bytes at its start and
  // 3,000,000 after two seconds give 1,000,000 a second. When the count fell below the start of
  // the window, because the body began anew, the rate is 0 and not a wrapped unsigned difference.
  if (elapsed >= std::chrono::seconds(1)) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const uint64_t rate = received > it->rateFrom ? static_cast<uint64_t>((received - it->rateFrom) / seconds) : 0;
    it->rateSince = now;
    it->rateFrom = received;
    // Progress may still arrive after a pause or cancel has set the phase; the rate that
    // setPhase() cleared must then stay 0.
    if (rate != it->rate && it->phase == DownloadPhase::running) {
      it->rate = rate;
      changes |= kChangedRate;
    }
  }
  // The claim shrinks as bytes reach the disk: 10 MB in total with 4 MB received leaves 6 MB
  // promised. Once the transfer has ended the claim belongs to the conversion and is left alone.
  if (it->transferring) ledger_->set(number, whole > received ? whole - received : 0);
  changed(*it, changes);
}

void DownloadService::tryFailed(uint64_t number, std::error_code error, const std::string& reason,
                                std::optional<std::chrono::seconds> retryAfter) {
  DownloadItem* it = item(number);
  if (!it) return;
  DownloadItem& item = *it;
  // Cleared first, because act() reads a set op as a try still ending and would then leave a
  // resumed download for that end to queue.
  item.op.reset();
  item.converting = false;
  ledger_->release(number);
  if (item.phase != DownloadPhase::running) {
    // Paused or cancelled meanwhile: that stands.
    if (item.phase == DownloadPhase::cancelled) discardPartial(item);
    // Resumed after it was stopped but before its end arrived: act() did not queue it because the
    // old try still existed, so it is queued here.
    if (item.phase == DownloadPhase::queued) {
      enqueue(item);
      pump();
    }
    return;
  }
  if (isTransient(error) && item.retried < item.retries) {
    ++item.retried;
    const int64_t base = g_retryPauseMs.load() > 0 ? g_retryPauseMs.load() : 1000;
    // Doubles with each retry: 1 s, 2 s, 4 s and so on. The shift stops at 10, which keeps the
    // product from overflowing however many retries are allowed. From the eleventh retry the 1024
    // s are cut to 600 s by the cap below.
    auto pause = std::chrono::milliseconds(base << std::min<uint32_t>(item.retried - 1, 10));
    // The server's wish can lengthen the pause but not shorten it: 30 s asked for at the first
    // retry gives 30 s instead of 1 s, while 3600 s is still cut to 600 s.
    if (retryAfter) pause = std::max<std::chrono::milliseconds>(pause, *retryAfter);
    pause = std::min<std::chrono::milliseconds>(pause, kLongestRetryPause);
    platform::LogWarning("download retry (%u/%u) in %ld ms: %@: %@", item.retried, item.retries,
                         static_cast<long>(pause.count()), item.title, reason);
    // The phase stays running through the pause, so setPhase() does not clear the rate; it is done
    // by hand, or the old speed would show while nothing is transferred.
    if (item.rate != 0) {
      item.rate = 0;
      changed(item, kChangedRate);
    }
    item.retryTimer = platform::Timer::scheduled(context_.loop, pause, false, [weak = weak_from_this(), number] {
      if (auto self = weak.lock()) self->retryPauseOver(number);
    });
    return;
  }
  platform::LogError("download failed: %@: %@", item.title, reason);
  signals_->failed(item.title, item.file, reason);
  setPhase(item, DownloadPhase::failed, reason);
}

void DownloadService::retryPauseOver(uint64_t number) {
  DownloadItem* it = item(number);
  // The phase is checked again because a pause, cancel or remove may have come first; queuing then
  // would restart a download the user has stopped.
  if (!it || it->phase != DownloadPhase::running) return;
  it->retryTimer.reset();
  // It goes back to its place in the queue: ahead of those added after it.
  setPhase(*it, DownloadPhase::queued);
  enqueue(*it);
  pump();
}

// The end of a try that stop() asked for. What follows depends on the phase act() has set since,
// not on the way the transfer was stopped, so a cancel or resume that came after the first pause
// is honoured.
void DownloadService::tryStopped(uint64_t number) {
  DownloadItem* it = item(number);
  if (!it) return;
  DownloadItem& item = *it;
  item.op.reset();
  ledger_->release(number);
  switch (item.phase) {
    case DownloadPhase::cancelled:
      discardPartial(item);
      break;
    case DownloadPhase::queued:
      // Resumed while it stopped.
      enqueue(item);
      pump();
      break;
    default:
      // paused: its partial stays.  running: the host is stopping, and the
      // record says the download goes on at the next start.
      break;
  }
}

void DownloadService::discardPartial(const DownloadItem& item) {
  const std::string target = platform::appendingPathComponent(kDownloadDirectory, item.file);
  // Target and URL are copied because the item may be removed before the pool gets to it. The
  // partial is claimed for this pair of file and URL, and with none there nothing is deleted.
  context_.pool.async([target, url = item.url] {
    if (std::optional<ResumePoint> partial = claimPartial(target, url)) discardBody(partial->body);
  });
  // The counts go back to 0 with the partial, so a later retry does not show bytes that are no
  // longer kept. The observer is told when there was something to clear.
  if (item.received != 0 || item.total != 0) {
    auto* mutableItem = const_cast<DownloadItem*>(&item);
    mutableItem->received = 0;
    mutableItem->total = 0;
    changed(*mutableItem, kChangedReceived | kChangedTotal);
  }
}

void DownloadService::positionsChanged() {
  // Many changes in one turn cost one renumbering: a pump() that starts five downloads calls this
  // five times and posts once.
  if (positionsPending_) return;
  positionsPending_ = true;
  asio::post(context_.loop, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->updatePositions();
  });
}

void DownloadService::updatePositions() {
  // Cleared before the walk, so a change asked for by an observer during it posts another pass.
  // Positions count from 1 in queue order; 0 is left for downloads that are not waiting.
  positionsPending_ = false;
  uint32_t position = 0;
  for (const auto& [order, number] : waitingOrder_) {
    DownloadItem* it = item(number);
    if (!it) continue;
    ++position;
    if (it->queuePosition != position) {
      it->queuePosition = position;
      changed(*it, kChangedQueuePosition);
    }
  }
}

// ---- The records -------------------------------------------------------------

void DownloadService::queueRecordWrite(PendingRecord pending) {
  // One write is under way at a time, and changes asked for meanwhile gather here. This keeps them
  // in order and saves writes: three changes during a write go out together in the next.
  pendingRecords_.push_back(std::move(pending));
  if (!recordWriteRunning_) flushRecordWrites();
}

void DownloadService::flushRecordWrites() {
  if (pendingRecords_.empty()) {
    recordWriteRunning_ = false;
    return;
  }
  recordWriteRunning_ = true;
  std::vector<PendingRecord> batch;
  batch.swap(pendingRecords_);
  std::optional<uint64_t> counter;
  // The counter is written along with the batch when numbers were given since the last time, and
  // ahead of the edits that bring those numbers into the list.
  if (lastNumber_ != counterWritten_) counter = counterWritten_ = lastNumber_;
  // One write of the list for all the changes asked for meanwhile.
  listStore_.change(
      "the state of " + std::to_string(batch.size()) + " downloads",
      [batch, counter](platform::PlistArray& list) {
        if (counter) {
          const std::string text = std::to_string(*counter) + "\n";
          if (std::error_code ec = platform::writeFileAtomically(kDownloadCounterPath, text.data(), text.size()))
            platform::LogError("download counter not written: %@", ec.message());
        }
        bool touched = false;
        for (const PendingRecord& p : batch) {
          // A finished download's update carries a whole record and is applied by
          // applyDownloadsProgress(), which does its own matching; number, title and phase of the
          // pending entry are not used for it.
          if (p.update) {
            applyDownloadsProgress(*p.update, list);
            touched = true;
            continue;
          }
          platform::PlistDict key;
          key.set(kRecordNumberKey, static_cast<int64_t>(p.number));
          std::optional<size_t> position = recordPositionForNumber(list, key);
          if (!position && !p.append) {
            // A record the app wrote (for "addDownload") has no number yet:
            // the last of the title that has none.
            for (size_t i = list.size(); i-- > 0;) {
              // Searched from the end, so of several records with one title the newest without a
              // number is taken; one that has a number belongs to another download. In the list
              // "A" with number 3, "A" without one, a new download titled "A" takes the second.
              const platform::PlistDict* d = list[i].asDict();
              if (!d || d->contains(kRecordNumberKey)) continue;
              const std::string* title = platform::stringForKey(d, protocol::kTitleKey);
              if (title && *title == p.title) {
                position = i;
                break;
              }
            }
          }
          if (p.remove) {
            if (position) {
              list.erase(list.begin() + static_cast<long>(*position));
              touched = true;
            }
            continue;
          }
          if (!position) {
            // No record and none to add: the change is dropped, so a record that was removed from
            // the list does not come back through a late change of state.
            if (!p.append) continue;
            list.push_back(platform::PlistValue(*p.append));
            touched = true;
            continue;
          }
          platform::PlistDict record = *list[*position].asDict();
          record.set(kRecordNumberKey, static_cast<int64_t>(p.number));
          record.set(kRecordStateKey, phaseName(p.phase));
          // An error is kept beside the failed state alone; a retry that leaves it also erases the
          // text, so a restored download does not carry an old reason.
          if (p.phase == DownloadPhase::failed)
            record.set(kRecordErrorKey, p.error);
          else
            record.erase(kRecordErrorKey);
          list[*position] = platform::PlistValue(std::move(record));
          touched = true;
        }
        return touched;
      },
      [weak = weak_from_this(), batch] {
        // The callbacks run while recordWriteRunning_ is still set, so a change they ask for joins
        // pendingRecords_ and is taken by the flush that follows. They run even when the service
        // has gone, which lets Finished go out.
        for (const PendingRecord& p : batch)
          if (p.done) p.done();
        if (auto self = weak.lock()) self->flushRecordWrites();
      });
}

void DownloadService::writeRecordState(const DownloadItem& item) {
  PendingRecord pending;
  pending.number = item.number;
  pending.title = item.title;
  pending.phase = item.phase;
  pending.error = item.error;
  queueRecordWrite(std::move(pending));
}

void DownloadService::removeRecord(const DownloadItem& item) {
  PendingRecord pending;
  pending.number = item.number;
  // The title goes along for a record that has no number yet: the write then finds it by title, as
  // it does for a change of state.
  pending.title = item.title;
  pending.remove = true;
  queueRecordWrite(std::move(pending));
}

// ---- Start-up -------------------------------------------------------------------

void DownloadService::restoreFromList() {
  // At start-up, before any command is served: the list as it is (a reader
  // needs no lock, the list is replaced whole).
  std::error_code ec;
  const std::optional<platform::PlistArray> list = readDownloadList(&ec);
  // The larger of the counter and the highest number in the list wins: a counter of 12 and a
  // highest record of 9 make the next number 13. The counter alone knows of records that were
  // removed, and the list helps when the counter cannot be read.
  lastNumber_ = std::max(lastNumber_, readCounter().value_or(0));
  counterWritten_ = lastNumber_;
  if (!list) {
    if (ec) platform::LogError("download list not read at start-up: %@", ec.message());
    restored_ = true;
    return;
  }
  // This pass over the numbers must be complete before the next one: a record without a number
  // early in the list would otherwise be given one that a later record already has.
  for (const platform::PlistValue& value : *list)
    if (const platform::PlistDict* d = value.asDict())
      if (auto n = platform::integerValue(platform::valueForKey(d, kRecordNumberKey)); n && *n > 0)
        lastNumber_ = std::max(lastNumber_, static_cast<uint64_t>(*n));

  size_t continued = 0;
  for (const platform::PlistValue& value : *list) {
    const platform::PlistDict* record = value.asDict();
    if (!record) continue;
    auto it = std::make_unique<DownloadItem>();
    it->title = stringOr(record, protocol::kTitleKey);
    it->url = stringOr(record, protocol::kUrlKey);
    it->file = stringOr(record, protocol::kOutputFilenameKey);
    it->server = serverOf(it->url);
    const std::optional<int64_t> number = platform::integerValue(platform::valueForKey(record, kRecordNumberKey));
    // A number below 1, or one that an earlier record in the list has taken, is not used; the
    // record gets a new one, because items_ can hold one download per number.
    const bool numbered = number && *number > 0 && !items_.count(static_cast<uint64_t>(*number));
    it->number = numbered ? static_cast<uint64_t>(*number) : nextNumber();
    const std::optional<int64_t> retries = platform::integerValue(platform::valueForKey(record, kRecordRetriesKey));
    it->retries = static_cast<uint32_t>(std::clamp<int64_t>(retries.value_or(0), 0, 1000));
    const platform::PlistValue* inProgress = platform::valueForKey(record, kRecordInProgressKey);
    const bool* running = inProgress ? inProgress->asBoolean() : nullptr;
    // The in-progress value may be a boolean or a number: false and 0 both mean finished. One that
    // is neither reads as 0 and so counts as finished too, which keeps a record that cannot be
    // understood from starting a download.
    const bool finished = inProgress && (running ? !*running : !platform::integerValue(inProgress).value_or(0));
    std::optional<DownloadPhase> phase = phaseNamed(stringOr(record, kRecordStateKey));
    // Records without a state are judged by the in-progress value: set, the download is queued;
    // clear or missing, it is finished.
    if (!phase) phase = finished || !inProgress ? DownloadPhase::finished : DownloadPhase::queued;
    // A download a stop or crash interrupted goes on.
    if (*phase == DownloadPhase::running) phase = DownloadPhase::queued;
    it->phase = *phase;
    if (*phase == DownloadPhase::failed) it->error = stringOr(record, kRecordErrorKey);
    platform::PlistDict payload;
    for (const char* key :
         {protocol::kTitleKey, protocol::kUrlKey, protocol::kOutputFilenameKey, protocol::kDurationKey})
      if (const platform::PlistValue* v = platform::valueForKey(record, key)) payload.set(key, *v);
    if (!payload.contains(protocol::kDurationKey)) payload.set(protocol::kDurationKey, static_cast<int64_t>(0));
    payload.set(kRecordNumberKey, static_cast<int64_t>(it->number));
    if (*phase == DownloadPhase::queued) {
      // The list can be edited from outside, so what is to be continued is checked as a new
      // command would be. A record that fails stays in the list as failed, with the reason,
      // instead of disappearing.
      if (std::optional<std::string> problem = downloadPayloadProblem(&payload)) {
        it->phase = DownloadPhase::failed;
        it->error = "cannot be continued: " + *problem;
      }
    }
    it->payload = std::move(payload);
    // Written back when the number is new, the check above turned queued into failed, or the
    // record had no state. A record that already says all this costs no write.
    if (!numbered || it->phase != phase || !record->contains(kRecordStateKey)) {
      PendingRecord pending;
      pending.number = it->number;
      pending.title = it->title;
      pending.phase = it->phase;
      pending.error = it->error;
      queueRecordWrite(std::move(pending));
    }
    DownloadItem& added = insertItem(std::move(it));
    // Queued in the order of the list, so the downloads get their places from it. The pump() comes
    // after the loop, when the places of all of them are known.
    if (added.phase == DownloadPhase::queued) {
      enqueue(added);
      ++continued;
    }
  }
  restored_ = true;
  if (continued) platform::Log("downloads continued from the list: %lu", static_cast<unsigned long>(continued));
  pump();
}

// ---- Completion -------------------------------------------------------------------

void DownloadService::downloadCompleted(const platform::PlistDict& payload, const std::string& finished) {
  FERROX_CHECK_SEQUENCE(sequence_);
  const std::string* outputFilename = platform::stringForKey(&payload, protocol::kOutputFilenameKey);
  const std::string finishedExtension = platform::pathExtension(finished);
  const std::string requestedExtension = outputFilename ? platform::pathExtension(*outputFilename) : std::string();
  const std::optional<int64_t> number = platform::integerValue(platform::valueForKey(&payload, kRecordNumberKey));
  // Finished goes out once the record is marked (or the update gave up),
  // and the download's object says so then.
  auto signalFinished = [weak = weak_from_this(), signals = signals_, title = stringOr(&payload, protocol::kTitleKey),
                         file = platform::lastPathComponent(finished), number] {
    signals->finished(title, file);
    auto self = weak.lock();
    if (!self || !number) return;
    DownloadItem* it = self->item(static_cast<uint64_t>(*number));
    if (!it) return;
    it->op.reset();
    it->converting = false;
    self->ledger_->release(it->number);
    unsigned changes = 0;
    // The file is put into the item's payload as well as its field, so the two keep naming the
    // same file after a conversion gave it another name.
    if (it->file != file) {
      it->file = file;
      it->payload.set(protocol::kOutputFilenameKey, file);
      changes |= kChangedFile;
    }
    if (it->total == 0 && it->received) {
      it->total = it->received;
      changes |= kChangedTotal;
    }
    // File and size are announced before the phase, so an observer that reacts to finished already
    // finds the final values.
    self->changed(*it, changes);
    self->setPhase(*it, DownloadPhase::finished);
  };
  platform::PlistDict record = payload;
  record.set(kRecordStateKey, phaseName(DownloadPhase::finished));
  // A changed extension is the sign of a conversion: "song.aac" asked for and "song.m4a" finished
  // give the record the name "song.m4a". With equal extensions the payload's own name stays.
  if (finishedExtension != requestedExtension) {
    // Converted: the record takes the new file's name.
    record.set(protocol::kOutputFilenameKey, platform::lastPathComponent(finished));
    record.set(kRecordInProgressKey, false);
  }
  // After the record changes asked for before it (the download's own among
  // them), in the same turn of the list.
  PendingRecord pending;
  pending.number = number ? static_cast<uint64_t>(*number) : 0;
  pending.title = stringOr(&payload, protocol::kTitleKey);
  pending.update = std::move(record);
  pending.done = std::move(signalFinished);
  queueRecordWrite(std::move(pending));
  // Log line and sound do not wait for the record; the Finished signal and the finished phase do,
  // since they hang on the write queued above.
  platform::Log("download completed!");
  playCompleteSound();
}

void DownloadService::playCompleteSound() {
  FERROX_CHECK_SEQUENCE(sequence_);
  platform::playSoundFile(kCompleteSoundPath);
}

}  // namespace downloads
