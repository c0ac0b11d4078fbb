/*
 * Reads the stored download list into a property-list array, lets a caller's function change it,
 * and writes it back. changeDownloadList holds a file lock across the whole read, change and
 * write, so that writers which take the same lock do not lose each other's changes. Reading first
 * brings the bytes to UTF-8, since a list may also be UTF-16, and only then parses them. The two
 * position functions find a record in an array already read; they take no lock, so a position
 * holds only for that array.
 */
#include "downloads/download_list.h"

#include "platform/files/file_lock.h"
#include "platform/files/file_manager.h"
#include "platform/plist/plist_codec.h"
#include "protocol/command_payloads.h"

#include <algorithm>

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
    // Reached only for a code that is none of the enumerators above.
    return "download list error " + std::to_string(code);
  }
};

// Takes a code point up to 0x10FFFF that is no surrogate; utf16ToUTF8 ensures both. For example,
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUTF8(std::vector<uint8_t>& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<uint8_t>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<uint8_t>(0xC0 | (c >> 6)));
    out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<uint8_t>(0xE0 | (c >> 12)));
    out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<uint8_t>(0xF0 | (c >> 18)));
    out.push_back(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
  }
}

// Strict: an odd length or an unpaired surrogate gives none instead of a replacement character.
std::optional<std::vector<uint8_t>> utf16ToUTF8(const uint8_t* p, size_t length, bool bigEndian) {
  if (length % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  // Only a first guess: one two-byte unit can become three bytes, and the vector then grows.
  out.reserve(length);
  auto unit = [&](size_t i) -> uint32_t {
    return bigEndian ? (uint32_t(p[i]) << 8) | p[i + 1] : (uint32_t(p[i + 1]) << 8) | p[i];
  };
  for (size_t i = 0; i < length; i += 2) {
    uint32_t c = unit(i);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= length) return std::nullopt;
      const uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    appendUTF8(out, c);
  }
  return out;
}

// The XML declaration, when there is one, names the encoding the bytes now
// have: a reader that honours it would otherwise read UTF-8 as UTF-16.
void declareUTF8(std::vector<uint8_t>& text) {
  // Only the first 512 bytes are searched; a declaration that does not close within them stays as
  // it is.
  const std::string head(text.begin(), text.begin() + static_cast<long>(std::min<size_t>(text.size(), 512)));
  if (head.rfind("<?xml", 0) != 0) return;
  const size_t end = head.find("?>");
  if (end == std::string::npos) return;
  const size_t key = head.find("encoding", 5);
  if (key == std::string::npos || key > end) return;
  size_t open = head.find_first_of("\"'", key);
  if (open == std::string::npos || open > end) return;
  const size_t close = head.find(head[open], open + 1);
  if (close == std::string::npos || close > end) return;
  const std::string utf8 = "UTF-8";
  // The name is replaced between its quotes, which stay. Positions are indexes, so open + 1 still
  // holds after the erase, whatever the old name's length.
  text.erase(text.begin() + static_cast<long>(open + 1), text.begin() + static_cast<long>(close));
  text.insert(text.begin() + static_cast<long>(open + 1), utf8.begin(), utf8.end());
}

}  // namespace

std::optional<std::vector<uint8_t>> listBytesAsUTF8(std::vector<uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    bytes.erase(bytes.begin(), bytes.begin() + 3);
    return bytes;
  }
  std::optional<bool> bigEndian;
  size_t skip = 0;
  if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    bigEndian = false;
    skip = 2;
  } else if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    bigEndian = true;
    skip = 2;
  } else if (n >= 2 && bytes[0] == '<' && bytes[1] == 0) {
    // UTF-16 without a byte order mark is told by its first character: "<" is 3C 00 in
    // little-endian order and 00 3C in big-endian.
    bigEndian = false;
  } else if (n >= 2 && bytes[0] == 0 && bytes[1] == '<') {
    bigEndian = true;
  }
  // Anything else passes through unchanged and unchecked; the parser decides about it.
  if (!bigEndian) return bytes;
  auto text = utf16ToUTF8(bytes.data() + skip, n - skip, *bigEndian);
  if (!text) return std::nullopt;
  declareUTF8(*text);
  return text;
}

// One object for the whole process, because error categories are compared by address.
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
  // No file is an empty list, not an error, so the first change can create it.
  if (!platform::fileExists(kDownloadListPath)) return platform::PlistArray{};
  auto bytes = platform::readFile(kDownloadListPath);
  if (!bytes) return fail(DownloadListError::unreadable);
  bytes = listBytesAsUTF8(std::move(*bytes));
  if (!bytes) return fail(DownloadListError::notAnArray);
  auto value = platform::parsePlist(bytes->data(), bytes->size());
  if (!value || !value->asArray()) return fail(DownloadListError::notAnArray);
  return std::move(*value->asArray());
}

// Searches from the end, so the last record with the title counts, then returns the first record
// equal to it. With titles A, B, A the result is 0 when both A records are identical, else 2.
std::optional<size_t> recordPositionForTitle(const platform::PlistArray& list, const std::string& title) {
  for (size_t i = list.size(); i-- > 0;) {
    const std::string* t = platform::stringForKey(list[i].asDict(), protocol::kTitleKey);
    if (!t || *t != title) continue;
    // The first record identical to it; its own position when there is none.
    for (size_t j = 0; j < i; ++j)
      if (list[j] == list[i]) return j;
    return i;
  }
  return std::nullopt;
}

std::error_code changeDownloadList(const DownloadListChange& change, std::optional<std::chrono::milliseconds> lockWait,
                                   WithoutLockFile withoutLockFile, std::string* writeProblem) {
  // The lock file lives beside the list; its directory may not exist yet.
  if (!platform::isDirectory(kAppDataDirectory)) platform::createDirectory(kAppDataDirectory, true);
  std::error_code ec;
  platform::FileLock lock = platform::FileLock::acquire(kDownloadListLockPath, lockWait, &ec);
  // A timeout always ends the change, as another holder may be writing. Other lock failures end it
  // only under WithoutLockFile::fail; otherwise the work goes on without a lock, and the read
  // below clears ec.
  if (!lock && (ec == std::errc::timed_out || withoutLockFile == WithoutLockFile::fail)) return ec;

  std::optional<platform::PlistArray> list = readDownloadList(&ec);
  // Returning here keeps a list that could not be read or parsed from being overwritten.
  if (!list) return ec;
  // False from change means nothing to store: the file stays untouched and the result is success.
  if (!change(*list)) return {};
  auto xml = platform::writePlistXML(platform::PlistValue(std::move(*list)), writeProblem);
  if (!xml) return DownloadListError::notWritable;
  return platform::writeFileAtomically(kDownloadListPath, *xml);
}

std::optional<size_t> recordPositionForNumber(const platform::PlistArray& list, const platform::PlistDict& record) {
  const std::optional<int64_t> number = platform::integerValue(platform::valueForKey(&record, kRecordNumberKey));
  // Needed before the loop: two absent numbers compare equal, so a record without one would match
  // the first entry that has none either.
  if (!number) return std::nullopt;
  for (size_t i = 0; i < list.size(); ++i)
    if (platform::integerValue(platform::valueForKey(list[i].asDict(), kRecordNumberKey)) == number) return i;
  return std::nullopt;
}

}  // namespace downloads
