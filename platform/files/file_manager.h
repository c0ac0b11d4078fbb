// File operations on device paths, beneath the device root: each one opens
// what it touches through confined_open.h, so no link below the root is
// followed and nothing outside the root is read, written or removed.
//
// A file put under a final name is never seen half-written, not after a
// crash and not after a power loss: it is written under a temporary name
// beside the final one (TemporaryFile), synced to disk, renamed, and the
// directory that holds it is synced.  What a killed writer left under a
// temporary name is removed at the next start (removeStaleTemporaries).
#pragma once

#include "platform/files/confined_open.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// Whether something (a link too) is at the path.
bool fileExists(std::string_view devicePath);
// Whether a directory (not a link to one) is at the path.
bool isDirectory(std::string_view devicePath);
// Creates the directory, with every missing parent when withParents.
std::error_code createDirectory(std::string_view devicePath, bool withParents);
// Copies a regular file; fails (file_exists) when the destination exists,
// a link or a FIFO too, which stays as it was.  The copy is durable and
// appears whole or not at all.
std::error_code copyItem(std::string_view fromDevicePath, std::string_view toDevicePath);
// The same from an open file, read from its start (its offset is left).
std::error_code copyFromDescriptor(int fromFd, std::string_view toDevicePath);
// Removes a file, a link (not what it leads to) or an empty directory.
std::error_code removeItem(std::string_view devicePath);
std::error_code moveItem(std::string_view fromDevicePath, std::string_view toDevicePath);
// moveItem, then the destination's directory is synced, so that the new
// name survives a power loss.  The file itself should be synced before.
std::error_code moveItemDurably(std::string_view fromDevicePath, std::string_view toDevicePath);
// fsync(2) of an open file, as one of the steps a test may watch.
std::error_code syncFile(int fd, std::string_view devicePath);
// Writes bytes to a temporary file beside the target and renames it into
// place (a link at the target is replaced, not written through), durably.
std::error_code writeFileAtomically(std::string_view devicePath, const void* bytes, size_t length);
inline std::error_code writeFileAtomically(std::string_view devicePath, const std::vector<uint8_t>& bytes) {
  return writeFileAtomically(devicePath, bytes.data(), bytes.size());
}
// The bytes of a regular file; none (with *error set) for anything else,
// which is refused without waiting (a FIFO never blocks the read).
std::optional<std::vector<uint8_t>> readFile(std::string_view devicePath, std::error_code* error);
inline std::optional<std::vector<uint8_t>> readFile(std::string_view devicePath) {
  return readFile(devicePath, nullptr);
}

// A new file under a temporary name beside its final one, that takes the
// final name only once it is whole and on disk.  The temporary is
// ".NAME.<16 hex digits>.tmp" (NAME shortened to fit the name limit),
// created with O_EXCL and no link followed, and locked while it is open so
// that the clean-up of another process leaves it alone.  One that is not
// committed is removed when its owner goes.
class TemporaryFile {
 public:
  // The temporary for devicePath's final name, in devicePath's directory
  // (opened beneath the root and kept: the final name is always taken in
  // the directory the temporary was made in).
  static std::optional<TemporaryFile> create(std::string_view devicePath, std::error_code* error);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  ~TemporaryFile();

  // Open for reading and writing.
  int fd() const { return file_.get(); }
  const std::string& temporaryName() const { return temporary_; }
  // Whether something (a link too) is at the final name now, and its file
  // type (S_IFREG, S_IFLNK, ...; 0 for nothing).
  bool finalNameTaken() const { return finalNameType() != 0; }
  unsigned finalNameType() const;

  // Syncs the file, renames it onto the final name and syncs the
  // directory.  With replace, anything at the final name (a link or a FIFO
  // itself, never what it leads to) is replaced; without, the commit fails
  // with file_exists and leaves it.  On failure the temporary goes.  The
  // descriptor stays open either way.
  std::error_code commit(bool replace);
  // Removes the temporary (not committed).
  void discard();

 private:
  TemporaryFile() = default;
  std::string devicePath_;
  FileDescriptor directory_;
  std::string name_;
  std::string temporary_;
  FileDescriptor file_;
  bool pending_ = false;  // the temporary name is ours to remove
};

// Whether name has the form of a TemporaryFile's temporary.
bool isTemporaryFileName(std::string_view name);

// Removes, in a directory (a device path), the temporaries that no one
// holds and that were last changed before startedAt: those of a writer that
// was killed.  The names removed.  Any thread; logs nothing.
std::vector<std::string> removeStaleTemporaries(std::string_view directoryDevicePath,
                                                std::chrono::system_clock::time_point startedAt);

// The steps that put a file under its final name, for a test to see in
// their order (a file synced, renamed, its directory synced), each just
// before it is taken, with the final name's device path.  Nothing in the
// service sets one; an empty observer removes it.
enum class FileStep { syncFile, rename, syncDirectory };
using FileStepObserver = std::function<void(FileStep step, std::string_view devicePath)>;
void setFileStepObserverForTesting(FileStepObserver observer);

}  // namespace platform
