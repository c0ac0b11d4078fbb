// The asynchronous socket against a plain TCP peer on loopback.
#include "platform/net/async_socket.h"
#include "platform/core/main_loop.h"
#include "tests/support/fake_receiver.h"
#include "tests/support/test_env.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace ferrox::test {
namespace {

using namespace std::chrono_literals;

// Runs the asynchronous socket against a scripted peer on loopback and compares what it reports
// with what the peer saw. A Recorder turns the socket's callbacks into one ordered list of strings
// such as "write 1", where the number is the tag given when the work was queued. Callbacks arrive
// while runUntil or runFor turns the loop, so a test queues work, turns the loop, then checks the
// list. The peer's first connection is addressed as 1. Several checks concern what must not
// appear, so they let the loop run for a while before looking.
std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// What the socket reported, in order.
struct Recorder {
  std::vector<std::string> events;
  std::vector<std::string> reads;
  // Counted apart from events because the number of partial writes depends on how much the kernel
  // takes at a time, which would spoil exact comparisons of the list.
  size_t partialWrites = 0;
  bool disconnected = false;

  // The callbacks capture this, so the Recorder must stay in place and outlive the socket. Tests
  // declare it first, which makes the socket go first when the scope ends.
  platform::AsyncSocketEvents handlers() {
    platform::AsyncSocketEvents e;
    e.onConnect = [this](const std::string& host, uint16_t port) { events.push_back("connect " + host); };
    e.onPartialWrite = [this](size_t, long) { ++partialWrites; };
    e.onWrite = [this](long tag) { events.push_back("write " + std::to_string(tag)); };
    e.onRead = [this](const std::vector<uint8_t>& data, long tag) {
      events.push_back("read " + std::to_string(tag));
      // Pushed together with the event, so reads[0] belongs to the first "read" entry in events.
      reads.emplace_back(data.begin(), data.end());
    };
    e.onDisconnect = [this](const std::string&) {
      events.push_back("disconnect");
      disconnected = true;
    };
    return e;
  }
};

class AsyncSocketTest : public DeviceTest {
 protected:
  // Connects a socket to the peer and waits until the peer has accepted.
  std::unique_ptr<platform::AsyncSocket> connected(Recorder& recorder, const std::string& host = "127.0.0.1") {
    auto socket = std::make_unique<platform::AsyncSocket>(recorder.handlers(), platform::mainExecutor());
    std::string error;
    EXPECT_TRUE(socket->connectToHost(host, peer_.port(), &error)) << error;
    EXPECT_TRUE(runUntil([&] { return socket->isConnected() && peer_.connectionCount() == 1; }));
    return socket;
  }

  void SetUp() override {
    // A fatal failure in the base SetUp returns from that function alone; the wrapper stops this
    // one as well.
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    peer_.setRawMode(true);
  }

