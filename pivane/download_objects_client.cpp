/*
 * Reads the service's download objects over the bus and flattens their property dictionaries into
 * DownloadView values. Both fetch functions go through callService, which makes a blocking call
 * and, when nobody owns the service's name, starts the service and calls once more. Nothing is
 * kept between calls, so a view is a snapshot of the moment of the reply. fetchDownloads prints
 * its own failure, while fetchDownload leaves that to the caller, who can word it with
 * describeFailure.
 */
#include "pivane/download_objects_client.h"

#include "pivane/cli.h"
#include "pivane/service_activation.h"
#include "protocol/bus_names.h"
#include "protocol/download_objects.h"

#include <algorithm>
#include <cstdio>

namespace pivane {

namespace {

// callService retries on just these two errors: the name had no owner. After another error the
// method may already have run, and repeating it could act twice.
constexpr const char* kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr const char* kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";

std::string text(const platform::PlistDict& d, const char* key) {
  const std::string* s = platform::stringForKey(&d, key);
  return s ? *s : std::string();
}
// A missing key counts as 0. A stored integer is cast directly because the fallback goes through
// int64_t, which cannot hold counts above 2^63-1; there, negative or unconvertible values become
// 0.
uint64_t count(const platform::PlistDict& d, const char* key) {
  const platform::PlistValue* v = platform::valueForKey(&d, key);
  if (!v) return 0;
  if (const auto* i = std::get_if<platform::PlistInteger>(&v->storage())) return static_cast<uint64_t>(i->value);
  return static_cast<uint64_t>(std::max<int64_t>(0, platform::integerValue(v).value_or(0)));
}

}  // namespace

DownloadView downloadViewOf(const std::string& path, const platform::PlistDict& p) {
  DownloadView view;
  view.path = path;
  const size_t slash = path.rfind('/');
  // The last path segment is the number: "/org/brel/ferrox/downloads/12" gives 12. A segment that
  // does not start with digits gives 0.
  view.number = slash == std::string::npos ? 0 : std::strtoull(path.c_str() + slash + 1, nullptr, 10);
  view.title = text(p, protocol::kTitleProperty);
  view.url = text(p, protocol::kUrlProperty);
  view.file = text(p, protocol::kFileProperty);
  view.state = text(p, protocol::kStateProperty);
  view.error = text(p, protocol::kErrorProperty);
  view.received = count(p, protocol::kReceivedProperty);
  view.total = count(p, protocol::kTotalProperty);
  view.rate = count(p, protocol::kRateProperty);
  view.queuePosition = static_cast<uint32_t>(count(p, protocol::kQueuePositionProperty));
  return view;
}

std::optional<platform::PlistValue> callService(const std::string& path, const std::string& interface,
                                                const std::string& method,
                                                const std::vector<platform::BusArgument>& arguments,
                                                platform::BusCallFailure* failure) {
  auto reply =
      platform::callBusMethod(protocol::kServiceName, path, interface, method, arguments, replyTimeout(), failure);
  // failure is read here, so it must not be null. If the start does not succeed, the first call's
  // error stays in it and startError is dropped.
  if (!reply && (failure->name == kServiceUnknown || failure->name == kNameHasNoOwner)) {
    std::string startError;
    if (startServiceByName(protocol::kServiceName, replyTimeout(), &startError) == Activation::Started)
      reply =
          platform::callBusMethod(protocol::kServiceName, path, interface, method, arguments, replyTimeout(), failure);
  }
  return reply;
}

std::string describeFailure(const platform::BusCallFailure& failure) {
  if (failure.name == kServiceUnknown || failure.name == kNameHasNoOwner) return "no ferrox service on the bus";
  if (failure.name.rfind("org.brel.ferrox.Error.", 0) == 0) return failure.message;
  // An empty name marks a failure made up on this side, as in fetchDownload; without this case the
  // text would begin with ": ".
  if (failure.name.empty()) return failure.message;
  return failure.name + ": " + failure.message;
}

std::optional<std::vector<DownloadView>> fetchDownloads() {
  platform::BusCallFailure failure;
  auto reply =
      callService(protocol::kServicePath, protocol::kObjectManagerInterface, "GetManagedObjects", {}, &failure);
  if (!reply) {
    std::fprintf(stderr, "pivane: %s\n", describeFailure(failure).c_str());
    return std::nullopt;
  }
  std::vector<DownloadView> views;
  // The reply nests path, interface, then properties. Objects lacking the download interface are
  // skipped.
  if (const platform::PlistDict* objects = reply->asDict()) {
    for (const auto& [path, interfaces] : *objects) {
      const platform::PlistValue* entry = platform::valueForKey(interfaces.asDict(), protocol::kDownloadInterface);
      const platform::PlistDict* properties = entry ? entry->asDict() : nullptr;
      if (properties) views.push_back(downloadViewOf(path, *properties));
    }
  }
  // Numeric order puts 2 before 10, which sorting the paths as text would not.
  std::sort(views.begin(), views.end(),
            [](const DownloadView& a, const DownloadView& b) { return a.number < b.number; });
  return views;
}

std::optional<DownloadView> fetchDownload(const std::string& path, platform::BusCallFailure* failure) {
  auto reply =
      callService(path, protocol::kPropertiesInterface, "GetAll", {std::string(protocol::kDownloadInterface)}, failure);
  if (!reply) return std::nullopt;
  const platform::PlistDict* properties = reply->asDict();
  if (!properties) {
    *failure = {"", "the service sent no properties"};
    return std::nullopt;
  }
  return downloadViewOf(path, *properties);
}

std::string byteText(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // The bound keeps the unit at TiB for larger values. The unit is chosen before rounding, so
  // 1048575 bytes print as "1024.0 KiB"; 1536 give "1.5 KiB".
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char buffer[32];
  if (unit == 0)
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
  else
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
  return buffer;
}

}  // namespace pivane
