#include "host_app/store_services.h"

#include "host_app/library_import.h"
#include "host_app/media_source.h"
#include "platform/core/background_queue.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/net/store_services.h"
#include "platform/net/url_escape.h"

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

// One store download, read out of the download on the caller's thread so
// that the worker owns everything it uses.
struct StoreImportJob {
  std::string name;
  std::string refusal;  // why it is dropped at once; empty when it is taken
  platform::LibraryTrack track;
  AudioSource media;       // where its media asset is taken from
  std::string artworkURL;  // empty when it has no artwork asset
};

StoreImportJob jobFor(const SSDownload& download, const std::vector<std::string>& kinds) {
  StoreImportJob job;
  const auto& m = download.metadata();
  job.name = nameOf(download);
  if (std::find(kinds.begin(), kinds.end(), m.kind) == kinds.end()) {
    job.refusal = "kind " + m.kind + " is not one of this queue's";
    return job;
  }
  const platform::SSDownloadAsset* media = download.assetOfType(platform::SSDownloadAssetTypeMedia);
  if (!media) {
    job.refusal = "no media asset";
    return job;
  }
  // Never from a server that is not this host's own (media_source.h).
  auto source = audioSourceForMediaURL(media->urlRequest.url, &job.refusal);
  if (!source) return job;
  job.media = std::move(*source);
  if (const platform::SSDownloadAsset* artwork = download.assetOfType(platform::SSDownloadAssetTypeArtwork))
    job.artworkURL = artwork->urlRequest.url;

  platform::LibraryTrack& track = job.track;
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
  return job;
}

// On a worker: reads the artwork, fetches the media and adds the song;
// every line is logged from the main loop.  Returns once the song is in (or
// has failed).
void takeIntoLibrary(StoreImportJob job) {
  if (!job.refusal.empty()) {
    platform::postToMain([name = std::move(job.name), refusal = std::move(job.refusal)] {
      platform::LogWarning("store download %@: %@; dropped", name, refusal);
    });
    return;
  }
  // The artwork is the song's picture, not the song: without it the song
  // still goes in.
  if (!job.artworkURL.empty()) {
    const auto path = platform::pathForFileURL(job.artworkURL);
    std::string error = "not a file URL: " + job.artworkURL;
    std::optional<std::vector<uint8_t>> bytes;
    if (path) bytes = readDeviceFileInsideRoot(*path, &error);
    if (bytes)
      job.track.artwork = std::move(*bytes);
    else
      platform::postToMain(
          [name = job.name, error] { platform::LogWarning("store download %@: no artwork: %@", name, error); });
  }
  importOnWorker(std::move(job.track), std::move(job.media),
                 [name = std::move(job.name)](const LibraryImportResult& result) {
                   if (result.id)
                     platform::Log("store download %@: added to the library", name);
                   else
                     platform::LogError("store download %@: cannot fetch: %@; dropped", name, result.error);
                 });
}

class HostDownloadManager final : public platform::SSDownloadManager {
 public:
  explicit HostDownloadManager(std::vector<std::string> kinds) : kinds_(std::move(kinds)) {}

  void addDownloads(std::vector<std::shared_ptr<SSDownload>> downloads, std::function<void()> completion) override {
    // What the worker needs is copied out here; it shares nothing with the
    // caller.  One worker takes them in order.
    std::vector<StoreImportJob> jobs;
    for (const auto& download : downloads)
      if (download) jobs.push_back(jobFor(*download, kinds_));
    platform::globalQueueHighPriority().async([jobs = std::move(jobs), completion = std::move(completion)]() mutable {
      for (auto& job : jobs) takeIntoLibrary(std::move(job));
      // After the last song's outcome, on the main loop like those.
      if (completion) platform::postToMain(std::move(completion));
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
