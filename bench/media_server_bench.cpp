// The media web server under slow clients: how long a fresh GET of a
// 256 KiB file takes with nothing else connected (the baseline of this run),
// then with 500 connections that never send a byte and 64 that send their
// request head one byte every 250 ms, held throughout (one the server
// closes is opened again).  Prints
// p50 / p99 / largest time of each phase, the loaded/idle ratios, how many
// GETs were answered at all (each gives up after 5 s; three in a row
// given up end the phase), and the process's threads and resident memory
// under load.
//
// Usage: media_server_bench [REQUESTS [IDLE [TRICKLING]]]  (defaults: 40 GETs
// per phase, 500 idle, 64 trickling)
#include "host_app/media_web_server.h"
#include "platform/files/device_root.h"
#include "platform/files/file_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFileSize = 256 * 1024;
int kIdle = 500;
int kTrickling = 64;
constexpr auto kRequestLimit = std::chrono::seconds(5);

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET on a new connection, read to its end; the time it took, or none
// when it failed or took longer than the limit.
std::optional<double> timedGet(int port) {
  const auto start = Clock::now();
  const auto deadline = start + kRequestLimit;
  const int fd = connectTo(port);
  if (fd < 0) return std::nullopt;
  const std::string request = "GET /Media/Downloads/song.m4a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string response;
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t head = response.find("\r\n\r\n");
  if (response.compare(0, 12, "HTTP/1.1 200") != 0 || head == std::string::npos ||
      response.size() - head - 4 != kFileSize)
    return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Phase {
  std::vector<double> times;
  int asked = 0;
};

Phase runPhase(int port, int requests) {
  Phase phase;
  int failedInARow = 0;
  for (int i = 0; i < requests && failedInARow < 3; ++i) {
    ++phase.asked;
    if (auto t = timedGet(port)) {
      phase.times.push_back(*t);
      failedInARow = 0;
    } else {
      ++failedInARow;
    }
  }
  std::sort(phase.times.begin(), phase.times.end());
  return phase;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5));
  return sorted[i];
}

std::string procStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, std::strlen(key), key) == 0) return line.substr(std::strlen(key) + 1);
  return "?";
}

void print(const char* name, const Phase& phase) {
  std::printf("%-7s answered %d of %d   p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", name,
              static_cast<int>(phase.times.size()), phase.asked, percentile(phase.times, 0.5),
              percentile(phase.times, 0.99), phase.times.empty() ? 0.0 : phase.times.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  if (argc > 2) kIdle = std::max(0, std::atoi(argv[2]));
  if (argc > 3) kTrickling = std::max(0, std::atoi(argv[3]));
  // The clients and the server share this process: room for both ends.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  char pattern[] = "/tmp/ferrox-media-bench-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  platform::setDeviceRoot(root);
  platform::createDirectory("/var/mobile/Media/Downloads", true);
  platform::writeFileAtomically("/var/mobile/Media/Downloads/song.m4a", std::vector<uint8_t>(kFileSize, 'a'));
  hostapp::setMediaWebServerPortForTesting(0);
  hostapp::startMediaWebServer();
  if (!hostapp::mediaWebServerRunning()) {
    std::fprintf(stderr, "media_server_bench: the server did not start\n");
    return 1;
  }
  const int port = hostapp::mediaWebServerPort();

  const Phase idle = runPhase(port, requests);

  // The load is held for the whole phase: a connection the server closes
  // is opened again, and a trickling one starts its head again.  The bytes
  // of the trickling ones go out from a thread of their own, so a connect
  // that waits (the server's listen queue full) never holds them up.
  const std::string head = "GET /Media/Downloads/song.m4a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::mutex loadMutex;
  std::vector<int> held(kIdle, -1);
  std::vector<int> trickling(kTrickling, -1);
  // Closes the connections the server has closed (a read sees the end);
  // their slots go empty.  Under loadMutex.
  auto dropClosed = [](std::vector<int>& fds) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 0) <= 0) return 0;
    int dropped = 0;
    char buf[4096];
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;  // an answer; still open
      ::close(fds[i]);
      fds[i] = -1;
      ++dropped;
    }
    return dropped;
  };
  // Opens the empty slots, connecting outside the lock.
  auto fill = [&](std::vector<int>& fds, bool sendHead) {
    std::vector<size_t> empty;
    {
      std::lock_guard lock(loadMutex);
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i] < 0) empty.push_back(i);
    }
    for (size_t i : empty) {
      const int fd = connectTo(port);
      if (fd >= 0 && sendHead) ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      std::lock_guard lock(loadMutex);
      fds[i] = fd;
    }
  };
  fill(held, false);
  fill(trickling, true);
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread trickle([&] {
    while (!stop) {
      {
        std::lock_guard lock(loadMutex);
        for (int fd : trickling)
          if (fd >= 0) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::thread refill([&] {
    while (!stop) {
      {
        std::lock_guard lock(loadMutex);
        reopened += dropClosed(held) + dropClosed(trickling);
      }
      fill(held, false);
      fill(trickling, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const Phase loaded = runPhase(port, requests);
  const std::string threads = procStatus("Threads:");
  const std::string rss = procStatus("VmRSS:");
  stop = true;
  trickle.join();
  refill.join();
  auto openCount = [](const std::vector<int>& fds) {
    return std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; });
  };
  const long heldOpen = openCount(held), tricklingOpen = openCount(trickling);
  for (int fd : held)
    if (fd >= 0) ::close(fd);
  for (int fd : trickling)
    if (fd >= 0) ::close(fd);
  hostapp::stopMediaWebServer();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  std::printf("media web server, GET of %zu KiB on a new connection; load: %d idle and %d trickling connections\n",
              kFileSize / 1024, kIdle, kTrickling);
  print("idle", idle);
  print("loaded", loaded);
  if (!idle.times.empty() && !loaded.times.empty()) {
    std::printf("loaded/idle   p50 %.2f   p99 %.2f\n", percentile(loaded.times, 0.5) / percentile(idle.times, 0.5),
                percentile(loaded.times, 0.99) / percentile(idle.times, 0.99));
  } else {
    std::printf("loaded/idle   none answered under load\n");
  }
  std::printf(
      "under load: threads %s, resident %s; the server closed %d load connections (opened again), "
      "%ld idle and %ld trickling open at the end\n",
      threads.c_str(), rss.c_str(), reopened.load(), heldOpen, tricklingOpen);
  return 0;
}
