/*
 * Carries out file operations on device paths through directory descriptors from confined_open,
 * and puts new contents in place whole rather than piece by piece. Writers fill a TemporaryFile
 * beside the destination, and commit() syncs it, renames it and syncs the directory, in that
 * order. A TemporaryFile dropped before commit() removes its temporary; those left by a process
 * that ended early are collected by removeStaleTemporaries, which relies on the name pattern, the
 * modification time and the flock that create() takes. The test observer hears of each step of
 * commit() before it is made.
 */
#include "platform/files/file_manager.h"

#include "platform/files/confined_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

namespace platform {

namespace {
std::error_code lastError() { return {errno, std::generic_category()}; }

std::error_code writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

constexpr size_t kNameLimit = 255;
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr size_t kTemporaryDigits = 16;

// ".NAME.<16 hex digits>.tmp", NAME cut (never inside a UTF-8 sequence)
// so that the whole fits the name limit.
std::string temporaryNameFor(const std::string& name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The room is 255 - 2 - 16 - 4 = 233 bytes. If a three-byte character covers bytes 232 to 234,
  // the cut at 233 falls on a continuation byte, moves back to 232 and leaves the character out
  // whole.
  const size_t room = kNameLimit - 2 - kTemporaryDigits - kTemporarySuffix.size();
  size_t end = std::min(name.size(), room);
  while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  char digits[kTemporaryDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(rng()));
  return "." + name.substr(0, end) + "." + digits + std::string(kTemporarySuffix);
}

std::mutex g_observerMutex;
std::shared_ptr<const FileStepObserver> g_observer;

// The pointer is copied under the lock and called outside it: an observer may then install another
// without deadlock, and one replaced during its call stays alive until it returns.
void observe(FileStep step, std::string_view devicePath) {
  std::shared_ptr<const FileStepObserver> observer;
  {
    std::lock_guard lock(g_observerMutex);
    observer = g_observer;
  }
  if (observer) (*observer)(step, devicePath);
}

// Syncs the directory an O_PATH descriptor names (fsync needs a real open).
std::error_code syncDirectory(int directory, std::string_view devicePath) {
  observe(FileStep::syncDirectory, devicePath);
  FileDescriptor dir(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return lastError();
  if (::fsync(dir.get()) != 0) return lastError();
  return {};
}

// renameat2(RENAME_NOREPLACE), or a link and an unlink where the file
// system has no such rename: either way an existing name stays.
int renameNoReplace(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean the flag or the call is not supported; other errors, EEXIST among them,
  // are the answer. linkat fails with EEXIST too when the name is taken, so the fallback replaces
  // nothing either.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(dir, from, dir, to, 0) != 0) return -1;
  ::unlinkat(dir, from, 0);
  return 0;
}

// The parent of a path that names an entry (not "/").
std::optional<DirectoryEntry> entryOf(std::string_view devicePath, std::error_code* ec) {
  auto entry = openParentBeneathRoot(devicePath, ec);
  if (entry && entry->name.empty()) {
    *ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  return entry;
}
}  // namespace

// The entry itself is examined, so a link counts as existing even when its target is missing. A
// failure, such as a parent that cannot be opened, reads as false.
bool fileExists(std::string_view devicePath) {
  std::error_code ec;
  auto entry = openParentBeneathRoot(devicePath, &ec);
  if (!entry) return false;
  struct stat st;
  if (entry->name.empty()) return ::fstat(entry->directory.get(), &st) == 0;
  return ::fstatat(entry->directory.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Below a device root a link to a directory gives false, since the open refuses it; with the root
// "/" the link is followed and gives true.
bool isDirectory(std::string_view devicePath) {
  std::error_code ec;
  return static_cast<bool>(openBeneathRoot(devicePath, O_PATH | O_DIRECTORY, 0, &ec));
}

std::error_code createDirectory(std::string_view devicePath, bool withParents) {
  if (withParents) return createDirectoriesBeneathRoot(devicePath);
  std::error_code ec;
  auto entry = entryOf(devicePath, &ec);
  if (!entry) return ec;
  if (::mkdirat(entry->directory.get(), entry->name.c_str(), 0777) != 0) return lastError();
  return {};
}

std::error_code copyItem(std::string_view fromDevicePath, std::string_view toDevicePath) {
  std::error_code ec;
  FileDescriptor in = openRegularFileForReading(fromDevicePath, &ec);
  if (!in) return ec;
  return copyFromDescriptor(in.get(), toDevicePath);
}

// Copies from offset 0 with pread, so the caller's file position neither matters nor moves; the
// source must therefore be seekable. fromFd stays open and belongs to the caller. An early return
// drops temp, whose destructor removes the half-written copy.
std::error_code copyFromDescriptor(int fromFd, std::string_view toDevicePath) {
  std::error_code ec;
  auto temp = TemporaryFile::create(toDevicePath, &ec);
  if (!temp) return ec;
  // Something at the destination already: no need to copy in vain (the
  // commit would refuse it anyway).
  if (temp->finalNameTaken()) return std::make_error_code(std::errc::file_exists);
  std::vector<uint8_t> buf(1 << 20);
  off_t offset = 0;
  while (true) {
    const ssize_t r = ::pread(fromFd, buf.data(), buf.size(), offset);
    if (r < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (r == 0) break;
    if ((ec = writeAll(temp->fd(), buf.data(), static_cast<size_t>(r)))) return ec;
    offset += r;
  }
  return temp->commit(false);
}

std::error_code removeItem(std::string_view devicePath) {
  std::error_code ec;
  auto entry = entryOf(devicePath, &ec);
  if (!entry) return ec;
  // Linux answers EISDIR when unlinkat without AT_REMOVEDIR meets a directory, and the second call
  // then removes it if it is empty. A link is removed itself, not its target.
  if (::unlinkat(entry->directory.get(), entry->name.c_str(), 0) == 0) return {};
  if (errno != EISDIR) return lastError();
  if (::unlinkat(entry->directory.get(), entry->name.c_str(), AT_REMOVEDIR) == 0) return {};
  return lastError();
}

std::error_code moveItem(std::string_view fromDevicePath, std::string_view toDevicePath) {
  std::error_code ec;
  auto from = entryOf(fromDevicePath, &ec);
  if (!from) return ec;
  auto to = entryOf(toDevicePath, &ec);
  if (!to) return ec;
  if (::renameat(from->directory.get(), from->name.c_str(), to->directory.get(), to->name.c_str()) != 0)
    return lastError();
  return {};
}

std::error_code moveItemDurably(std::string_view fromDevicePath, std::string_view toDevicePath) {
  std::error_code ec;
  auto from = entryOf(fromDevicePath, &ec);
  if (!from) return ec;
  auto to = entryOf(toDevicePath, &ec);
  if (!to) return ec;
  observe(FileStep::rename, toDevicePath);
  if (::renameat(from->directory.get(), from->name.c_str(), to->directory.get(), to->name.c_str()) != 0)
    return lastError();
  return syncDirectory(to->directory.get(), toDevicePath);
}

std::error_code syncFile(int fd, std::string_view devicePath) {
  observe(FileStep::syncFile, devicePath);
  return ::fsync(fd) == 0 ? std::error_code() : lastError();
}

std::error_code writeFileAtomically(std::string_view devicePath, const void* bytes, size_t length) {
  std::error_code ec;
  auto temp = TemporaryFile::create(devicePath, &ec);
  if (!temp) return ec;
  if ((ec = writeAll(temp->fd(), static_cast<const uint8_t*>(bytes), length))) return ec;
  return temp->commit(true);
}

std::optional<TemporaryFile> TemporaryFile::create(std::string_view devicePath, std::error_code* error) {
  std::error_code ec;
  auto entry = entryOf(devicePath, &ec);
  if (!entry) {
    if (error) *error = ec;
    return std::nullopt;
  }
  TemporaryFile temp;
  temp.devicePath_ = std::string(devicePath);
  temp.directory_ = std::move(entry->directory);
  temp.name_ = std::move(entry->name);
  // A name already taken gives EEXIST because of O_EXCL, and a new random one is tried, up to 8
  // times in all; other errors end the loop at once. The errno of the last open is still intact
  // for lastError() below.
  for (int attempt = 0; attempt < 8 && !temp.file_; ++attempt) {
    temp.temporary_ = temporaryNameFor(temp.name_);
    temp.file_.reset(::openat(temp.directory_.get(), temp.temporary_.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!temp.file_ && errno != EEXIST) break;
  }
  if (!temp.file_) {
    if (error) *error = lastError();
    return std::nullopt;
  }
  // From here on the destructor removes the file. The lock that follows tells
  // removeStaleTemporaries that a writer is at work; it lasts as long as the open file.
  temp.pending_ = true;
  ::flock(temp.file_.get(), LOCK_EX | LOCK_NB);
  return temp;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : devicePath_(std::move(other.devicePath_)),
      directory_(std::move(other.directory_)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)),
      pending_(std::exchange(other.pending_, false)) {}

unsigned TemporaryFile::finalNameType() const {
  struct stat st;
  if (::fstatat(directory_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // Must come first: it needs the old directory_ and temporary_, which the next lines overwrite.
    discard();
    devicePath_ = std::move(other.devicePath_);
    directory_ = std::move(other.directory_);
    name_ = std::move(other.name_);
    temporary_ = std::move(other.temporary_);
    file_ = std::move(other.file_);
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

void TemporaryFile::discard() {
  if (!pending_) return;
  pending_ = false;
  ::unlinkat(directory_.get(), temporary_.c_str(), 0);
}

std::error_code TemporaryFile::commit(bool replace) {
  if (!pending_) return std::make_error_code(std::errc::invalid_argument);
  // The contents must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing data.
  std::error_code ec = syncFile(file_.get(), devicePath_);
  if (!ec) {
    observe(FileStep::rename, devicePath_);
    const int dir = directory_.get();
    const int moved = replace ? ::renameat(dir, temporary_.c_str(), dir, name_.c_str())
                              : renameNoReplace(dir, temporary_.c_str(), name_.c_str());
    if (moved != 0) ec = lastError();
  }
  if (ec) {
    discard();
    return ec;
  }
  // The temporary name is gone, so there is nothing left to discard. If the directory sync fails,
  // its error is returned although the new file is already in place.
  pending_ = false;
  return syncDirectory(directory_.get(), devicePath_);
}

bool isTemporaryFileName(std::string_view name) {
  // The tail is 1 + 16 + 4 = 21 characters, so the shortest match has 23, such as
  // ".a.0123456789abcdef.tmp": its second dot is at 2 and its digits run from 3 to 18. Uppercase
  // digits are refused, as %016llx writes none.
  const size_t tail = 1 + kTemporaryDigits + kTemporarySuffix.size();
  if (name.size() < 2 + tail || name.front() != '.') return false;
  if (name.substr(name.size() - kTemporarySuffix.size()) != kTemporarySuffix) return false;
  const std::string_view digits = name.substr(name.size() - tail + 1, kTemporaryDigits);
  if (name[name.size() - tail] != '.') return false;
  for (char c : digits)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  return true;
}

std::vector<std::string> removeStaleTemporaries(std::string_view directoryDevicePath,
                                                std::chrono::system_clock::time_point startedAt) {
  std::vector<std::string> removed;
  std::error_code ec;
  FileDescriptor directory = openBeneathRoot(directoryDevicePath, O_RDONLY | O_DIRECTORY, 0, &ec);
  if (!directory) return removed;
  // If fdopendir fails, directory still owns the descriptor and closes it; after success closedir
  // does, so it is released below to avoid a double close.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(directory.get()), ::closedir);
  if (!dir) return removed;
  directory.release();  // the DIR owns it now
  const int dirFd = ::dirfd(dir.get());
  const auto started = std::chrono::duration_cast<std::chrono::nanoseconds>(startedAt.time_since_epoch()).count();
  // Names are collected first, so that no entry is removed while readdir is still going through
  // the directory.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get()))
    if (isTemporaryFileName(e->d_name)) names.emplace_back(e->d_name);
  for (const std::string& name : names) {
    // Opened without following a link or waiting on a FIFO; removed only
    // while we hold it, so a writer that holds it keeps it.
    FileDescriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const long long changed = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    // A file changed at or after startedAt may belong to a live writer that has not taken its lock
    // yet, so it is left.
    if (changed >= started) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) removed.push_back(name);
  }
  return removed;
}

void setFileStepObserverForTesting(FileStepObserver observer) {
  std::lock_guard lock(g_observerMutex);
  g_observer = observer ? std::make_shared<const FileStepObserver>(std::move(observer)) : nullptr;
}

std::optional<std::vector<uint8_t>> readFile(std::string_view devicePath, std::error_code* error) {
  std::error_code ec;
  uint64_t size = 0;
  FileDescriptor fd = openRegularFileForReading(devicePath, &ec, &size);
  if (!fd) {
    if (error) *error = ec;
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  // The size is only a hint for the allocation: the loop reads to the end, so a file that grew or
  // shrank since the open comes back as found. A read error drops what was read.
  out.reserve(static_cast<size_t>(size));
  uint8_t buf[65536];
  while (true) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (error) *error = lastError();
      return std::nullopt;
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  if (error) error->clear();
  return out;
}

}  // namespace platform
