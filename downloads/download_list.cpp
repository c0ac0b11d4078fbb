#include "downloads/download_list.h"

#include "platform/file_lock.h"
#include "platform/file_manager.h"
#include "platform/plist_codec.h"

namespace downloads {

namespace {

class DownloadListCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "download list"; }
  std::string message(int code) const override {
    switch (static_cast<DownloadListError>(code)) {
      case DownloadListError::unreadable:
        return "cannot be read";
      case DownloadListError::notAnArray:
        return "is not a property-list array";
      case DownloadListError::notWritable:
        return "cannot be written as a property list";
    }
    return "download list error " + std::to_string(code);
  }
};

}  // namespace

const std::error_category& downloadListCategory() {
  static const DownloadListCategory category;
  return category;
}

std::error_code make_error_code(DownloadListError e) { return {static_cast<int>(e), downloadListCategory()}; }

std::optional<platform::PlistArray> readDownloadList(std::error_code* error) {
  auto fail = [&](DownloadListError e) -> std::optional<platform::PlistArray> {
    if (error) *error = e;
    return std::nullopt;
  };
  if (error) error->clear();
  if (!platform::fileExists(kDownloadListPath)) return platform::PlistArray{};
  auto bytes = platform::readFile(kDownloadListPath);
  if (!bytes) return fail(DownloadListError::unreadable);
  auto value = platform::parsePlist(bytes->data(), bytes->size());
  if (!value || !value->asArray()) return fail(DownloadListError::notAnArray);
  return std::move(*value->asArray());
}

std::optional<size_t> recordPositionForTitle(const platform::PlistArray& list, const std::string& title) {
  for (size_t i = list.size(); i-- > 0;) {
    const std::string* t = platform::stringForKey(list[i].asDict(), "title");
    if (!t || *t != title) continue;
    // The first record identical to it; its own position when there is none.
    for (size_t j = 0; j < i; ++j)
      if (list[j] == list[i]) return j;
    return i;
  }
  return std::nullopt;
}

std::error_code changeDownloadList(const DownloadListChange& change, std::optional<std::chrono::milliseconds> lockWait,
                                   WithoutLockFile withoutLockFile) {
  // The lock file lives beside the list; its directory may not exist yet.
  if (!platform::isDirectory(kAppDataDirectory)) platform::createDirectory(kAppDataDirectory, true);
  std::error_code ec;
  platform::FileLock lock = platform::FileLock::acquire(kDownloadListLockPath, lockWait, &ec);
  if (!lock && (ec == std::errc::timed_out || withoutLockFile == WithoutLockFile::fail)) return ec;

  std::optional<platform::PlistArray> list = readDownloadList(&ec);
  if (!list) return ec;
  if (!change(*list)) return {};
  auto xml = platform::writePlistXML(platform::PlistValue(std::move(*list)));
  if (!xml) return DownloadListError::notWritable;
  return platform::writeFileAtomically(kDownloadListPath, *xml);
}

}  // namespace downloads
