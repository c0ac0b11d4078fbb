// The platform's store services as the service sees them: store metadata,
// a store download with its assets, and the store download queue with its
// download manager.  The host process provides the queue and its manager
// (setDownloadQueueFactory); the service reaches them only through these
// types and never links the host program.
#pragma once

#include "platform/net/http_request.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

inline constexpr const char* SSDownloadKindSong = "song";
inline constexpr const char* SSDownloadAssetTypeArtwork = "artwork";
inline constexpr const char* SSDownloadAssetTypeMedia = "media";

// What the store knows of one item.  Created with its kind; every other
// field is unset until given a value.
struct SSDownloadMetadata {
  explicit SSDownloadMetadata(std::string kind) : kind(std::move(kind)) {}

  std::string kind;
  std::optional<double> durationInMilliseconds;
  std::optional<std::string> artistName;
  std::optional<std::string> genre;
  std::optional<int64_t> releaseYear;
  std::optional<std::chrono::system_clock::time_point> purchaseDate;
  std::optional<std::string> shortDescription;
  std::optional<std::string> longDescription;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> composerName;
  std::optional<std::string> copyright;
  std::optional<std::string> transactionIdentifier;
  std::optional<std::string> title;
};

// One file of a download, made from the request that fetches it.
struct SSDownloadAsset {
  explicit SSDownloadAsset(HttpRequest request) : urlRequest(std::move(request)) {}
  HttpRequest urlRequest;
};

class SSDownload {
 public:
  explicit SSDownload(SSDownloadMetadata metadata) : metadata_(std::move(metadata)) {}

  void addAsset(SSDownloadAsset asset, std::string type) { assets_.emplace_back(std::move(type), std::move(asset)); }

  const SSDownloadMetadata& metadata() const { return metadata_; }
  // The assets with their types, in the order they were added.
  const std::vector<std::pair<std::string, SSDownloadAsset>>& assets() const { return assets_; }
  // The first asset of the type; null when there is none.
  const SSDownloadAsset* assetOfType(const std::string& type) const {
    for (const auto& [t, asset] : assets_)
      if (t == type) return &asset;
    return nullptr;
  }

 private:
  SSDownloadMetadata metadata_;
  std::vector<std::pair<std::string, SSDownloadAsset>> assets_;
};

class SSDownloadManager {
 public:
  virtual ~SSDownloadManager() = default;
  // Takes the downloads over; completion (may be empty) runs once they
  // have all ended.  Returns at once.
  virtual void addDownloads(std::vector<std::shared_ptr<SSDownload>> downloads, std::function<void()> completion) = 0;
};

class SSDownloadQueue {
 public:
  virtual ~SSDownloadQueue() = default;

  // The platform's media download kinds ("song" among them).
  static std::vector<std::string> mediaDownloadKinds();
  // A queue for downloads of the kinds; null when the process has no
  // store services.
  static std::shared_ptr<SSDownloadQueue> create(const std::vector<std::string>& kinds);

  // The manager that takes this queue's downloads over (valid while the
  // queue lives; the downloads it was given go on without either).
  virtual SSDownloadManager* downloadManager() = 0;
};

// How the process makes store download queues.  Returns the factory it
// replaces (empty when there was none).
using SSDownloadQueueFactory = std::function<std::shared_ptr<SSDownloadQueue>(const std::vector<std::string>& kinds)>;
SSDownloadQueueFactory setDownloadQueueFactory(SSDownloadQueueFactory factory);

}  // namespace platform
