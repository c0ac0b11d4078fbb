/*
 * Brings a source, a URL or a device path, into the music library as a file in the library's
 * directory plus a database row. Callers on the main loop queue the work on the high-priority
 * background queue, where importOnWorker runs both steps and posts the outcome back to the main
 * loop. The fetch and the copy both write through PartFile, so the target name appears only after
 * the whole body is written. The file comes first and the row second, and a row that cannot be
 * added takes the file away again. Both transfers poll the stop flag of that same queue, so a
 * shutdown ends them early.
 */
#include "host_app/library_import.h"

#include "platform/core/background_queue.h"
#include "platform/core/main_loop.h"
#include "platform/core/path_util.h"
#include "platform/core/text.h"
#include "platform/files/confined_open.h"
#include "platform/files/file_manager.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

namespace hostapp {

namespace {

// A file being written beside its target (a device path, beneath the
// root): removed unless committed.
class PartFile {
 public:
  // The random suffix gives two writers of one target separate part files. A constructor cannot
  // report failure, so callers test ok() before the first write and take the reason from why().
  explicit PartFile(const std::string& targetDevicePath) : target_(targetDevicePath) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.part", static_cast<unsigned long long>(rng()));
    // The parent directory stays open as a descriptor. Create, rename and unlink all work relative
    // to it, so they act in the same directory even if its path changes meanwhile.
    auto entry = platform::openParentBeneathRoot(targetDevicePath, &error_);
    if (!entry) return;
    dir_ = std::move(entry->directory);
    name_ = std::move(entry->name);
    partName_ = name_ + suffix;
    fd_.reset(::openat(dir_.get(), partName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd_) error_ = {errno, std::generic_category()};
  }
  // dir_ is empty when the parent could not be opened, and then there is nothing to remove.
  ~PartFile() {
    fd_.reset();
    if (!committed_ && dir_) ::unlinkat(dir_.get(), partName_.c_str(), 0);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool ok() const { return static_cast<bool>(fd_); }
  // Why the file could not be made.
  std::string why() const { return "cannot create " + target_ + ": " + error_.message(); }
  // write(2) may take less than it was given. If it takes 4096 of 1048576 bytes, the loop goes on
  // with the remaining 1044480. On failure errno is left set for the caller's message.
  bool write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::write(fd_.get(), p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Closes and renames into place.
  bool commit() {
    // release() gives up the descriptor first, so the destructor cannot close the same number
    // twice. The result of close matters because some file systems report a failed write only
    // there.
    if (::close(fd_.release()) != 0) return false;
    // Both names are in one directory, so the rename is a single step: a reader sees the old
    // target or the complete new one. If it fails, committed_ stays false and the destructor
    // removes the part file.
    if (::renameat(dir_.get(), partName_.c_str(), dir_.get(), name_.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  std::string target_;
  platform::FileDescriptor dir_;
  std::string name_;
  std::string partName_;
  platform::FileDescriptor fd_;
  std::error_code error_;
  bool committed_ = false;
};

// Lets unique_ptr free the curl handle on each early return of fetchToFile.
struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

constexpr const char* kStopped = "stopped: the host is shutting down";

// Must ask the queue that startLibraryImport uses, or a shutdown would not reach a running
// transfer.
bool stopRequested() { return platform::globalQueueHighPriority().stopRequested(); }

// An empty block is no error: zero bytes are written, and the 0 returned equals the count curl
// offered.
size_t writeToPart(char* data, size_t size, size_t count, void* userdata) {
  auto* part = static_cast<PartFile*>(userdata);
  const size_t n = size * count;
  return part->write(data, n) ? n : 0;  // a short count aborts the transfer
}

// Non-zero aborts the transfer.
int abortWhenStopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stopRequested() ? 1 : 0; }

// Reads until end of file in pieces of up to 1 MiB; the caller keeps ownership of the descriptor.
// A failure leaves by a plain return, and PartFile's destructor then clears up.
bool copyToFile(int from, const std::string& devicePath, std::string* error) {
  PartFile part(devicePath);
  if (!part.ok()) {
    if (error) *error = part.why();
    return false;
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t got = ::read(from, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (error) *error = std::string("read failed: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    // Asked once per piece and after the end-of-file test, so a copy that has already written its
    // last byte is still committed.
    if (stopRequested()) {
      if (error) *error = kStopped;
      return false;
    }
    if (!part.write(buf.data(), static_cast<size_t>(got))) {
      if (error) *error = "cannot write " + devicePath + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!part.commit()) {
    if (error) *error = "cannot write " + devicePath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A device path's regular file, opened beneath the root.
platform::FileDescriptor openSource(const std::string& devicePath, std::string* error, uint64_t* size = nullptr) {
  std::error_code ec;
  platform::FileDescriptor fd = platform::openRegularFileForReading(devicePath, &ec, size);
  if (!fd && error) *error = "cannot open " + devicePath + ": " + ec.message();
  return fd;
}

// The extension for the library's copy: from the source's last component.
std::string sourceExtension(const AudioSource& source) {
  if (source.url.empty()) return platform::pathExtension(source.devicePath);
  std::string path = source.url;
  if (const size_t cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  return platform::pathExtension(path);
}

}  // namespace

bool fetchToFile(const std::string& url, const std::string& devicePath, std::string* error, const FetchLimits& limits) {
  // Fetches can run on several pool threads at once, and curl's global set-up must happen only
  // once.
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Only absolute http(s) URLs: curl would guess a scheme for anything else.
  if (!platform::startsWithIgnoringCase(url, "http://") && !platform::startsWithIgnoringCase(url, "https://")) {
    if (error) *error = "not an http URL: " + url;
    return false;
  }

  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) {
    if (error) *error = "cannot create an HTTP request";
    return false;
  }
  PartFile part(devicePath);
  if (!part.ok()) {
    if (error) *error = part.why();
    return false;
  }
  char curlError[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Turns a status of 400 or above into a curl error, so an error page is not stored as audio.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Fetches run on worker threads, where curl's use of signals for timeouts is unsuitable.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(duration_cast<milliseconds>(limits.connect).count()));
  // A server that sends a byte now and then passes the stall check; the
  // whole fetch has a limit too.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(duration_cast<milliseconds>(limits.overall).count()));
  // Below one byte a second for the stall time, 30 seconds by default, the transfer is aborted.
  // This option counts in seconds, while the connect and overall limits are given in milliseconds.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeToPart);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &part);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abortWhenStopping);
  // Progress reporting is off by default in curl, and abortWhenStopping would never be called
  // without this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(h);
  // Only a stop request ends here. A failed disk write shows up as curl's write error and takes
  // the general branch below.
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    if (error) *error = url + ": " + kStopped;
    return false;
  }
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed text but may be empty, in which case the generic text for
    // the code is used.
    if (error) *error = url + ": " + (curlError[0] ? curlError : curl_easy_strerror(rc));
    return false;
  }
  if (!part.commit()) {
    if (error) *error = "cannot write " + devicePath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> readDeviceFileInsideRoot(const std::string& devicePath, std::string* error) {
  std::error_code ec;
  auto bytes = platform::readFile(devicePath, &ec);
  if (!bytes && error) *error = "cannot read " + devicePath + ": " + ec.message();
  return bytes;
}

namespace {

// The copy or fetch: a new file in the library's directory holding the
// source's bytes; its device path, or none with *error set.
std::optional<std::string> copyIntoLibraryFiles(const AudioSource& source, std::string* error) {
  const std::string copyPath = platform::MusicLibrary::newFilePath(sourceExtension(source));
  if (!source.url.empty()) {
    if (!fetchToFile(source.url, copyPath, error)) return std::nullopt;
    return copyPath;
  }
  const platform::FileDescriptor fd = openSource(source.devicePath, error);
  if (!fd) return std::nullopt;
  if (!copyToFile(fd.get(), copyPath, error)) return std::nullopt;
  return copyPath;
}

// The row for a copy already in place; the copy goes again when the row
// cannot be added.
std::optional<int64_t> addCopiedTrack(platform::LibraryTrack track, const AudioSource& source,
                                      const std::string& copyPath, std::string* error) {
  track.filePath = copyPath;
  track.sourceURL = source.url;
  // A source path the caller has already set is kept; otherwise the device path read from is
  // recorded.
  if (track.sourcePath.empty()) track.sourcePath = source.devicePath;
  std::optional<int64_t> id;
  if (auto library = platform::MusicLibrary::open(false, error)) id = library->addTrack(track, error);
  // id is empty both when the library did not open and when the row was refused, so this one test
  // covers both.
  if (!id) platform::removeItem(copyPath);
  return id;
}

}  // namespace

// Opens the file and closes it again at once. The answer holds for that moment only; the import
// opens the file anew and reports its own failure.
std::optional<std::string> unimportableFileProblem(const std::string& devicePath) {
  std::string error;
  if (!openSource(devicePath, &error)) return error;
  return std::nullopt;
}

void importOnWorker(platform::LibraryTrack track, AudioSource source, LibraryImportDone done) {
  LibraryImportResult result;
  // The row too is written here: its commit waits for the disk (behind the
  // copy just written, that can take a second or more) and for any other
  // connection's lock, and neither may hold the main loop.
  result.id = importIntoLibrary(std::move(track), source, &result.error);
  // The closure owns done and the result, because this worker's frame may be gone when the main
  // loop runs it. It is posted for failures too, and an empty done is allowed.
  platform::postToMain([done = std::move(done), result = std::move(result)] {
    if (done) done(result);
  });
}

void startLibraryImport(platform::LibraryTrack track, AudioSource source, LibraryImportDone done) {
  platform::globalQueueHighPriority().async(
      [track = std::move(track), source = std::move(source), done = std::move(done)]() mutable {
        importOnWorker(std::move(track), std::move(source), std::move(done));
      });
}

std::optional<int64_t> importIntoLibrary(platform::LibraryTrack track, const AudioSource& source, std::string* error) {
  const auto copyPath = copyIntoLibraryFiles(source, error);
  if (!copyPath) return std::nullopt;
  return addCopiedTrack(std::move(track), source, *copyPath, error);
}

}  // namespace hostapp
