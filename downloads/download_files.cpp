/*
 * Manages the hidden files that stand beside a download's target while its body is incomplete. A
 * body starts under a name with a fresh UUID and is locked while open; a note beside it lets a
 * later run continue it after a kill. When a transfer is cut off, keepPartial renames the body to
 * a partial and writes a record naming it, and claimPartial turns either form back into an open
 * body positioned at its end. Names, records and locks together decide what may be resumed, and
 * removeStaleDownloadFiles clears at start-up what is too old or belongs to nothing.
 */
#include "downloads/download_files.h"

#include "platform/core/path_util.h"
#include "platform/core/uuid.h"
#include "platform/files/confined_open.h"
#include "platform/files/device_root.h"
#include "platform/files/file_manager.h"
#include "platform/plist/plist_codec.h"
#include "platform/plist/plist_value.h"
#include "protocol/command_payloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

namespace downloads {

namespace {

// The suffix tells the role of a file: the body being written, a partial kept for a resume, the
// record naming that partial, a record not yet renamed into place, and the note of a running body.
// Renaming between them is how a file changes role.
constexpr std::string_view kBodySuffix = ".download";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kRecordSuffix = ".resume";
constexpr std::string_view kRecordTempSuffix = ".record";
constexpr std::string_view kNoteSuffix = ".running";
constexpr size_t kUuidLength = 36;
// A record is a few hundred bytes; anything much larger is not one.
constexpr size_t kRecordSizeLimit = 64 * 1024;

std::error_code lastError() { return {errno, std::system_category()}; }

// name cut to at most limit bytes, never inside a UTF-8 sequence.
std::string shortenedName(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  // The byte at end is the first one cut off. While it is a continuation byte the cut moves back:
  // "abcdé" is six bytes, so a limit of 5 would split the last letter, and the result is "abcd".
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// The part of NAME every per-transfer file name begins with: ".BASE."
// followed by a UUID and the longest suffix fits the limit.
std::string transferPrefix(const std::string& name) {
  // The base may take the limit less 47 bytes: two dots, 36 for the UUID and 9 for ".download",
  // the longest suffix put after it. Long names with the same beginning can therefore share a
  // prefix, which is why the full name is stored in the record and compared.
  return "." + shortenedName(name, kFileNameLimit - 2 - kUuidLength - kBodySuffix.size()) + ".";
}

// One fixed name per target, without a UUID, so a download finds its record without listing the
// directory and a new record replaces the old one.
std::string recordName(const std::string& name) {
  return "." + shortenedName(name, kFileNameLimit - 1 - kRecordSuffix.size()) + std::string(kRecordSuffix);
}

bool isUuid(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Dashes belong at these offsets in the 8-4-4-4-12 form; the other places take hex digits of
    // either case.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A per-transfer file name of any download: ".BASE.<UUID>" + suffix.
bool isTransferFileName(std::string_view name, std::string_view suffix) {
  // The shortest form is a dot, one character of the base, a dot, the UUID and the suffix: 48
  // bytes for ".download". Checking this first keeps the indexing below within range.
  if (name.size() < 3 + kUuidLength + suffix.size() || name.front() != '.' || !endsWith(name, suffix)) return false;
  const std::string_view rest = name.substr(0, name.size() - suffix.size());
  return rest[rest.size() - kUuidLength - 1] == '.' && isUuid(rest.substr(rest.size() - kUuidLength));
}

// A partial's name for the download NAME.
bool isPartialNameFor(const std::string& partialFile, const std::string& name) {
  // The name comes out of a record and is later opened, renamed or deleted, so it must match this
  // download's prefix, a UUID and the suffix exactly, with nothing between or after.
  const std::string prefix = transferPrefix(name);
  return partialFile.size() == prefix.size() + kUuidLength + kPartialSuffix.size() &&
         partialFile.compare(0, prefix.size(), prefix) == 0 &&
         isUuid(std::string_view(partialFile).substr(prefix.size(), kUuidLength)) &&
         endsWith(partialFile, kPartialSuffix);
}

// Keeping the working files in the target's own directory lets them change role or reach the
// target by a rename, without copying the body.
std::string inDirectory(const std::string& target, const std::string& name) {
  return platform::appendingPathComponent(platform::deletingLastPathComponent(target), name);
}

// Opens a device path beneath the root (no link followed anywhere on the
// way); -1 on failure, with its reason in *error (when given) and errno
// (ELOOP for a link).
int openInRoot(const std::string& devicePath, int flags, mode_t mode, std::error_code* error = nullptr) {
  std::error_code ec;
  platform::FileDescriptor fd = platform::openBeneathRoot(devicePath, flags, mode, &ec);
  if (!fd) {
    if (error) *error = ec;
    // ENOENT has to come through unchanged: claimKeptPartial uses it to tell an absent record from
    // one that cannot be read.
    errno = ec.category() == std::generic_category()      ? ec.value()
            : ec == platform::RootFileError::symbolicLink ? ELOOP
                                                          : EINVAL;
    return -1;
  }
  return fd.release();
}

// Opens a regular file beneath the root without following a link or
// blocking on a FIFO.
int openRegular(const std::string& devicePath, int flags, struct stat* st) {
  const int fd = openInRoot(devicePath, flags | O_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    // Set after the close, which may itself change errno.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// A record file's bytes; none when absent (errno ENOENT) or unreadable.
std::optional<std::string> readRecordFile(const std::string& devicePath) {
  struct stat st;
  const int fd = openRegular(devicePath, O_RDONLY, &st);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  // The size is checked before the buffer is made, so a huge file under a record's name costs no
  // memory.
  if (static_cast<uint64_t>(st.st_size) <= kRecordSizeLimit) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  // A file that shrank while it was read gives fewer bytes than fstat announced and is refused, as
  // is one over the limit. The EINVAL makes claimKeptPartial remove it instead of taking it for
  // absent.
  if (static_cast<uint64_t>(st.st_size) > kRecordSizeLimit || bytes.size() != static_cast<size_t>(st.st_size)) {
    errno = EINVAL;
    return std::nullopt;
  }
  return bytes;
}

// Removes a file (never a directory) beneath the root.
void unlinkDevicePath(const std::string& devicePath) {
  std::error_code ec;
  // Failures are dropped: callers use this to clean up, where a file that is already gone is as
  // good as removed.
  if (auto entry = platform::openParentBeneathRoot(devicePath, &ec))
    ::unlinkat(entry->directory.get(), entry->name.c_str(), 0);
}

// The type and size of a file beneath the root, its last component not
// followed.
bool statInRoot(const std::string& devicePath, struct stat* st) {
  std::error_code ec;
  auto entry = platform::openParentBeneathRoot(devicePath, &ec);
  return entry && ::fstatat(entry->directory.get(), entry->name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes bytes to a new file and renames it onto devicePath.  No fsync: a
// record lost in a crash only means that the download starts over.
std::error_code replaceFile(const std::string& devicePath, const std::string& tempPath,
                            const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  // O_EXCL refuses a temporary file that already exists instead of writing into it.
  const int fd = openInRoot(tempPath, O_WRONLY | O_CREAT | O_EXCL, 0644, &ec);
  if (fd < 0) return ec;
  size_t done = 0;
  while (done < bytes.size() && !ec) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      ec = lastError();
    else
      done += static_cast<size_t>(n);
  }
  // A write error may first show at the close, so its result counts before the rename puts the new
  // file in place of the old one.
  if (::close(fd) != 0 && !ec) ec = lastError();
  if (!ec) ec = platform::moveItem(tempPath, devicePath);
  if (ec) unlinkDevicePath(tempPath);
  return ec;
}

}  // namespace

std::optional<BodyFile> createBodyFile(const std::string& target, std::error_code* error) {
  const std::string name = platform::lastPathComponent(target);
  BodyFile body;
  // The fresh UUID keeps two transfers for the same target from writing to one file.
  body.path = inDirectory(target, transferPrefix(name) + platform::makeUUIDString() + std::string(kBodySuffix));
  body.fd = openInRoot(body.path, O_RDWR | O_CREAT | O_EXCL, 0644, error);
  if (body.fd < 0) return std::nullopt;
  // Held while open: the clean-up of another host leaves it alone.
  ::flock(body.fd, LOCK_EX | LOCK_NB);
  return body;
}

std::error_code closeBody(BodyFile& body) {
  if (body.fd < 0) return {};
  const int fd = body.fd;
  // Cleared before the close, so a second call does nothing and cannot close a descriptor number
  // that has since been reused.
  body.fd = -1;
  return ::close(fd) == 0 ? std::error_code() : lastError();
}

void discardBody(BodyFile& body) {
  // Removed while still open and locked, so nobody takes it meanwhile.
  if (!body.path.empty()) {
    // The note goes first: a kill between the two steps then leaves a body without a note, which
    // the start-up clean-up removes instead of keeping for a resume. Once keepPartial has renamed
    // the body to a partial, this call does nothing.
    forgetRunningBody(body.path);
    unlinkDevicePath(body.path);
  }
  closeBody(body);
  body.path.clear();
}

std::vector<uint8_t> encodePartialRecord(const PartialRecord& record, const std::string& partialFile) {
  platform::PlistDict dict{{protocol::kUrlKey, record.url},
                           {protocol::kOutputFilenameKey, record.outputFilename},
                           {"partialFile", partialFile},
                           {"validator", record.validator},
                           {"length", platform::PlistValue(record.length)}};
  // Left out when unknown; decodeRecord reads a missing key as an unknown total.
  if (record.totalLength) dict.set("totalLength", platform::PlistValue(*record.totalLength));
  auto xml = platform::writePlistXML(platform::PlistValue(std::move(dict)));
  // An empty result means that the plist could not be written; callers turn it into
  // invalid_argument.
  return xml ? std::move(*xml) : std::vector<uint8_t>();
}

namespace {
std::optional<StoredPartialRecord> decodeRecord(const void* bytes, size_t length, bool emptyAllowed);
}  // namespace

std::optional<StoredPartialRecord> decodePartialRecord(const void* bytes, size_t length) {
  return decodeRecord(bytes, length, false);
}

namespace {
// Shared by records and notes. A record of length 0 has nothing to resume and is refused, but a
// note may say 0, because claimInterruptedBody takes the length from the body file itself.
std::optional<StoredPartialRecord> decodeRecord(const void* bytes, size_t length, bool emptyAllowed) {
  if (length == 0 || length > kRecordSizeLimit) return std::nullopt;
  const auto value = platform::parsePlist(bytes, length);
  const platform::PlistDict* dict = value ? value->asDict() : nullptr;
  if (!dict) return std::nullopt;
  auto text = [&](const char* key) { return platform::stringForKey(dict, key); };
  auto count = [&](const char* key) -> std::optional<uint64_t> {
    const platform::PlistValue* v = platform::valueForKey(dict, key);
    const platform::PlistInteger* i = v ? v->asInteger() : nullptr;
    // A negative signed number would otherwise turn into an enormous length.
    if (!i || (!i->isUnsigned && i->value < 0)) return std::nullopt;
    return i->unsignedValue();
  };
  const std::string *url = text(protocol::kUrlKey), *name = text(protocol::kOutputFilenameKey),
                    *partial = text("partialFile"), *validator = text("validator");
  const std::optional<uint64_t> recorded = count("length");
  if (!url || !name || !partial || !validator || validator->empty() || !recorded || (*recorded == 0 && !emptyAllowed))
    return std::nullopt;
  // Both names end up in paths beside the target, so the output name must be a plain file name and
  // the partial must be one made for that name.
  if (!platform::isPlainFileName(*name) || name->size() > kFileNameLimit || !isPartialNameFor(*partial, *name))
    return std::nullopt;
  StoredPartialRecord stored;
  stored.record.url = *url;
  stored.record.outputFilename = *name;
  stored.record.validator = *validator;
  stored.record.length = *recorded;
  if (platform::valueForKey(dict, "totalLength")) {
    // A total that is present but is no valid count spoils the whole record, and so does one below
    // the recorded length: 120 bytes held of 100 is refused, 100 of 100 is accepted.
    stored.record.totalLength = count("totalLength");
    if (!stored.record.totalLength || *stored.record.totalLength < *recorded) return std::nullopt;
  }
  stored.partialFile = *partial;
  return stored;
}

// ".NAME.<UUID>.download" -> ".NAME.<UUID>" + suffix; "" for another name.
std::string besideBody(const std::string& bodyName, std::string_view suffix) {
  if (!endsWith(bodyName, kBodySuffix)) return {};
  return bodyName.substr(0, bodyName.size() - kBodySuffix.size()) + std::string(suffix);
}
}  // namespace

std::error_code noteRunningBody(const BodyFile& body, const PartialRecord& record) {
  const std::string bodyName = platform::lastPathComponent(body.path);
  const std::string note = besideBody(bodyName, kNoteSuffix);
  if (note.empty()) return std::make_error_code(std::errc::invalid_argument);
  // No partial of this name exists yet. The note gives the name the body would get, because
  // decodeRecord demands a well-formed partial name.
  const std::vector<uint8_t> bytes = encodePartialRecord(record, besideBody(bodyName, kPartialSuffix));
  if (bytes.empty()) return std::make_error_code(std::errc::invalid_argument);
  return replaceFile(inDirectory(body.path, note), inDirectory(body.path, besideBody(bodyName, kRecordTempSuffix)),
                     bytes);
}

void forgetRunningBody(const std::string& bodyPath) {
  const std::string note = besideBody(platform::lastPathComponent(bodyPath), kNoteSuffix);
  if (!note.empty()) unlinkDevicePath(inDirectory(bodyPath, note));
}

// Consumes the body whatever the outcome: on success its file stays as the partial and the
// descriptor is closed, on failure the file is removed. record.length must equal the file's size,
// since claimKeptPartial throws away a partial that differs from it.
std::error_code keepPartial(BodyFile& body, const std::string& target, const PartialRecord& record) {
  const std::string bodyName = platform::lastPathComponent(body.path);
  const std::string name = platform::lastPathComponent(target);
  if (!endsWith(bodyName, kBodySuffix)) {
    discardBody(body);
    return std::make_error_code(std::errc::invalid_argument);
  }
  const std::string stem = bodyName.substr(0, bodyName.size() - kBodySuffix.size());
  const std::string partialFile = stem + std::string(kPartialSuffix);
  const std::string partialPath = inDirectory(target, partialFile);
  const std::string recordPath = inDirectory(target, recordName(name));

  std::error_code ec;
  // Renamed before the record is written, so the record does not name a partial that is not there
  // yet. A kill in between leaves a partial without a record, which the start-up clean-up removes.
  if ((ec = platform::moveItem(body.path, partialPath))) {
    discardBody(body);
    return ec;
  }
  // Must run while body.path still ends in ".download", from which the note's name is derived.
  forgetRunningBody(body.path);
  body.path = partialPath;
  // The partial the record named so far (another transfer's) gives way.
  std::optional<StoredPartialRecord> earlier;
  // Read now, because replaceFile below overwrites the record that names the older partial.
  if (auto bytes = readRecordFile(recordPath)) earlier = decodePartialRecord(bytes->data(), bytes->size());

  const std::vector<uint8_t> bytes = encodePartialRecord(record, partialFile);
  ec = bytes.empty() ? std::make_error_code(std::errc::invalid_argument)
                     : replaceFile(recordPath, inDirectory(target, stem + std::string(kRecordTempSuffix)), bytes);
  if (ec) {
    discardBody(body);
    return ec;
  }
  // Removed once the new record is in place; had writing it failed, the older record and its
  // partial would still be there to resume.
  if (earlier && earlier->partialFile != partialFile) unlinkDevicePath(inDirectory(target, earlier->partialFile));
  // Emptied so that a later discardBody on this object does not delete the partial just kept.
  body.path.clear();
  return closeBody(body);
}

namespace {

// The body of url for target that a killed host was writing, kept with its
// note (noteRunningBody): taken over as a partial of what the file holds.
std::optional<ResumePoint> claimInterruptedBody(const std::string& target, const std::string& url) {
  const std::string name = platform::lastPathComponent(target);
  const std::string directory = platform::deletingLastPathComponent(target);
  const int directoryFd = openInRoot(directory, O_RDONLY | O_DIRECTORY, 0);
  if (directoryFd < 0) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(directoryFd), ::closedir);
  // On success the DIR owns the descriptor and closes it; after a failure it is still ours to
  // close.
  if (!dir) {
    ::close(directoryFd);
    return std::nullopt;
  }
  const std::string prefix = transferPrefix(name);
  std::vector<std::string> notes;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string entry = e->d_name;
    // The prefix alone is not enough: ".a." also begins ".a.b.<UUID>.running", the note of a
    // download named "a.b". That entry has 49 bytes where a note for "a" has 47, so the exact
    // length tells them apart.
    if (entry.compare(0, prefix.size(), prefix) == 0 && isTransferFileName(entry, kNoteSuffix) &&
        entry.size() == prefix.size() + kUuidLength + kNoteSuffix.size())
      notes.push_back(entry);
  }
  // Names are gathered and the listing closed before anything is renamed, as readdir leaves open
  // whether entries changed during a scan are seen.
  dir.reset();
  for (const std::string& note : notes) {
    const std::string stem = note.substr(0, note.size() - kNoteSuffix.size());
    const std::string bodyPath = inDirectory(target, stem + std::string(kBodySuffix));
    auto bytes = readRecordFile(inDirectory(target, note));
    const auto stored = bytes ? decodeRecord(bytes->data(), bytes->size(), true) : std::nullopt;
    // Notes for another URL or another full name are passed over untouched; a shortened prefix may
    // be shared.
    if (!stored || stored->record.url != url || stored->record.outputFilename != name) continue;
    struct stat st;
    ResumePoint point;
    point.record = stored->record;
    point.body.fd = openRegular(bodyPath, O_RDWR, &st);
    if (point.body.fd < 0) continue;
    // Held: a transfer of this host writes it.
    if (::flock(point.body.fd, LOCK_EX | LOCK_NB) != 0 || st.st_size <= 0 ||
        (point.record.totalLength && static_cast<uint64_t>(st.st_size) > *point.record.totalLength)) {
      closeBody(point.body);
      continue;
    }
    // The file's size replaces the noted length: a note saying 0 beside a body of 5000 bytes
    // resumes at 5000.
    point.record.length = static_cast<uint64_t>(st.st_size);
    point.body.path = inDirectory(target, prefix + platform::makeUUIDString() + std::string(kBodySuffix));
    // The lock belongs to the open descriptor and so survives the rename. If the rename fails, the
    // body and its note stay as they were and the next note is tried.
    if (platform::moveItem(bodyPath, point.body.path)) {
      closeBody(point.body);
      continue;
    }
    unlinkDevicePath(inDirectory(target, note));
    // Writing must go on after the bytes already there, while a newly opened descriptor stands at
    // offset 0.
    if (::lseek(point.body.fd, 0, SEEK_END) < 0) {
      discardBody(point.body);
      continue;
    }
    return point;
  }
  return std::nullopt;
}

// Takes over the partial that the target's record names. Once taken, the record is gone and the
// partial is a body again, so a later claim cannot take it a second time.
std::optional<ResumePoint> claimKeptPartial(const std::string& target, const std::string& url) {
  const std::string name = platform::lastPathComponent(target);
  const std::string recordPath = inDirectory(target, recordName(name));
  auto bytes = readRecordFile(recordPath);
  if (!bytes) {
    // Absent: nothing to resume.  There but unreadable: it goes.
    if (errno != ENOENT) {
      struct stat st;
      if (statInRoot(recordPath, &st) && !S_ISDIR(st.st_mode)) unlinkDevicePath(recordPath);
    }
    return std::nullopt;
  }
  const std::optional<StoredPartialRecord> stored = decodePartialRecord(bytes->data(), bytes->size());
  auto startOver = [&](bool removePartial) -> std::optional<ResumePoint> {
    if (removePartial) {
      // Even a record that is wrong otherwise may name this download's
      // partial (in its own form, nothing else).
      const auto value = platform::parsePlist(bytes->data(), bytes->size());
      const std::string* partial = value ? platform::stringForKey(value->asDict(), "partialFile") : nullptr;
      if (partial && isPartialNameFor(*partial, name)) unlinkDevicePath(inDirectory(target, *partial));
    }
    unlinkDevicePath(recordPath);
    return std::nullopt;
  };
  // The record is found by a name that may be shortened, so the URL and the full output name are
  // compared as well; bytes of another URL must not be continued.
  if (!stored || stored->record.url != url || stored->record.outputFilename != name) return startOver(true);

  const std::string partialPath = inDirectory(target, stored->partialFile);
  struct stat st;
  ResumePoint point;
  point.record = stored->record;
  point.body.fd = openRegular(partialPath, O_RDWR, &st);
  // With no regular file to open under the partial's name, the record alone is removed.
  if (point.body.fd < 0) return startOver(false);
  if (::flock(point.body.fd, LOCK_EX | LOCK_NB) != 0) {
    // Another transfer holds it: it is theirs to resume.
    closeBody(point.body);
    return std::nullopt;
  }
  // The length is where the rest would be asked from. With 1000 recorded and 900 in the file, the
  // bytes between would be missing from the result, so both files go.
  if (static_cast<uint64_t>(st.st_size) != stored->record.length) {
    closeBody(point.body);
    return startOver(true);
  }
  // The new name carries the body suffix again, which keepPartial requires should this transfer be
  // cut off too.
  point.body.path = inDirectory(target, transferPrefix(name) + platform::makeUUIDString() + std::string(kBodySuffix));
  if (platform::moveItem(partialPath, point.body.path)) {
    closeBody(point.body);
    return startOver(true);
  }
  // Removed after the rename: a kill in between leaves a record whose partial is gone, and the
  // next claim simply deletes it.
  unlinkDevicePath(recordPath);
  if (::lseek(point.body.fd, 0, SEEK_END) < 0) {
    discardBody(point.body);
    return std::nullopt;
  }
  return point;
}

}  // namespace

// A kept partial is tried first, being found by name alone; the directory is listed for
// interrupted bodies when that yields nothing.
std::optional<ResumePoint> claimPartial(const std::string& target, const std::string& url) {
  if (std::optional<ResumePoint> kept = claimKeptPartial(target, url)) return kept;
  return claimInterruptedBody(target, url);
}

// Looks without locking or changing anything, so the answer may be out of date by the time
// claimPartial runs. It considers the recorded partial, not interrupted bodies.
bool hasPartial(const std::string& target, const std::string& url) {
  const std::string name = platform::lastPathComponent(target);
  auto bytes = readRecordFile(inDirectory(target, recordName(name)));
  if (!bytes) return false;
  const auto stored = decodePartialRecord(bytes->data(), bytes->size());
  if (!stored || stored->record.url != url || stored->record.outputFilename != name) return false;
  struct stat st;
  return statInRoot(inDirectory(target, stored->partialFile), &st) && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) == stored->record.length;
}

std::vector<std::string> removeStaleDownloadFiles(const std::string& directory,
                                                  std::chrono::system_clock::time_point startedAt,
                                                  std::chrono::seconds maxAge) {
  std::vector<std::string> removed;
  const int directoryFd = openInRoot(directory, O_RDONLY | O_DIRECTORY, 0);
  if (directoryFd < 0) return removed;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(directoryFd), ::closedir);
  if (!dir) {
    ::close(directoryFd);
    return removed;
  }
  // Borrowed from dir, which closes it; the lookups below are relative to it and need dir to stay
  // open.
  const int dirFd = ::dirfd(dir.get());

  struct Entry {
    std::string name;
    struct stat st;
  };
  std::vector<Entry> transferFiles, records;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] != '.') continue;
    struct stat st;
    // Links are not followed and so do not count as regular files; they are left alone.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (isTransferFileName(name, kBodySuffix) || isTransferFileName(name, kPartialSuffix) ||
        isTransferFileName(name, kRecordTempSuffix) || isTransferFileName(name, kNoteSuffix))
      transferFiles.push_back({name, st});
    else if (endsWith(name, kRecordSuffix))
      records.push_back({name, st});
  }

  auto mtime = [](const struct stat& st) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  };
  // Removed only when nobody holds it, and while holding it ourselves.
  auto removeUnheld = [&](const std::string& name) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlinkat(dirFd, name.c_str(), 0) == 0)
      removed.push_back(name);
    ::close(fd);
  };

  std::set<std::string> kept;
  // Ages are measured from the start-up, however long the scan takes. A record written since then
  // has a negative age and counts as young.
  const auto now = startedAt;
  for (const Entry& record : records) {
    // Only a file that reads as a record of its own name is one: another
    // file of that form (a download named so) is left alone.
    auto bytes = readRecordFile(platform::appendingPathComponent(directory, record.name));
    const auto stored = bytes ? decodePartialRecord(bytes->data(), bytes->size()) : std::nullopt;
    if (!stored || recordName(stored->record.outputFilename) != record.name) continue;
    struct stat partial;
    const bool partialThere = ::fstatat(dirFd, stored->partialFile.c_str(), &partial, AT_SYMLINK_NOFOLLOW) == 0;
    // With a maxAge of one day, a record 25 hours old goes together with its partial. A record
    // whose partial is missing goes at any age.
    if (partialThere && now - mtime(record.st) <= maxAge) {
      kept.insert(stored->partialFile);
      continue;
    }
    if (partialThere) removeUnheld(stored->partialFile);
    if (::unlinkat(dirFd, record.name.c_str(), 0) == 0) removed.push_back(record.name);
  }
  // A killed host's body stays, with its note, while the note is young:
  // the download continues from what the body holds.
  for (const Entry& file : transferFiles) {
    const std::string note = besideBody(file.name, kNoteSuffix);
    if (note.empty()) continue;
    struct stat noteStat;
    // An empty body offers nothing to continue, so it is not kept even with a young note.
    if (::fstatat(dirFd, note.c_str(), &noteStat, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(noteStat.st_mode) &&
        now - mtime(noteStat) <= maxAge && file.st.st_size > 0) {
      // Bodies and notes share one list in no particular order, so all that stay are marked here
      // before the next loop removes anything.
      kept.insert(file.name);
      kept.insert(note);
    }
  }
  for (const Entry& file : transferFiles) {
    // A file modified since the start-up may belong to a transfer of this run and is left alone,
    // whether or not it is locked.
    if (kept.count(file.name) || mtime(file.st) >= startedAt) continue;
    removeUnheld(file.name);
  }
  return removed;
}

}  // namespace downloads
