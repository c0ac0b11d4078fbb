#include "downloads/download_objects.h"

#include "downloads/download_service.h"
#include "platform/timer.h"
#include "protocol/bus_errors.h"
#include "protocol/bus_names.h"

#include <charconv>

namespace downloads {

namespace {

// Sent at most every this often.
constexpr auto kGatherInterval = std::chrono::milliseconds(100);
constexpr unsigned kGathered = kChangedReceived | kChangedRate | kChangedQueuePosition;

struct PropertyName {
  unsigned change;
  const char* name;
};
constexpr PropertyName kPropertyNames[] = {
    {kChangedFile, "File"},         {kChangedState, "State"}, {kChangedReceived, "Received"},
    {kChangedTotal, "Total"},       {kChangedRate, "Rate"},   {kChangedQueuePosition, "QueuePosition"},
    {kChangedError, "Error"},
};

}  // namespace

std::string downloadObjectPath(uint64_t number) {
  return std::string(protocol::kDownloadObjectsPath) + "/" + std::to_string(number);
}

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

platform::BusInterfaceShape downloadInterface() {
  return {protocol::kDownloadInterface,
          {{"Title", 's'},
           {"URL", 's'},
           {"File", 's'},
           {"State", 's'},
           {"Received", 't'},
           {"Total", 't'},
           {"Rate", 't'},
           {"QueuePosition", 'u'},
           {"Error", 's'}},
          {{"Pause", "", "", "", ""},
           {"Resume", "", "", "", ""},
           {"Cancel", "", "", "", ""},
           {"Retry", "", "", "", ""},
           {"Remove", "", "", "", ""}}};
}

platform::BusInterfaceShape downloadsManagerInterface() {
  return {protocol::kDownloadsManagerInterface,
          {},
          {{"Add", "a{sv}", "o", "options", "download"}, {"Clear", "", "", "", ""}}};
}

DownloadObjects::DownloadObjects(DownloadService& service)
    : service_(service), manager_(protocol::kServicePath) {
  platform::BusObjects::Handlers tree;
  tree.exists = [this](const std::string& path) {
    const std::optional<uint64_t> number = downloadNumberOfPath(path);
    return number && service_.download(*number) != nullptr;
  };
  tree.paths = [this] {
    std::vector<std::string> paths;
    for (uint64_t number : service_.downloadNumbers()) paths.push_back(downloadObjectPath(number));
    return paths;
  };
  tree.property = [this](const std::string& path, const std::string& name) { return property(path, name); };
  tree.call = [this](const platform::BusMethodCall& c) { return call(c); };
  downloads_ = std::make_unique<platform::BusObjects>(platform::BusObjects::Kind::tree, protocol::kDownloadObjectsPath,
                                                      downloadInterface(), std::move(tree));
  platform::BusObjects::Handlers root;
  root.call = [this](const platform::BusMethodCall& c) { return callManager(c); };
  root_ = std::make_unique<platform::BusObjects>(platform::BusObjects::Kind::single, protocol::kServicePath,
                                                 downloadsManagerInterface(), std::move(root));
  service_.setObserver(this);
}

DownloadObjects::~DownloadObjects() {
  service_.setObserver(nullptr);
  if (flushTimer_) flushTimer_->invalidate();
}

std::optional<platform::BusProperty> DownloadObjects::property(const std::string& path, const std::string& name) const {
  const std::optional<uint64_t> number = downloadNumberOfPath(path);
  const DownloadItem* item = number ? service_.download(*number) : nullptr;
  if (!item) return std::nullopt;
  if (name == "Title") return item->title;
  if (name == "URL") return shownUrl(item->url);
  if (name == "File") return item->file;
  if (name == "State") return std::string(phaseName(item->phase));
  if (name == "Received") return item->received;
  if (name == "Total") return item->total;
  if (name == "Rate") return item->phase == DownloadPhase::running ? item->rate : uint64_t{0};
  if (name == "QueuePosition") return item->phase == DownloadPhase::queued ? item->queuePosition : uint32_t{0};
  if (name == "Error") return item->phase == DownloadPhase::failed ? item->error : std::string();
  return std::nullopt;
}

platform::BusCallResult DownloadObjects::call(const platform::BusMethodCall& c) {
  const std::optional<uint64_t> number = downloadNumberOfPath(c.path);
  if (!number) return platform::BusCallResult::error(protocol::kErrorInvalidArgument, "no download at " + c.path);
  std::optional<DownloadAction> action;
  if (c.method == "Pause") action = DownloadAction::pause;
  if (c.method == "Resume") action = DownloadAction::resume;
  if (c.method == "Cancel") action = DownloadAction::cancel;
  if (c.method == "Retry") action = DownloadAction::retry;
  if (c.method == "Remove") action = DownloadAction::remove;
  if (!action) return platform::BusCallResult::error(protocol::kErrorInvalidArgument, "no method " + c.method);
  if (std::optional<ActionRefusal> refusal = service_.act(*number, *action))
    return platform::BusCallResult::error(refusal->errorName, refusal->message);
  return platform::BusCallResult::ok();
}

platform::BusCallResult DownloadObjects::callManager(const platform::BusMethodCall& c) {
  if (c.method == "Clear") {
    service_.clearDownloads();
    return platform::BusCallResult::ok();
  }
  if (c.method != "Add" || !c.arguments)
    return platform::BusCallResult::error(protocol::kErrorInvalidArgument, "no method " + c.method);
  const AddOutcome outcome = service_.addDownload(*c.arguments);
  if (outcome.number == 0) return platform::BusCallResult::error(outcome.errorName, outcome.message);
  return platform::BusCallResult::ok(downloadObjectPath(outcome.number));
}

void DownloadObjects::downloadAdded(const DownloadItem& item) {
  pending_.erase(item.number);
  downloads_->interfacesAdded(downloadObjectPath(item.number));
}

void DownloadObjects::downloadRemoved(uint64_t number) {
  pending_.erase(number);
  downloads_->interfacesRemoved(downloadObjectPath(number));
}

void DownloadObjects::downloadChanged(const DownloadItem& item, unsigned changes) {
  if (changes & ~kGathered) {
    // What a client waits for goes out at once, with what was gathered.
    auto it = pending_.find(item.number);
    if (it != pending_.end()) {
      changes |= it->second;
      pending_.erase(it);
    }
    emit(item.number, changes);
    return;
  }
  pending_[item.number] |= changes;
  if (!flushTimer_)
    flushTimer_ = platform::Timer::scheduled(kGatherInterval, false, [this] {
      flushTimer_.reset();
      flush();
    });
}

void DownloadObjects::flush() {
  std::map<uint64_t, unsigned> pending;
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
