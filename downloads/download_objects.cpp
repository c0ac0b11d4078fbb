/*
 * Publishes the service's downloads on the bus and turns calls that arrive there into calls on the
 * service. No copy of a download is kept here: existence, listing and property reads go to the
 * service when asked, with the number parsed back out of the object path. In the other direction
 * the service reports through the observer calls, which either send a change at once or collect
 * its bits in a map that a one-shot timer empties. The map and the timer have no lock, so the
 * observer calls must stay on the loop's thread.
 */
#include "downloads/download_objects.h"

#include "downloads/download_service.h"
#include "platform/core/timer.h"
#include "protocol/bus_errors.h"
#include "protocol/bus_names.h"
#include "protocol/download_objects.h"

#include <charconv>

namespace downloads {

namespace {

// Sent at most every this often.
constexpr auto kGatherInterval = std::chrono::milliseconds(100);
// The bits that may wait for the timer. A change with a bit outside this mask is sent immediately
// by downloadChanged, so a new kind of change is immediate unless it is added here.
constexpr unsigned kGathered = kChangedReceived | kChangedRate | kChangedQueuePosition;

struct PropertyName {
  unsigned change;
  const char* name;
};
// Ties a change bit to the property name announced for it. Title and URL have no row, so emit
// never announces them as changed; a new bit without a row here would be dropped silently.
constexpr PropertyName kPropertyNames[] = {
    {kChangedFile, protocol::kFileProperty},         {kChangedState, protocol::kStateProperty},
    {kChangedReceived, protocol::kReceivedProperty}, {kChangedTotal, protocol::kTotalProperty},
    {kChangedRate, protocol::kRateProperty},         {kChangedQueuePosition, protocol::kQueuePositionProperty},
    {kChangedError, protocol::kErrorProperty},
};

}  // namespace

std::string downloadObjectPath(uint64_t number) {
  return std::string(protocol::kDownloadObjectsPath) + "/" + std::to_string(number);
}

// Accepts exactly what downloadObjectPath produces for numbers from 1 up, so a download has one
// path and no aliases. With the prefix in front, "12" gives 12, while "0", "012", "12/x", "-1" and
// a number too large for 64 bits give none.
std::optional<uint64_t> downloadNumberOfPath(const std::string& path) {
  const std::string prefix = std::string(protocol::kDownloadObjectsPath) + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const char* begin = path.data() + prefix.size();
  const char* end = path.data() + path.size();
  if (*begin == '0') return std::nullopt;
  uint64_t number = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, number);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return number;
}

std::string shownUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t authority = scheme + 3;
  const size_t authorityEnd = url.find_first_of("/?#", authority);
  const size_t at = url.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
  if (at == std::string::npos || at < authority) return url;
  return url.substr(0, authority) + "***" + url.substr(at);
}

DownloadObjects::DownloadObjects(DownloadService& service, asio::io_context& loop, platform::BusConnection& bus)
    : service_(service), loop_(loop), bus_(bus), manager_(bus, protocol::kServicePath) {
  using platform::BusMethodCall;
  using platform::BusMethodReply;
  platform::BusInterfaceDescription download;
  download.name = protocol::kDownloadInterface;
  using namespace protocol;
  const std::pair<const char*, char> properties[] = {
      {kTitleProperty, 's'}, {kUrlProperty, 's'},           {kFileProperty, 's'},
      {kStateProperty, 's'}, {kReceivedProperty, 't'},      {kTotalProperty, 't'},
      {kRateProperty, 't'},  {kQueuePositionProperty, 'u'}, {kErrorProperty, 's'}};
  // The init-capture copies the name pointer into the closure, which outlives this constructor's
  // local table.
  for (const auto& [name, type] : properties)
    download.properties.push_back(
        {name, type, [this, name = name](const std::string& path) { return property(path, name); }});
  const std::pair<const char*, DownloadAction> actions[] = {{kPauseMethod, DownloadAction::pause},
                                                            {kResumeMethod, DownloadAction::resume},
                                                            {kCancelMethod, DownloadAction::cancel},
                                                            {kRetryMethod, DownloadAction::retry},
                                                            {kRemoveMethod, DownloadAction::remove}};
  for (const auto& [name, action] : actions)
    download.methods.push_back({name, {}, {}, [this, action = action](const BusMethodCall& c, BusMethodReply reply) {
                                  act(c.path, action, std::move(reply));
                                }});
  platform::BusObjectTree tree;
  // A path that parses is not enough: the download must also exist in the service at the moment of
  // the question.
  tree.exists = [this](const std::string& path) {
    const std::optional<uint64_t> number = downloadNumberOfPath(path);
    return number && service_.download(*number) != nullptr;
  };
  tree.paths = [this] {
    std::vector<std::string> paths;
    for (uint64_t number : service_.downloadNumbers()) paths.push_back(downloadObjectPath(number));
    return paths;
  };
  downloads_ =
      std::make_unique<platform::BusObject>(bus_, protocol::kDownloadObjectsPath, std::move(download), std::move(tree));

  platform::BusInterfaceDescription manager;
  manager.name = protocol::kDownloadsManagerInterface;
  manager.methods = {{protocol::kAddMethod,
                      {{"options", "a{sv}"}},
                      {{"download", "o"}},
                      [this](const BusMethodCall& c, BusMethodReply reply) { add(c, std::move(reply)); }},
                     {protocol::kClearMethod, {}, {}, [this](const BusMethodCall&, BusMethodReply reply) {
                        service_.clearDownloads();
                        reply.succeed();
                      }}};
  root_ = std::make_unique<platform::BusObject>(bus_, protocol::kServicePath, std::move(manager));
  // Comes last because the observer calls use downloads_, which must exist before the first one
  // arrives.
  service_.setObserver(this);
}

