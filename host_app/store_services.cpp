#include "host_app/store_services.h"

#include "host_app/library_import.h"
#include "platform/background_queue.h"
#include "platform/log.h"
#include "platform/music_library.h"
#include "platform/store_services.h"
#include "platform/url_escape.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace hostapp {

namespace {

using platform::SSDownload;

double secondsSince1970(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string nameOf(const SSDownload& download) {
  const auto& m = download.metadata();
  return m.title ? *m.title : m.transactionIdentifier ? *m.transactionIdentifier : std::string("(untitled)");
}

// Fetches one download's assets and adds its song to the library; a
// download that cannot be fetched is logged and dropped.
void takeIntoLibrary(const SSDownload& download, const std::vector<std::string>& kinds) {
  const auto& m = download.metadata();
  const std::string name = nameOf(download);
  if (std::find(kinds.begin(), kinds.end(), m.kind) == kinds.end()) {
    platform::Log("store download %@: kind %@ is not one of this queue's; dropped", name, m.kind);
    return;
  }
  const platform::SSDownloadAsset* media = download.assetOfType(platform::SSDownloadAssetTypeMedia);
  if (!media) {
    platform::Log("store download %@: no media asset; dropped", name);
    return;
  }

  platform::LibraryTrack track;
  track.importedBy = platform::kImportedByStore;
  track.title = m.title;
  track.artist = m.artistName;
  track.durationMilliseconds = m.durationInMilliseconds;
  track.mediaKind = m.kind;
  track.year = m.releaseYear;
  track.genre = m.genre;
  if (m.purchaseDate) track.purchaseDate = secondsSince1970(*m.purchaseDate);
  track.shortDescription = m.shortDescription;
  track.longDescription = m.longDescription;
  track.bundleIdentifier = m.bundleIdentifier;
  track.composer = m.composerName;
  track.copyright = m.copyright;
  track.transactionIdentifier = m.transactionIdentifier;

  // The artwork is the song's picture, not the song: without it the song
  // still goes in.
  if (const platform::SSDownloadAsset* artwork = download.assetOfType(platform::SSDownloadAssetTypeArtwork)) {
    const auto path = platform::pathForFileURL(artwork->urlRequest.url);
    std::string error = "not a file URL: " + artwork->urlRequest.url;
    std::optional<std::vector<uint8_t>> bytes;
    if (path) bytes = readDeviceFileInsideRoot(*path, &error);
    if (bytes)
      track.artwork = std::move(*bytes);
    else
      platform::Log("store download %@: no artwork: %@", name, error);
  }

  std::string error;
  const auto id = importIntoLibrary(std::move(track), AudioSource{media->urlRequest.url, {}}, &error);
  if (!id) {
    platform::Log("store download %@: cannot fetch: %@; dropped", name, error);
    return;
  }
  platform::Log("store download %@: added to the library", name);
}

class HostDownloadManager final : public platform::SSDownloadManager {
 public:
  explicit HostDownloadManager(std::vector<std::string> kinds) : kinds_(std::move(kinds)) {}

  void addDownloads(std::vector<std::shared_ptr<SSDownload>> downloads, std::function<void()> completion) override {
    // One worker takes them in order; it owns what it needs.
    platform::globalQueueHighPriority().async(
        [kinds = kinds_, downloads = std::move(downloads), completion = std::move(completion)] {
          for (const auto& download : downloads)
            if (download) takeIntoLibrary(*download, kinds);
          if (completion) completion();
        });
  }

 private:
  std::vector<std::string> kinds_;
};

class HostDownloadQueue final : public platform::SSDownloadQueue {
 public:
  explicit HostDownloadQueue(std::vector<std::string> kinds) : manager_(std::move(kinds)) {}
  platform::SSDownloadManager* downloadManager() override { return &manager_; }

 private:
  HostDownloadManager manager_;
};

}  // namespace

void registerStoreServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::setDownloadQueueFactory(
        [](const std::vector<std::string>& kinds) { return std::make_shared<HostDownloadQueue>(kinds); });
  });
}

}  // namespace hostapp
