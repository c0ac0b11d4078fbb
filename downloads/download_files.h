// The download directory's hidden files: the body of a running transfer, the
// partials kept for resuming a transfer that was cut off, with their
// records, and the clean-up of what a stopped host left behind.
//
// For a target ".../Downloads/NAME" (NAME shortened where needed so that
// every name fits the file-name limit):
//   .NAME.<UUID>.download   the body of a running transfer; locked (flock)
//                           while the transfer holds it open
//   .NAME.<UUID>.partial    what a cut-off transfer received
//   .NAME.<UUID>.running    beside a body that may be continued: the same
//                           record, written when the body is opened, so
//                           that a killed host's body is continued too
//   .NAME.resume            the record of NAME's partial: the URL, the
//                           final name, the validator (ETag, else
//                           Last-Modified), the partial's file and length
// Nothing here reads or writes outside the directory of the target, and no
// name read from a record is used unless it has the partial's own form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace downloads {

// The longest file name (in bytes) the file systems we write to accept.
inline constexpr size_t kFileNameLimit = 255;
// How long a partial is kept when nobody resumes it.
inline constexpr std::chrono::hours kPartialMaxAge{7 * 24};

// The open body file of a transfer, locked while open.
struct BodyFile {
  int fd = -1;
  std::string path;  // device path
  bool open() const { return fd >= 0; }
};

// A new, empty body file beside target (a device path).  None, and the
// reason, when it cannot be made.
std::optional<BodyFile> createBodyFile(const std::string& target, std::error_code* error);
// Closes the body file and removes it (and its note).
void discardBody(BodyFile& body);
// Closes the body file (the lock goes with it).  The error of close.
std::error_code closeBody(BodyFile& body);

// Where a partial came from and what it holds.
struct PartialRecord {
  std::string url;
  std::string outputFilename;           // the target's last component
  std::string validator;                // sent back as If-Range
  uint64_t length = 0;                  // bytes in the partial
  std::optional<uint64_t> totalLength;  // the whole body's, when announced
};

// A partial that a new transfer has taken over: its bytes are in body,
// whose read and write position is at their end.
struct ResumePoint {
  BodyFile body;
  PartialRecord record;
};

// Notes beside body what a resume of it needs (record's URL, name,
// validator and whole length), so that a host killed while writing it
// leaves a body the next start continues; and forgets it once the body is
// in place (keepPartial and discardBody forget it themselves).
std::error_code noteRunningBody(const BodyFile& body, const PartialRecord& record);
void forgetRunningBody(const std::string& bodyPath);

// Takes over the partial kept for target when its record names url and
// target's name and its file holds exactly the recorded bytes, within the
// whole body's length; the partial and its record then leave their names
// (the body file is the transfer's own).  Anything else (no partial, a
// record that does not match or cannot be read, a partial of another size)
// gives none, and a partial that does not match is removed: the transfer
// starts from byte 0.  One held by another transfer is left alone.  With
// no partial to take, a body of url for target that a killed host left
// with its note is taken over in the same way, with what it holds.
std::optional<ResumePoint> claimPartial(const std::string& target, const std::string& url);

// Keeps what body holds as the partial of target, with record (its length
// is what the file holds), replacing an earlier partial of target.  The
// body file is closed either way; when it cannot be kept it is removed.
std::error_code keepPartial(BodyFile& body, const std::string& target, const PartialRecord& record);

// Whether a partial of url is kept for target (what a retry would resume).
bool hasPartial(const std::string& target, const std::string& url);

// The record's file form, and its reading: none for anything that is not a
// well-formed record (bytes from the directory are outside input).
std::vector<uint8_t> encodePartialRecord(const PartialRecord& record, const std::string& partialFile);
struct StoredPartialRecord {
  PartialRecord record;
  std::string partialFile;  // a name of the partial's own form
};
std::optional<StoredPartialRecord> decodePartialRecord(const void* bytes, size_t length);

// The clean-up at start-up, in directory (a device path): removes body
// files that no transfer holds and that are older than startedAt (a killed
// host's) unless a note younger than maxAge keeps them for a resume, partials that no record names, and records older than maxAge
// (with their partials) or whose partial is gone; ages are taken at
// startedAt (the caller's clock).  A file that only looks like a record is
// left alone.  Returns what it removed (names), and logs nothing.  Any
// thread.
std::vector<std::string> removeStaleDownloadFiles(const std::string& directory,
                                                  std::chrono::system_clock::time_point startedAt,
                                                  std::chrono::seconds maxAge = kPartialMaxAge);

}  // namespace downloads
