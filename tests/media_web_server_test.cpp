// The host's media web server: what it serves from the downloads directory,
// byte ranges, what it refuses, and starting it from many threads.
//
// ferrox-test-lock: media-web-server-port  (some tests take the product's port)
#include "host_app/media_web_server.h"
#include "platform/host_interfaces.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using platform::host::kMediaWebServerPort;

constexpr const char* kDownloads = "/var/mobile/Media/Downloads";

// Sends one raw request line, so the path reaches the server exactly as
// written (no client clean-up of "..").  The status code, or -1.
int rawGetStatus(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      if (n > 12) {
        buf[n] = '\0';
        if (std::string(buf, 9) == "HTTP/1.1 ") status = std::atoi(buf + 9);
      }
    }
  }
  ::close(fd);
  return status;
}

// Sends bytes on a new connection and reads until the server closes it (or
// 5 s pass): everything it answered.
std::string exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

class MediaWebServerTest : public ferrox::test::DeviceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    writeMachineFile(std::string(kDownloads) + "/digits.m4a", "0123456789");
    writeMachineFile(std::string(kDownloads) + "/a b é.m4a", "spaced");
    writeMachineFile(std::string(kDownloads) + "/sub/inner.mp3", "inner");
    writeMachineFile(std::string(kDownloads) + "/empty.m4a", "");
    writeMachineFile("/var/mobile/Media/secret.txt", "secret");
    const fs::path downloads = machinePath(kDownloads);
    fs::create_symlink(machinePath("/var/mobile/Media/secret.txt"), downloads / "link-out.m4a");
    fs::create_directory_symlink(machinePath("/var/mobile/Media"), downloads / "dir-out");
    fs::create_symlink(downloads / "digits.m4a", downloads / "link-in.m4a");
  }
  void TearDown() override {
    hostapp::stopMediaWebServer();
    hostapp::setMediaWebServerPortForTesting(kMediaWebServerPort);
    DeviceTest::TearDown();
  }
  // Starts the server on a free port of its own.
  int startOnAnyPort() {
    hostapp::setMediaWebServerPortForTesting(0);
    hostapp::startMediaWebServer();
    EXPECT_TRUE(hostapp::mediaWebServerRunning());
    return hostapp::mediaWebServerPort();
  }
  static httplib::Client client(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    return c;
  }
};