DownloadObjects::~DownloadObjects() {
  // Unhooks from the service first, so that no change can start a new timer; then stops the
  // pending one, whose callback holds a bare this.
  service_.setObserver(nullptr);
  if (flushTimer_) flushTimer_->invalidate();
}

platform::BusValue DownloadObjects::property(const std::string& path, const std::string& name) const {
  const std::optional<uint64_t> number = downloadNumberOfPath(path);
  const DownloadItem* item = number ? service_.download(*number) : nullptr;
  // An empty value stands for both an unknown download and, at the end, an unknown property name.
  if (!item) return {};
  if (name == protocol::kTitleProperty) return item->title;
  if (name == protocol::kUrlProperty) return shownUrl(item->url);
  if (name == protocol::kFileProperty) return item->file;
  if (name == protocol::kStateProperty) return std::string(phaseName(item->phase));
  if (name == protocol::kReceivedProperty) return item->received;
  if (name == protocol::kTotalProperty) return item->total;
  // Rate, queue position and error are shown just in the phase they belong to. A value left in the
  // item from an earlier phase reads as 0 or as an empty string.
  if (name == protocol::kRateProperty) return item->phase == DownloadPhase::running ? item->rate : uint64_t{0};
  if (name == protocol::kQueuePositionProperty)
    return item->phase == DownloadPhase::queued ? item->queuePosition : uint32_t{0};
  if (name == protocol::kErrorProperty) return item->phase == DownloadPhase::failed ? item->error : std::string();
  return {};
}

void DownloadObjects::act(const std::string& path, DownloadAction action, platform::BusMethodReply reply) {
  const std::optional<uint64_t> number = downloadNumberOfPath(path);
  if (!number) return reply.fail(protocol::kErrorInvalidArgument, "no download at " + path);
  if (std::optional<ActionRefusal> refusal = service_.act(*number, action))
    return reply.fail(refusal->errorName, refusal->message);
  reply.succeed();
}

void DownloadObjects::add(const platform::BusMethodCall& c, platform::BusMethodReply reply) {
  const platform::PlistDict* options = c.dictionary(0);
  if (!options) return reply.fail(protocol::kErrorInvalidArgument, "Add takes a dictionary of options");
  // The callback owns its own copy of the reply, so it does not depend on this call's stack.
  // Number 0 marks a refusal, which fits downloadNumberOfPath never yielding 0.
  service_.addDownload(*options, [reply](const AddOutcome& outcome) mutable {
    if (outcome.number == 0) return reply.fail(outcome.errorName, outcome.message);
    reply.succeed({downloadObjectPath(outcome.number)});
  });
}

void DownloadObjects::downloadAdded(const DownloadItem& item) {
  FERROX_CHECK_SEQUENCE(sequence_);
  // Bits gathered under this number are dropped, as the announcement presents the object afresh.
  pending_.erase(item.number);
  downloads_->interfacesAdded(downloadObjectPath(item.number));
}

void DownloadObjects::downloadRemoved(uint64_t number) {
  FERROX_CHECK_SEQUENCE(sequence_);
  pending_.erase(number);
  downloads_->interfacesRemoved(downloadObjectPath(number));
}

void DownloadObjects::downloadChanged(const DownloadItem& item, unsigned changes) {
  FERROX_CHECK_SEQUENCE(sequence_);
  if (changes & ~kGathered) {
    // What a client waits for goes out at once, with what was gathered.
    auto it = pending_.find(item.number);
    // Merging keeps one message per moment: if Received was gathered and State now changes, both
    // names go out together, and the erased entry keeps the timer from sending Received again.
    if (it != pending_.end()) {
      changes |= it->second;
      pending_.erase(it);
    }
    emit(item.number, changes);
    return;
  }
  pending_[item.number] |= changes;
  // A running timer is not restarted by later changes, so a steady stream of them cannot postpone
  // the flush.
  if (!flushTimer_)
    flushTimer_ = platform::Timer::scheduled(loop_, kGatherInterval, false, [this] {
      // Cleared before the flush, since an empty pointer is what lets the next gathered change
      // schedule a timer.
      flushTimer_.reset();
      flush();
    });
}

void DownloadObjects::flush() {
  std::map<uint64_t, unsigned> pending;
  // Emptied by a swap, so the loop walks a map that a change reported meanwhile cannot alter.
  pending.swap(pending_);
  for (const auto& [number, changes] : pending)
    if (service_.download(number)) emit(number, changes);
}

void DownloadObjects::emit(uint64_t number, unsigned changes) {
  std::vector<std::string> names;
  for (const PropertyName& p : kPropertyNames)
    if (changes & p.change) names.emplace_back(p.name);
  downloads_->propertiesChanged(downloadObjectPath(number), names);
}

}  // namespace downloads
