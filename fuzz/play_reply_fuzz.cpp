// The "/play" reply as the receiver connection reads it, from any bytes a
// receiver sends in any pieces: the first byte of the input sets the size
// of the pieces, the rest is what the receiver writes before it closes its
// end.  The read for the reply header hands over exactly the bytes up to
// and including the first CR LF CR LF, when that ends within the read's
// limit, and nothing otherwise; the text the session decodes from it is
// UTF-8 and holds "HTTP/1.1 200 OK" exactly when the bytes do.
// The receiver's end listens on loopback in a network namespace of the
// target's own, made before the first input: no other process can reach
// the listener, and it reaches nothing else.
#include "platform/core/main_loop.h"
#include "platform/core/utf8.h"
#include "platform/net/async_socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kOK = "HTTP/1.1 200 OK";

// Moves the process into a network namespace of its own (as root, or as
// root of a user namespace of its own) and brings its loopback up.
// Exits with 77, the tests' "skipped", when the machine allows neither.
void isolateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "play_reply: cannot make a network namespace: %s\n", std::strerror(errno));
      std::exit(77);
    }
    // Map the user as root of the new namespace, which may then configure
    // its network.
    auto write = [](const char* path, const std::string& text) {
      if (FILE* f = std::fopen(path, "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
      }
    };
    write("/proc/self/setgroups", "deny");
    write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  if (!up) {
    std::fprintf(stderr, "play_reply: cannot bring up loopback in the namespace: %s\n", std::strerror(errno));
    std::exit(77);
  }
  ::close(s);
}

// A listener on loopback, made once; every input connects to it.
int listener(uint16_t& port) {
  static uint16_t boundPort = 0;
  static const int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 64) != 0) std::abort();
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort = ntohs(addr.sin_port);
    platform::setMainThread();
    return s;
  }();
  port = boundPort;
  return fd;
}

bool isUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Runs the main loop one handler at a time until pred holds (the loop's
// own helper runs for slices of 10 ms, too long for every input).
bool runUntil(const std::function<bool()>& pred) {
  auto& loop = platform::mainContext();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    loop.restart();
    loop.run_one_for(10ms);
  }
  return pred();
}

}  // namespace

// Before libFuzzer starts any thread of its own: a user namespace takes
// only a process of one thread.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  isolateNetwork();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] * 64u;
  const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);
  uint16_t port = 0;
  const int listenFd = listener(port);

  std::optional<std::string> reply;
  bool closed = false;
  platform::AsyncSocketEvents events;
  events.onRead = [&](const std::vector<uint8_t>& bytes, long) {
    if (reply) std::abort();  // one read, one event
    reply.emplace(bytes.begin(), bytes.end());
  };
  events.onDisconnect = [&](const std::string&) { closed = true; };
  auto socket = std::make_unique<platform::AsyncSocket>(std::move(events), platform::mainExecutor());
  std::string error;
  if (!socket->connectToHost("127.0.0.1", port, &error)) std::abort();
  socket->readDataToData(std::vector<uint8_t>(kHeaderEnd.begin(), kHeaderEnd.end()), 15.0, 2);
  if (!runUntil([&] { return socket->isConnected() || closed; })) std::abort();
  const int peer = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) std::abort();
  for (size_t at = 0; at < sent.size(); at += piece) {
    const std::string_view part = sent.substr(at, piece);
    if (::send(peer, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) break;
    // The socket takes what has arrived before the next piece is sent.
    platform::mainContext().restart();
    platform::mainContext().poll();
  }
  ::shutdown(peer, SHUT_WR);
  if (!runUntil([&] { return reply || closed; })) std::abort();
  ::close(peer);

  const size_t end = sent.find(kHeaderEnd);
  const bool complete = end != std::string_view::npos && end + kHeaderEnd.size() <= socket->kDefaultMaxReadLength;
  if (complete != reply.has_value()) std::abort();
  socket.reset();
  platform::mainContext().restart();
  platform::mainContext().poll();
  if (!reply) return 0;
  if (*reply != sent.substr(0, end + kHeaderEnd.size())) std::abort();

  const std::string text = platform::decodeUTF8Lossy(reply->data(), reply->size());
  if (!isUTF8(text)) std::abort();
  if ((text.find(kOK) != std::string::npos) != (reply->find(kOK) != std::string::npos)) std::abort();
  return 0;
}
