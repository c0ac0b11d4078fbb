// A receiver of the tests' own, on port 0 of a loopback address (or of an
// address in a network namespace the test made): it speaks HTTP/1.1,
// records every request and what follows "/play" on its connection (the
// "ok" writes), and answers as the test scripts it.  It can also act as a
// plain TCP peer (raw mode) for the socket tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ferrox::test {

class FakeReceiver {
 public:
  struct Request {
    int connection = 0;  // 1 for the first connection accepted, and so on
    std::string method;
    std::string target;  // path and query, as sent
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;
    std::string raw;                         // the request line to the end of the body
    size_t streamBytesOnPlayConnection = 0;  // bytes after "/play" received by then
    std::optional<std::string> header(std::string_view name) const;
  };

  struct Reply {
    struct Step {
      std::chrono::milliseconds delay;
      std::string bytes;
    };
    std::vector<Step> steps;  // sent in order, each after its delay
    bool close = false;       // close the connection after the steps

    // A response with Content-Length (and the given extra lines).
    static Reply http(int status, const std::string& reason, const std::string& body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {});
    static Reply raw(std::string bytes);
    static Reply silent() { return {}; }  // answers nothing, keeps the connection
    static Reply drop() {
      Reply r;
      r.close = true;
      return r;
    }
    Reply& then(std::chrono::milliseconds delay, std::string bytes);
    Reply& thenClose() {
      close = true;
      return *this;
    }
  };

  using Handler = std::function<Reply(const Request&)>;
  // "/play" gets "HTTP/1.1 200 OK" with no body; everything else 200 with
  // an empty body.
  static Reply defaultReply(const Request& request);

  // What a strict HTTP/1.1 server refuses in a request (with 400), or none:
  // a request line that is not "METHOD /target HTTP/1.1", a header line
  // that is not "name: value" with a token for its name, no Host or more
  // than one, or a body that its Content-Length does not describe.
  static std::optional<std::string> violation(const Request& request);

  // Listens on port 0 of bindAddress, an IPv4 or IPv6 literal.
  explicit FakeReceiver(const std::string& bindAddress = "127.0.0.1");
  ~FakeReceiver();
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  uint16_t port() const { return port_; }
  // "ADDRESS:PORT", "[ADDRESS]:PORT" for IPv6
  std::string address() const;

  void setHandler(Handler handler);
  // Raw mode: no HTTP; every byte is recorded as stream bytes of its
  // connection.  Set before the first connection.
  void setRawMode(bool raw) { raw_ = raw; }
  // In raw mode, stops reading from every connection (so that the peer's
  // writes back up), or starts again.
  void setReading(bool reading) { reading_ = reading; }
  // A strict HTTP server: a "/play" connection that receives anything
  // after its request (the "ok" keep-alive bytes) is closed at once.
  void setStrict(bool strict) { strict_ = strict; }

  std::vector<Request> requests() const;
  std::vector<Request> requestsTo(std::string_view target) const;
  size_t requestCount(std::string_view target) const;
  // What arrived on a connection after its "/play" request (raw mode: all).
  std::string stream(int connection) const;
  int connectionCount() const;
  // Whether the client closed the connection (its end of the stream came).
  bool closedByClient(int connection) const;

  // Raw mode helpers: send bytes on a connection, or drop it.
  void send(int connection, std::string_view bytes);
  void dropConnection(int connection);

 private:
  struct Connection {
    int id = 0;
    int fd = -1;
    std::thread thread;
    bool afterPlay = false;
    bool closedByClient = false;
    bool closed = false;
    std::string stream;
    std::mutex sendMutex;  // one writer at a time; held without mutex_
  };

  void acceptLoop();
  void serve(Connection* connection);
  bool runReply(Connection* connection, const Reply& reply);
  void closeConnection(Connection* connection);

  std::string bindAddress_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> raw_{false};
  std::atomic<bool> reading_{true};
  std::atomic<bool> strict_{false};
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  Handler handler_;
  std::vector<Request> requests_;
  std::map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace ferrox::test
