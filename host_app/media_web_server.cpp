#include "host_app/media_web_server.h"

#include "platform/confined_open.h"
#include "platform/host_interfaces.h"
#include "platform/log.h"
#include "platform/path_util.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace hostapp {

namespace {

// Requests are few (an import fetches one file); a small pool of its own
// keeps the server off every other thread.
constexpr size_t kServerThreads = 4;
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr size_t kReadChunk = 64 * 1024;

struct ServerState {
  std::mutex mutex;  // serialises start and stop
  std::unique_ptr<httplib::Server> server;
  std::thread thread;  // runs the accept loop
  // Set by the thread when the accept loop has returned.
  std::shared_ptr<std::atomic<bool>> acceptEnded = std::make_shared<std::atomic<bool>>(true);
  int configuredPort = platform::host::kMediaWebServerPort;
  int boundPort = 0;
};

ServerState& state() {
  // Never destroyed: a server still running at exit must not meet a
  // destroyed state on its threads.
  static ServerState* s = new ServerState();
  return *s;
}

// An open file shared by the content provider's calls.
struct OpenFile {
  explicit OpenFile(int fd) : fd(fd) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

std::string contentTypeFor(const std::string& name) {
  std::string ext = platform::pathExtension(name);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "m4a") return "audio/mp4";
  if (ext == "aac") return "audio/aac";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  if (ext == "aif" || ext == "aiff") return "audio/aiff";
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  return "application/octet-stream";
}

// The part of the (decoded) request path below "/Media/Downloads/", when it
// names something that may lie in the directory: no "..", no NUL, no
// backslash games, not empty.
std::optional<std::string> relativePathOf(const std::string& requestPath) {
  const std::string base = std::string(platform::host::kMediaWebServerPath) + "/";
  if (requestPath.size() <= base.size() || requestPath.compare(0, base.size(), base) != 0) return std::nullopt;
  const std::string rel = requestPath.substr(base.size());
  if (rel.find('\0') != std::string::npos) return std::nullopt;
  size_t i = 0;
  while (i <= rel.size()) {
    const size_t j = std::min(rel.find('/', i), rel.size());
    if (rel.compare(i, j - i, "..") == 0 && j - i == 2) return std::nullopt;
    i = j + 1;
  }
  return rel;
}

// Stops the server and joins its threads.  The library's stop() does
// nothing until the accept loop has marked itself running, so a stop that
// follows a start at once waits for that first.
void stopLocked(ServerState& s) {
  if (s.server) {
    while (!s.server->is_running() && !*s.acceptEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.server->stop();
  }
  if (s.thread.joinable()) s.thread.join();
  s.server.reset();
  s.boundPort = 0;
}

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("Not Found\n", "text/plain");
}

void serveFile(const httplib::Request& req, httplib::Response& res) {
  const auto rel = relativePathOf(req.path);
  if (!rel) return notFound(res);
  // Beneath the root, no link followed, a regular file only.
  const std::string devicePath = std::string(platform::host::kMediaDownloadsDirectory) + "/" + *rel;
  std::error_code ec;
  uint64_t size = 0;
  platform::FileDescriptor fd = platform::openRegularFileForReading(devicePath, &ec, &size);
  if (!fd) return notFound(res);
  auto file = std::make_shared<OpenFile>(fd.release());

  if (!req.ranges.empty()) {
    // The library applies the ranges as parsed, so an end past the file
    // would promise bytes that are not there.  Clamp them to the file (the
    // request object is the library's own, non-const; it hands handlers a
    // const view) and refuse a request none of whose ranges can be met.
    auto& ranges = const_cast<httplib::Ranges&>(req.ranges);
    httplib::Ranges satisfiable;
    const ssize_t n = static_cast<ssize_t>(size);
    for (auto [first, last] : ranges) {
      if (first < 0) {  // the last `last` bytes
        if (last <= 0 || n == 0) continue;
        first = std::max<ssize_t>(0, n - last);
        last = n - 1;
      } else {
        if (first >= n) continue;
        if (last < 0 || last >= n) last = n - 1;
        if (last < first) continue;
      }
      satisfiable.emplace_back(first, last);
    }
    ranges = std::move(satisfiable);
    if (ranges.empty()) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("Range Not Satisfiable\n", "text/plain");
      return;
    }
  }
  res.set_header("Accept-Ranges", "bytes");
  res.set_content_provider(static_cast<size_t>(size), contentTypeFor(devicePath),
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             thread_local std::vector<char> buffer(kReadChunk);
                             const size_t want = std::min(length, buffer.size());
                             ssize_t got;
                             do {
                               got = ::pread(file->fd, buffer.data(), want, static_cast<off_t>(offset));
                             } while (got < 0 && errno == EINTR);
                             // A file that shrank under us ends the response short.
                             if (got <= 0) return false;
                             return sink.write(buffer.data(), static_cast<size_t>(got));
                           });
}

}  // namespace

void startMediaWebServer() {
  ServerState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.server && !*s.acceptEnded) return;
  // A server whose accept loop ended on its own is replaced.
  stopLocked(s);

  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server->set_read_timeout(kIoTimeout);
  server->set_write_timeout(kIoTimeout);
  server->set_keep_alive_timeout(5);
  server->set_payload_max_length(0);  // GET and HEAD only; no bodies
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would
  // let a second server (another host, another device root) share the port.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const std::string pattern = std::string(platform::host::kMediaWebServerPath) + "/.*";
  server->Get(pattern, serveFile);

  // Binding also listens: from here on the kernel queues connections, so
  // the server serves once this returns, and nothing waits for the accept
  // loop to come up (callers include the main loop).
  const int port = s.configuredPort;
  int bound = port;
  if (port == 0)
    bound = server->bind_to_any_port("127.0.0.1");
  else if (!server->bind_to_port("127.0.0.1", port))
    bound = -1;
  if (bound <= 0) {
    platform::Log("media web server: cannot listen on 127.0.0.1:%d", port);
    return;
  }

  httplib::Server* raw = server.get();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  s.thread = std::thread([raw, ended] {
    raw->listen_after_bind();
    *ended = true;
  });
  s.server = std::move(server);
  s.acceptEnded = std::move(ended);
  s.boundPort = bound;
}

void stopMediaWebServer() {
  ServerState& s = state();
  std::lock_guard lock(s.mutex);
  stopLocked(s);
}

bool mediaWebServerRunning() {
  ServerState& s = state();
  std::lock_guard lock(s.mutex);
  return s.server && !*s.acceptEnded;
}

int mediaWebServerPort() {
  ServerState& s = state();
  std::lock_guard lock(s.mutex);
  return s.server && !*s.acceptEnded ? s.boundPort : s.configuredPort;
}

void setMediaWebServerPortForTesting(int port) {
  ServerState& s = state();
  std::lock_guard lock(s.mutex);
  s.configuredPort = port;
}

}  // namespace hostapp
