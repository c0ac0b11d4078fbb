// ferrox-host and its media web server against other programs: when
// another program holds the port, imports read their files from the device
// and never take what that program serves; and slow clients holding
// hundreds of connections do not keep an import waiting.
//
// ferrox-test-lock: media-web-server-port  (the host serves on the product's port)
#include "hostapi/host_interfaces.h"
#include "platform/bus/message_center.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/child.h"
#include "tests/support/import_env.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::PlistDict;

constexpr const char* kSong = "/var/mobile/Media/Downloads/Song.m4a";

class HostWebServerTest : public ferrox::test::BusTest {
 protected:
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->stop(SIGTERM), 0);
    }
    BusTest::TearDown();
  }
  void import(const std::string& path) {
    const PlistDict payload{{"filePath", path}, {"duration", int64_t{1000}}};
    std::string error;
    ASSERT_TRUE(platform::MessageCenter::centerNamed("org.brel.ferrox")
                    ->sendMessageAndReceiveReply("org.brel.ferrox.import", &payload, 10s, &error))
        << error;
  }
  size_t linesStartingWith(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : host_->lines()) n += line.find(prefix) != std::string::npos;
    return n;
  }
  std::unique_ptr<ferrox::test::Child> host_;
};

TEST_F(HostWebServerTest, APortHeldByAnotherProgramNeverServesTheImports) {
  // Another program on the product's port, answering every request with
  // bytes of its own.
  asio::io_context io;
  asio::ip::tcp::acceptor other(io, {asio::ip::address_v4::loopback(), hostapi::kMediaWebServerPort});
  std::atomic<int> asked{0};
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nFOREIGN BYTES";
  std::function<void()> acceptNext = [&] {
    other.async_accept([&](const std::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      ++asked;
      auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      asio::async_write(*s, asio::buffer(reply), [s](const std::error_code&, size_t) {});
      acceptNext();
    });
  };
  acceptNext();
  std::thread answering([&] { io.run(); });

  writeMachineFile(kSong, "own bytes");
  writeMachineFile("/var/mobile/Media/Downloads/Second.m4a", "second");
  host_ = ferrox::test::startServingHost(root_);
  ASSERT_TRUE(host_);
  ASSERT_NO_FATAL_FAILURE(import(kSong));
  ASSERT_TRUE(host_->waitForOutput("import helper: " + std::string(kSong) + " added to the library", 20s));
  ASSERT_NO_FATAL_FAILURE(import("/var/mobile/Media/Downloads/Second.m4a"));
  ASSERT_TRUE(host_->waitForOutput("import helper: /var/mobile/Media/Downloads/Second.m4a added to the library", 20s));

  const auto tracks = ferrox::test::libraryTracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(readMachineFile(tracks[0].filePath), "own bytes");
  EXPECT_EQ(readMachineFile(tracks[1].filePath), "second");
  EXPECT_EQ(tracks[0].sourceURL, "");  // read from the device, not fetched
  EXPECT_EQ(asked.load(), 0);
  // Why, once, after the failure to listen.
  EXPECT_EQ(linesStartingWith("media web server: not listening (cannot listen on 127.0.0.1:52387: Address already "
                              "in use); imports read their files from the device"),
            1u);

  io.stop();
  answering.join();
}

// Connections that never send a byte, and ones that send their request head
// a byte every 250 ms, are opened and held (one the server closes is opened
// again) until stop() is called.
class SlowClients {
 public:
  SlowClients(int idle, int trickling)
      : held_(static_cast<size_t>(idle), -1), trickling_(static_cast<size_t>(trickling), -1) {
    fill();
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard lock(mutex_);
          for (int fd : trickling_)
            if (fd >= 0) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          dropClosed(held_);
          dropClosed(trickling_);
        }
        fill();
        std::this_thread::sleep_for(250ms);
      }
    });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (int fd : held_)
      if (fd >= 0) ::close(fd);
    for (int fd : trickling_)
      if (fd >= 0) ::close(fd);
  }
  size_t open() {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (int fd : held_) n += fd >= 0;
    for (int fd : trickling_) n += fd >= 0;
    return n;
  }

 private:
  static int connectToServer() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(hostapi::kMediaWebServerPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  static void dropClosed(std::vector<int>& fds) {
    char buf[256];
    for (int& fd : fds) {
      if (fd < 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  void fill() {
    const std::string head = "GET /Media/Downloads/Song.m4a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (auto* fds : {&held_, &trickling_}) {
      for (size_t i = 0; i < fds->size(); ++i) {
        {
          std::lock_guard lock(mutex_);
          if ((*fds)[i] >= 0) continue;
        }
        const int fd = connectToServer();
        if (fd >= 0 && fds == &trickling_) ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::lock_guard lock(mutex_);
        (*fds)[i] = fd;
      }
    }
  }

  std::mutex mutex_;
  std::vector<int> held_, trickling_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(HostWebServerTest, AnImportIsServedWhileHundredsOfSlowClientsHoldConnections) {
  writeMachineFile(kSong, "first");
  writeMachineFile("/var/mobile/Media/Downloads/Later.m4a", "later");
  host_ = ferrox::test::startServingHost(root_);
  ASSERT_TRUE(host_);
  // The first import starts the server.
  ASSERT_NO_FATAL_FAILURE(import(kSong));
  ASSERT_TRUE(host_->waitForOutput("import helper: " + std::string(kSong) + " added to the library", 20s));

  SlowClients slow(500, 64);
  ASSERT_TRUE(ferrox::test::runUntil([&] { return slow.open() == 564; }, 10s)) << slow.open() << " open";
  ASSERT_NO_FATAL_FAILURE(import("/var/mobile/Media/Downloads/Later.m4a"));
  // The slow clients stay all the while (one the server closes comes back).
  ASSERT_TRUE(host_->waitForOutput("import helper: /var/mobile/Media/Downloads/Later.m4a added to the library", 20s));
  const auto tracks = ferrox::test::libraryTracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(readMachineFile(tracks[1].filePath), "later");
  EXPECT_NE(tracks[1].sourceURL, "");  // taken through the server
}

}  // namespace