  FakeReceiver peer_;
};

TEST_F(AsyncSocketTest, RefusesAnEmptyHostAtOnceAndDropsWorkOnAnUnstartedSocket) {
  Recorder recorder;
  platform::AsyncSocket socket(recorder.handlers(), platform::mainExecutor());
  EXPECT_TRUE(socket.isDisconnected());
  socket.writeData(bytes("never"), 1.0, 1);  // not started: dropped

  std::string error;
  EXPECT_FALSE(socket.connectToHost("", peer_.port(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(socket.isDisconnected());
  socket.writeData(bytes("dropped"), 1.0, 2);
  socket.readDataToData(bytes("\n"), 1.0, 2);
  runFor(100ms);
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(peer_.connectionCount(), 0);
}

TEST_F(AsyncSocketTest, WritesQueuedWhileConnectingRunInOrderAfterTheConnectEvent) {
  Recorder recorder;
  platform::AsyncSocket socket(recorder.handlers(), platform::mainExecutor());
  std::string error;
  ASSERT_TRUE(socket.connectToHost("127.0.0.1", peer_.port(), &error)) << error;
  EXPECT_FALSE(socket.isDisconnected());  // connecting counts as live
  socket.writeData(bytes("ab"), 1.0, 1);
  socket.writeData({}, 1.0, 7);  // empty: ignored
  socket.writeData(bytes("cd"), 1.0, 2);
  EXPECT_TRUE(recorder.events.empty()) << "events come from the loop, not from the call";

  ASSERT_TRUE(runUntil([&] { return recorder.events.size() == 3 && peer_.stream(1) == "abcd"; }));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"connect 127.0.0.1", "write 1", "write 2"}));
}

TEST_F(AsyncSocketTest, ReadUpToADelimiterArrivingInPiecesKeepsTheRestBuffered) {
  Recorder recorder;
  auto socket = connected(recorder);
  socket->readDataToData(bytes("\r\n\r\n"), 5.0, 2);
  peer_.send(1, "HTTP/1.1 200");
  runFor(30ms);
  // This piece ends with three of the four delimiter bytes, so the match must carry over to the
  // next arrival. The pauses keep the pieces from arriving as one.
  peer_.send(1, " OK\r\n\r");
  runFor(30ms);
  EXPECT_TRUE(recorder.reads.empty());
  // The first byte completes the first delimiter. What follows is a second complete block and then
  // "tail", which has no delimiter.
  peer_.send(1, "\nrest\r\n\r\ntail");
  ASSERT_TRUE(runUntil([&] { return recorder.reads.size() == 1; }));
  EXPECT_EQ(recorder.reads[0], "HTTP/1.1 200 OK\r\n\r\n");

  // The next read is satisfied from what is buffered, without more input,
  // and still not from inside the call.
  socket->readDataToData(bytes("\r\n\r\n"), 5.0, 3);
  EXPECT_EQ(recorder.reads.size(), 1u);
  ASSERT_TRUE(runUntil([&] { return recorder.reads.size() == 2; }));
  EXPECT_EQ(recorder.reads[1], "rest\r\n\r\n");
  EXPECT_EQ(recorder.events.back(), "read 3");
  EXPECT_TRUE(socket->isConnected());
}

TEST_F(AsyncSocketTest, WritesAndReadsRunAtTheSameTime) {
  Recorder recorder;
  auto socket = connected(recorder);
  // A read waits for its delimiter while writes behind it go out.
  socket->readDataToData(bytes("\n"), 5.0, 1);
  socket->writeData(bytes("first"), 1.0, 2);
  socket->writeData(bytes("second"), 1.0, 3);
  // The newline that read 1 waits for is sent after this point, so a single queue shared by reads
  // and writes would stall here.
  ASSERT_TRUE(runUntil([&] { return peer_.stream(1) == "firstsecond"; }));
  EXPECT_TRUE(recorder.reads.empty());
  peer_.send(1, "line\n");
  ASSERT_TRUE(runUntil([&] { return recorder.reads.size() == 1; }));
  EXPECT_EQ(recorder.reads[0], "line\n");
}

TEST_F(AsyncSocketTest, AnExpiredReadTimeoutClosesTheConnection) {
  Recorder recorder;
  auto socket = connected(recorder);
  // Bytes do arrive, but just half of the delimiter, so the read still expires and the partial
  // line is not delivered.
  socket->readDataToData(bytes("\r\n\r\n"), 0.15, 2);
  peer_.send(1, "HTTP/1.1 200 OK\r\n");  // never finished
  ASSERT_TRUE(runUntil([&] { return recorder.disconnected; }, 5s));
  EXPECT_TRUE(recorder.reads.empty());
  EXPECT_TRUE(socket->isDisconnected());
  // The socket knows of its own close before the peer has necessarily seen it, hence a second
  // wait.
  EXPECT_TRUE(runUntil([&] { return peer_.closedByClient(1); }));
  // Closed: later work is dropped without an event.
  const size_t before = recorder.events.size();
  socket->writeData(bytes("ok"), 1.0, 10);
  runFor(50ms);
  EXPECT_EQ(recorder.events.size(), before);
}

TEST_F(AsyncSocketTest, AnExpiredWriteTimeoutClosesTheConnection) {
  Recorder recorder;
  auto socket = connected(recorder);
  peer_.setReading(false);
  // With the peer not reading, the kernel buffers fill up and the write stalls; 64 MiB is far more
  // than they are expected to hold.
  socket->writeData(std::vector<uint8_t>(64 * 1024 * 1024, 'x'), 0.3, 2);
  ASSERT_TRUE(runUntil([&] { return recorder.disconnected; }, 10s));
  // Some bytes left before the stall, so progress was reported although the write itself never
  // completed.
  EXPECT_GT(recorder.partialWrites, 0u);
  for (const auto& e : recorder.events) EXPECT_NE(e, "write 2");
  EXPECT_TRUE(socket->isDisconnected());
}

TEST_F(AsyncSocketTest, AHeaderWithoutDelimiterPastTheCapClosesTheConnection) {
  Recorder recorder;
  auto socket = connected(recorder);
  // The long timeout keeps expiry out of the picture, so that the length cap is what ends the
  // connection.
  socket->readDataToData(bytes("\r\n\r\n"), 30.0, 2);
  peer_.send(1, std::string(platform::AsyncSocket::kDefaultMaxReadLength + 10, 'h'));
  ASSERT_TRUE(runUntil([&] { return recorder.disconnected; }));
  EXPECT_TRUE(recorder.reads.empty());
  EXPECT_TRUE(runUntil([&] { return peer_.closedByClient(1); }));
}

TEST_F(AsyncSocketTest, DisconnectAfterReadingAndWritingFinishesQueuedWritesThenCloses) {
  Recorder recorder;
  auto socket = connected(recorder);
  const std::string big(1024 * 1024, 'b');
  socket->writeData(bytes(big), 5.0, 4);
  // Asks for a close once the queue is empty; the megabyte queued above must still arrive whole.
  socket->disconnectAfterReadingAndWriting();
  socket->writeData(bytes("late"), 1.0, 5);  // refused from now on
  socket->readDataToData(bytes("\n"), 1.0, 6);
  ASSERT_TRUE(runUntil([&] { return recorder.disconnected && peer_.closedByClient(1); }));
  EXPECT_EQ(peer_.stream(1), big);
  // Tags 5 and 6 were queued after the request to close, so neither shows up.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"connect 127.0.0.1", "write 4", "disconnect"}));
  EXPECT_TRUE(socket->isDisconnected());
  socket->disconnectAfterReadingAndWriting();  // a second time: no effect
  runFor(30ms);
  EXPECT_EQ(recorder.events.size(), 3u);
}

TEST_F(AsyncSocketTest, APeerThatClosesIsNoticedWithoutAQueuedRead) {
  Recorder recorder;
  auto socket = connected(recorder);
  // No read is pending, so the socket must watch for the end of the stream by itself.
  peer_.dropConnection(1);
  ASSERT_TRUE(runUntil([&] { return socket->isDisconnected(); }));
  EXPECT_TRUE(recorder.disconnected);
}

TEST_F(AsyncSocketTest, ReleasingTheSocketClosesTheConnectionAndEndsEvents) {
  Recorder recorder;
  auto socket = connected(recorder);
  socket->readDataToData(bytes("\n"), 5.0, 1);
  // Leaves a read and a large write unfinished when the socket is destroyed.
  socket->writeData(std::vector<uint8_t>(8 * 1024 * 1024, 'w'), 5.0, 2);
  const size_t before = recorder.events.size();
  socket.reset();
  ASSERT_TRUE(runUntil([&] { return peer_.closedByClient(1); }));
  // This is the delimiter read 1 was waiting for; a callback still alive would now add "read 1".
  peer_.send(1, "line\n");
  runFor(50ms);
  EXPECT_EQ(recorder.events.size(), before);
  // Destroying the socket reports no disconnect, unlike a timeout or a close by the peer.
  EXPECT_FALSE(recorder.disconnected);
}

TEST_F(AsyncSocketTest, AFailedAttemptClosesSilentlyAndDiscardsQueuedWork) {
  // A port nobody listens on: bound, then closed again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);

  Recorder recorder;
  platform::AsyncSocket socket(recorder.handlers(), platform::mainExecutor());
  std::string error;
  ASSERT_TRUE(socket.connectToHost("127.0.0.1", ntohs(addr.sin_port), &error));
  socket.writeData(bytes("play"), 1.0, 2);
  ASSERT_TRUE(runUntil([&] { return recorder.disconnected; }));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"disconnect"}));
  EXPECT_TRUE(socket.isDisconnected());
}

TEST_F(AsyncSocketTest, ResolvesHostNamesWithoutBlockingTheLoop) {
  Recorder recorder;
  auto socket = connected(recorder, "localhost");
  socket->writeData(bytes("hi"), 1.0, 1);
  ASSERT_TRUE(runUntil([&] { return peer_.stream(1) == "hi"; }));
  // The event carries the host as the caller gave it, not the address it resolved to.
  EXPECT_EQ(recorder.events.front(), "connect localhost");
}

}  // namespace
}  // namespace ferrox::test
