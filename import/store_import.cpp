/*
 * Turns a file path and a dictionary into a store download and hands it to a download queue. The
 * path is rewritten into an address under serverURL for the media asset, while image bytes from
 * the dictionary are written to a file of their own and become the artwork asset. Both requests
 * are optional. No completion is passed on, so the outcome is not reported here.
 */
#include "import/store_import.h"

#include "hostapi/host_interfaces.h"
#include "platform/core/clock.h"
#include "platform/core/log.h"
#include "platform/core/path_util.h"
#include "platform/files/file_manager.h"
#include "platform/net/store_services.h"
#include "platform/net/url_escape.h"

#include <chrono>
#include <memory>

namespace imports {

namespace {

constexpr const char* kCopyrightText = "Copyright 2016 Korvel Browser. All rights reserved.";

std::string replacingOccurrences(std::string text, std::string_view of, std::string_view with) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (of.empty()) return text;
  size_t at = 0;
  while ((at = text.find(of, at)) != std::string::npos) {
    text.replace(at, of.size(), with);
    // Goes on behind the inserted text, so a replacement that contains the pattern is not replaced
    // again.
    at += with.size();
  }
  return text;
}

}  // namespace

void StoreImport::importFile(const std::string& path, const platform::PlistDict& data, const std::string& serverURL) {
  FERROX_CHECK_SEQUENCE(sequence_);
  platform::Log("importFile: %@", path);
  platform::SSDownloadMetadata metadata(platform::SSDownloadKindSong);

  // Seconds, as a number or a numeric string; none reads as 0.
  const double duration = platform::doubleValue(platform::valueForKey(&data, "duration")).value_or(0.0);

  // A path without the downloads directory in it comes through unchanged.
  const std::string fileServerPath = replacingOccurrences(path, hostapi::kMediaDownloadsDirectory, serverURL);
  platform::Log("fileServerPath: %@", fileServerPath);

  const std::string escapedPath = platform::percentEscapePath(fileServerPath);
  platform::Log("escapedPath: %@", escapedPath);

  std::optional<std::string> mediaURL;
  // When the escaped text is no URL reference, mediaURL stays empty and the download goes out
  // without a media asset.
  if (platform::isURLReference(escapedPath)) mediaURL = escapedPath;
  platform::Log("urlString: %@", mediaURL);

  std::optional<platform::HttpRequest> mediaRequest;
  if (mediaURL) {
    mediaRequest.emplace();
    mediaRequest->url = *mediaURL;
  }

  const std::string fileName = platform::lastPathComponent(path);
  // Seconds to milliseconds: 12.5 becomes 12500.
  metadata.durationInMilliseconds = duration * 1000.0;
  metadata.artistName = "Unknown";
  metadata.genre = "Unknown";
  metadata.releaseYear = 2016;
  metadata.purchaseDate = clock_.wallNow();
  metadata.shortDescription = "This is a test";
  metadata.longDescription = "This is a long test";
  metadata.bundleIdentifier = "com.brel.itunesimport";
  metadata.composerName = "Korvel Browser";
  metadata.copyright = kCopyrightText;
  // Built from the last path component alone, so files of one name in different directories share
  // this identifier.
  metadata.transactionIdentifier = fileName;
  metadata.title = fileName;

  std::optional<platform::HttpRequest> artworkRequest;
  // An imageData value that holds no data counts as no artwork.
  if (const platform::PlistValue* image = platform::valueForKey(&data, "imageData"); image && image->asData()) {
    const std::string artworkPath = platform::replacingPathExtension(path, "jpeg");
    // A failed write still names the file; the store finds nothing there.
    platform::writeFileAtomically(artworkPath, image->asData()->bytes);
    artworkRequest.emplace();
    artworkRequest->url = platform::fileURLForPath(artworkPath);
  }

  // The metadata is moved away here, so every field must be set before this.
  auto download = std::make_shared<platform::SSDownload>(std::move(metadata));
  if (artworkRequest)
    download->addAsset(platform::SSDownloadAsset(std::move(*artworkRequest)), platform::SSDownloadAssetTypeArtwork);
  if (mediaRequest)
    download->addAsset(platform::SSDownloadAsset(std::move(*mediaRequest)), platform::SSDownloadAssetTypeMedia);

  // The queue's download manager takes the download over; nothing here
  // keeps the queue, the manager or the download.
  std::shared_ptr<platform::SSDownloadQueue> queue =
      platform::SSDownloadQueue::create(platform::SSDownloadQueue::mediaDownloadKinds());
  // Without a queue or a manager the download is dropped when this function returns.
  if (!queue) return;
  if (platform::SSDownloadManager* manager = queue->downloadManager()) manager->addDownloads({download}, nullptr);
}

}  // namespace imports