TEST_F(MediaWebServerTest, ServesAFileOfTheDirectoryWholeAndByRange) {
  const int port = startOnAnyPort();
  auto c = client(port);
  auto whole = c.Get("/Media/Downloads/digits.m4a");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/mp4");

  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},  // an end past the file is cut to it
      {"bytes=-50", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, nullptr, "bytes */10"},
      {"bytes=20-30", 416, nullptr, "bytes */10"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    auto res = c.Get("/Media/Downloads/digits.m4a", {{"Range", tc.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    if (tc.body) {
      EXPECT_EQ(res->body, tc.body);
    }
    EXPECT_EQ(res->get_header_value("Content-Range"), tc.contentRange);
  }
}

TEST_F(MediaWebServerTest, SeveralRangesComeAsOnePartEachOverlapsMergedAndMoreThanSixteenRefused) {
  const int port = startOnAnyPort();
  auto c = client(port);
  auto two = c.Get("/Media/Downloads/digits.m4a", {{"Range", "bytes=5-6,0-1"}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 206);
  const std::string type = two->get_header_value("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string part = "\r\nContent-Type: audio/mp4\r\nContent-Range: ";
  EXPECT_EQ(two->body, "\r\n--" + boundary + part + "bytes 0-1/10\r\n\r\n01" + "\r\n--" + boundary + part +
                           "bytes 5-6/10\r\n\r\n56" + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(two->get_header_value("Content-Length"), std::to_string(two->body.size()));

  auto overlapping = c.Get("/Media/Downloads/digits.m4a", {{"Range", "bytes=0-4,2-6,6-7"}});
  ASSERT_TRUE(overlapping);
  EXPECT_EQ(overlapping->status, 206);
  EXPECT_EQ(overlapping->body, "01234567");
  EXPECT_EQ(overlapping->get_header_value("Content-Range"), "bytes 0-7/10");

  std::string many = "bytes=0-";
  for (int i = 0; i < 2000; ++i) many += ",0-";
  auto refused = c.Get("/Media/Downloads/digits.m4a", {{"Range", many}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 416);
  EXPECT_EQ(refused->get_header_value("Content-Range"), "bytes */10");
  EXPECT_EQ(log_.count("media web server: GET /Media/Downloads/digits.m4a: Range refused: more than 16 ranges"), 1u);
}

TEST_F(MediaWebServerTest, AnswersRequestsOfOneConnectionInTurnAndRefusesWhatItCannotServe) {
  const int port = startOnAnyPort();
  // Two requests sent at once on one connection: answered in order, the
  // second (HEAD) without a body, then the connection ends as it asked.
  const std::string both =
      exchange(port,
               "GET /Media/Downloads/digits.m4a HTTP/1.1\r\nHost: x\r\n\r\n"
               "HEAD /Media/Downloads/digits.m4a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const size_t second = both.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << both;
  const std::string first = both.substr(0, second), head = both.substr(second);
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 14), "\r\n\r\n0123456789");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");  // no body

  struct Case {
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"POST /Media/Downloads/digits.m4a HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 "},
      {"GET /Media/Downloads/digits.m4a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413 "},
      {"GET /Media/Downloads/digits.m4a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 413 "},
      {"GET /Media/Downloads/digits.m4a HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /Media/Downloads/digits.m4a HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /Media/Downloads/digits.m4a HTTP/1.1\r\nX: " + std::string(20000, 'a'), "HTTP/1.1 431 "},  // never ends
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 60));
    // Each is answered and the connection closed (exchange reads to the end).
    EXPECT_EQ(exchange(port, tc.request).substr(0, 13), tc.status);
  }
  // The server still serves.
  EXPECT_EQ(rawGetStatus(port, "/Media/Downloads/digits.m4a"), 200);
}

TEST_F(MediaWebServerTest, ARequestWithAnAmbiguousBodyIsRefusedAndItsBodyNeverAnsweredAsARequest) {
  const int port = startOnAnyPort();
  // A body that is a request of its own: a server taking the first length
  // would answer it as a second request on the connection.
  const std::string smuggled = "GET /Media/Downloads/digits.m4a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = std::to_string(smuggled.size());
  const std::string heads[] = {
      "Content-Length: 0\r\nContent-Length: " + length + "\r\n",
      "Content-Length: " + length + "\r\nContent-Length: 0\r\n",
      "Content-Length: 0, " + length + "\r\n",
      "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n",
  };
  for (const auto& fields : heads) {
    SCOPED_TRACE(fields);
    const std::string request = "GET /Media/Downloads/empty.m4a HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + smuggled;
    const std::string answer = exchange(port, request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    // One answer only, and the connection ended (exchange read to its end).
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    EXPECT_EQ(answer.find("0123456789"), std::string::npos) << answer;
  }
  EXPECT_EQ(log_.count("media web server: GET /Media/Downloads/empty.m4a: bad request framing: Content-Length fields "
                       "that differ; connection closed"),
            2u);
}

TEST_F(MediaWebServerTest, ServesOnlyRegularFilesInsideTheDirectory) {
  const int port = startOnAnyPort();
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/Media/Downloads/a%20b%20%C3%A9.m4a", 200},  // decoded before it is looked up
      {"/Media/Downloads/sub/inner.mp3", 200},
      {"/Media/Downloads/link-in.m4a", 404},  // no link under the root is followed, even one that stays inside
      {"/Media/Downloads/empty.m4a", 200},
      {"/Media/Downloads/missing.m4a", 404},
      {"/Media/Downloads/sub", 404},  // a directory
      {"/Media/Downloads/", 404},
      {"/Media/Downloads", 404},
      {"/Media/secret.txt", 404},
      {"/Media/Downloads/../secret.txt", 404},
      {"/Media/Downloads/sub/../../secret.txt", 404},
      {"/Media/Downloads/%2e%2e/secret.txt", 404},
      {"/Media/Downloads/%2E%2E%2Fsecret.txt", 404},
      {"/Media/Downloads/sub/%2e%2e/%2e%2e/secret.txt", 404},
      {"/Media/Downloads/link-out.m4a", 404},        // a link to a file outside
      {"/Media/Downloads/dir-out/secret.txt", 404},  // through a linked directory
      {"/Media/Downloads/digits.m4a%00.txt", 404},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    EXPECT_EQ(rawGetStatus(port, tc.target), tc.status);
  }
  // The one that is served comes whole.
  auto res = client(port).Get("/Media/Downloads/a%20b%20%C3%A9.m4a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "spaced");
}

TEST_F(MediaWebServerTest, StartsOnceFromManyThreadsOnTheProductPortAndAgainAfterAStop) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { hostapp::startMediaWebServer(); });
  for (auto& t : threads) t.join();

  // One server bound the port: a second bind would have failed and said so.
  EXPECT_TRUE(hostapp::mediaWebServerRunning());
  EXPECT_EQ(hostapp::mediaWebServerPort(), kMediaWebServerPort);
  EXPECT_EQ(log_.indexOfPrefix("media web server: cannot listen"), -1);
  // Starting it again while it runs changes nothing.
  hostapp::startMediaWebServer();
  EXPECT_EQ(log_.indexOfPrefix("media web server: cannot listen"), -1);
  // Served from the server's own threads: this thread runs no loop.
  auto res = client(kMediaWebServerPort).Get("/Media/Downloads/digits.m4a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "0123456789");

  hostapp::stopMediaWebServer();
  EXPECT_FALSE(hostapp::mediaWebServerRunning());
  EXPECT_EQ(rawGetStatus(kMediaWebServerPort, "/Media/Downloads/digits.m4a"), -1);
  hostapp::startMediaWebServer();
  EXPECT_EQ(rawGetStatus(kMediaWebServerPort, "/Media/Downloads/digits.m4a"), 200);
}

TEST_F(MediaWebServerTest, APortTakenByAnotherIsLoggedOnceAndStartReturns) {
  httplib::Server other;
  const int taken = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  hostapp::setMediaWebServerPortForTesting(taken);
  hostapp::startMediaWebServer();
  EXPECT_FALSE(hostapp::mediaWebServerRunning());
  EXPECT_EQ(
      log_.count("media web server: cannot listen on 127.0.0.1:" + std::to_string(taken) + ": Address already in use"),
      1u);
}

// A server in a child process of its own with a low descriptor limit; it
// runs until the test closes its end of the pipe.  fillProcess: once it
// listens, the rest of the process takes every descriptor left, so that
// the server's accepts fail.
class LimitedServer {
 public:
  LimitedServer(rlim_t descriptors, bool fillProcess) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const rlimit limit{descriptors, descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
      hostapp::setMediaWebServerPortForTesting(0);
      hostapp::startMediaWebServer();
      const int port = hostapp::mediaWebServerRunning() ? hostapp::mediaWebServerPort() : 0;
      if (fillProcess)
        while (::dup(ready[1]) >= 0) {
        }
      if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      hostapp::stopMediaWebServer();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ > 0 && ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~LimitedServer() { stop(); }
  int port() const { return port_; }
  // Ends the server; its exit status (0 when it stopped cleanly).
  int stop() {
    if (pid_ <= 0) return -1;
    ::close(hold_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int port_ = 0;
};

TEST_F(MediaWebServerTest, ClientsThatNeverReadLockNoFreshClientOutAtALowDescriptorLimit) {
  // Larger than every buffer between server and client: its reply stays
  // stuck while its client does not read, holding a socket and the file.
  {
    const int fd = ::open(machinePath(std::string(kDownloads) + "/large.m4a").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
    ::close(fd);
  }
  // The server's own share of descriptors spent by its connections; and
  // the whole process out of them, so that only the reserve lets an
  // accept through.
  for (const bool fillProcess : {false, true}) {
    SCOPED_TRACE(fillProcess ? "the process is out of descriptors" : "the server's share is spent");
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks that come with it open a pipe to probe
    // memory, and take a process without a free descriptor for a fault.
    if (fillProcess) continue;
#endif
    LimitedServer server(256, fillProcess);
    ASSERT_GT(server.port(), 0);
    const int port = server.port();

    std::vector<int> stuck;
    for (int i = 0; i < 300; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      stuck.push_back(fd);
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      const std::string request = "GET /Media/Downloads/large.m4a HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    // Every one of them taken and its reply begun: their writes stall.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Each fresh client is answered while they hold on: served, since a
    // stuck one makes room; or, where the process has no descriptor even
    // for that, told so.
    const auto began = std::chrono::steady_clock::now();
    int served = 0;
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      auto res = client(port).Get("/Media/Downloads/digits.m4a");
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      if (res->status == 200) {
        EXPECT_EQ(res->body, "0123456789");
        ++served;
      } else {
        EXPECT_TRUE(fillProcess);
        EXPECT_EQ(res->status, 503);
        EXPECT_EQ(res->get_header_value("Retry-After"), "1");
      }
    }
    if (!fillProcess) EXPECT_EQ(served, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    for (int fd : stuck) ::close(fd);
    EXPECT_EQ(server.stop(), 0);
  }
}

}  // namespace
