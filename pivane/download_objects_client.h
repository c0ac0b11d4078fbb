// The service's downloads as pivane sees them: the objects below
// "/org/brel/ferrox/downloads" (org.brel.ferrox.Download1), read and
// steered with blocking calls on pivane's own connection.
#pragma once

#include "platform/bus/bus_object.h"
#include "platform/plist/plist_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pivane {

struct DownloadView {
  uint64_t number = 0;
  std::string path;
  std::string title;
  std::string url;
  std::string file;
  std::string state;
  std::string error;
  uint64_t received = 0;
  uint64_t total = 0;
  uint64_t rate = 0;
  uint32_t queuePosition = 0;
};

// The view of one object's Download1 properties.
DownloadView downloadViewOf(const std::string& path, const platform::PlistDict& properties);

// Calls a method of the service, starting it through the bus when nobody
// serves its name.  On failure none, with failure filled; quiet (the
// caller says what failed).
std::optional<platform::PlistValue> callService(const std::string& path, const std::string& interface,
                                                const std::string& method,
                                                const std::vector<platform::BusArgument>& arguments,
                                                platform::BusCallFailure* failure);
// The failure in words for pivane's messages: "no ferrox service on the
// bus", or the error's message.
std::string describeFailure(const platform::BusCallFailure& failure);

// Every download, by number; none (the reason printed) on failure.
std::optional<std::vector<DownloadView>> fetchDownloads();
// One download; none with failure filled.
std::optional<DownloadView> fetchDownload(const std::string& path, platform::BusCallFailure* failure);

// Bytes as a short text: "512 B", "1.5 KiB", "20.0 MiB", "1.2 GiB".
std::string byteText(uint64_t bytes);

}  // namespace pivane
