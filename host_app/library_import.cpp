#include "host_app/library_import.h"

#include "host_app/safe_path.h"
#include "platform/background_queue.h"
#include "platform/device_root.h"
#include "platform/main_loop.h"
#include "platform/path_util.h"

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

// A file being written beside its target: removed unless committed.
class PartFile {
 public:
  explicit PartFile(const std::string& target) : target_(target) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.part", static_cast<unsigned long long>(rng()));
    path_ = target + suffix;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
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
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return false;
    if (::rename(path_.c_str(), target_.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

constexpr const char* kStopped = "stopped: the host is shutting down";

bool stopRequested() { return platform::globalQueueHighPriority().stopRequested(); }

size_t writeToPart(char* data, size_t size, size_t count, void* userdata) {
  auto* part = static_cast<PartFile*>(userdata);
  const size_t n = size * count;
  return part->write(data, n) ? n : 0;  // a short count aborts the transfer
}

// Non-zero aborts the transfer.
int abortWhenStopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stopRequested() ? 1 : 0; }

bool copyToFile(int from, const std::string& machinePath, std::string* error) {
  PartFile part(machinePath);
  if (!part.ok()) {
    if (error) *error = "cannot create " + machinePath + ": " + std::strerror(errno);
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
    if (stopRequested()) {
      if (error) *error = kStopped;
      return false;
    }
    if (!part.write(buf.data(), static_cast<size_t>(got))) {
      if (error) *error = "cannot write " + machinePath + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!part.commit()) {
    if (error) *error = "cannot write " + machinePath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The real path of a device path's file, when it lies inside the root.
std::optional<std::string> resolveDevicePath(const std::string& devicePath, std::string* error) {
  auto real = resolveInside(platform::deviceRoot(), platform::hostPath(devicePath));
  if (!real && error) *error = "no file " + devicePath + " inside the device";
  return real;
}

// The extension for the library's copy: from the source's last component.
std::string sourceExtension(const AudioSource& source) {
  if (source.url.empty()) return platform::pathExtension(source.devicePath);
  std::string path = source.url;
  if (const size_t cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  return platform::pathExtension(path);
}

}  // namespace

bool fetchToFile(const std::string& url, const std::string& machinePath, std::string* error,
                 std::chrono::seconds connectTimeout, std::chrono::seconds stallTimeout) {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Only absolute http(s) URLs: curl would guess a scheme for anything else.
  auto hasScheme = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  if (!hasScheme("http://") && !hasScheme("https://")) {
    if (error) *error = "not an http URL: " + url;
    return false;
  }

  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) {
    if (error) *error = "cannot create an HTTP request";
    return false;
  }
  PartFile part(machinePath);
  if (!part.ok()) {
    if (error) *error = "cannot create " + machinePath + ": " + std::strerror(errno);
    return false;
  }
  char curlError[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTimeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeToPart);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &part);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abortWhenStopping);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    if (error) *error = url + ": " + kStopped;
    return false;
  }
  if (rc != CURLE_OK) {
    if (error) *error = url + ": " + (curlError[0] ? curlError : curl_easy_strerror(rc));
    return false;
  }
  if (!part.commit()) {
    if (error) *error = "cannot write " + machinePath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> readDeviceFileInsideRoot(const std::string& devicePath, std::string* error) {
  const auto real = resolveDevicePath(devicePath, error);
  if (!real) return std::nullopt;
  long long size = 0;
  const int fd = openRegularFileNoFollow(*real, &size);
  if (fd < 0) {
    if (error) *error = "cannot open " + devicePath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(size));
  uint8_t buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int readError = got < 0 ? errno : 0;
      ::close(fd);
      if (readError) {
        if (error) *error = "cannot read " + devicePath + ": " + std::strerror(readError);
        return std::nullopt;
      }
      return bytes;
    }
    bytes.insert(bytes.end(), buf, buf + got);
  }
}

namespace {

// The copy or fetch: a new file in the library's directory holding the
// source's bytes; its device path, or none with *error set.
std::optional<std::string> copyIntoLibraryFiles(const AudioSource& source, std::string* error) {
  const std::string copyPath = platform::MusicLibrary::newFilePath(sourceExtension(source));
  const std::string copyMachinePath = platform::hostPath(copyPath);
  if (!source.url.empty()) {
    if (!fetchToFile(source.url, copyMachinePath, error)) return std::nullopt;
    return copyPath;
  }
  const auto real = resolveDevicePath(source.devicePath, error);
  if (!real) return std::nullopt;
  const int fd = openRegularFileNoFollow(*real, nullptr);
  if (fd < 0) {
    if (error) *error = "cannot open " + source.devicePath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const bool copied = copyToFile(fd, copyMachinePath, error);
  ::close(fd);
  if (!copied) return std::nullopt;
  return copyPath;
}

// The row for a copy already in place; the copy goes again when the row
// cannot be added.
std::optional<int64_t> addCopiedTrack(platform::LibraryTrack track, const AudioSource& source, const std::string& copyPath,
                                      std::string* error) {
  track.filePath = copyPath;
  track.sourceURL = source.url;
  if (track.sourcePath.empty()) track.sourcePath = source.devicePath;
  std::optional<int64_t> id;
  if (auto library = platform::MusicLibrary::open(false, error)) id = library->addTrack(track, error);
  if (!id) ::unlink(platform::hostPath(copyPath).c_str());
  return id;
}

}  // namespace

std::optional<std::string> unimportableFileProblem(const std::string& devicePath) {
  std::string error;
  const auto real = resolveDevicePath(devicePath, &error);
  if (!real) return error;
  const int fd = openRegularFileNoFollow(*real, nullptr);
  if (fd < 0) return "cannot open " + devicePath + ": " + std::strerror(errno);
  ::close(fd);
  return std::nullopt;
}

void importOnWorker(platform::LibraryTrack track, AudioSource source, LibraryImportDone done) {
  LibraryImportResult result;
  // The row too is written here: its commit waits for the disk (behind the
  // copy just written, that can take a second or more) and for any other
  // connection's lock, and neither may hold the main loop.
  result.id = importIntoLibrary(std::move(track), source, &result.error);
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
