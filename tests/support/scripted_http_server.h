// An HTTP server for tests that answers each path with a script of raw
// bytes: exact lengths, no length, pauses, stalls, connections dropped in
// the middle of a body, challenges and redirects.  It listens on loopback,
// on a port the system picks, and runs on a thread of its own.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ferrox::test {

struct ReplyStep {
  std::string bytes;
  std::chrono::milliseconds pauseAfter{0};
};

struct ScriptedReply {
  std::vector<ReplyStep> steps;
  // After the last step: close the connection, or keep it open and silent
  // until the server stops (a stall).
  bool keepOpen = false;

  // 200 with Content-Length, the body sent in pieces of chunk bytes (the
  // whole at once when 0), pausing between pieces.
  static ScriptedReply withLength(const std::string& body, size_t chunk = 0,
                                  std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // 200 without any length: the body ends when the connection closes.
  static ScriptedReply withoutLength(const std::string& body, size_t chunk = 0,
                                     std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // Any status line with extra header lines ("Name: value") and a body
  // with its length.
  static ScriptedReply status(int code, const std::string& reason, std::vector<std::string> headers,
                              const std::string& body);
  // 200 announcing length bytes, then sending only the first sent of them:
  // closed (dropped) or held open (stalled).
  static ScriptedReply truncated(size_t length, size_t sent, bool keepOpen);
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;

  // Answers requests for path (the target without its query) with reply.
  // Paths without a route get a 404.
  void route(const std::string& path, ScriptedReply reply);
  // Answers the requests for path with the replies in turn; the last one
  // answers every request after it.
  void routeInTurn(const std::string& path, std::vector<ScriptedReply> replies);

  // The request heads received so far, whole, in arrival order.
  std::vector<std::string> requests() const;
  size_t requestCount(const std::string& path) const;

 private:
  class Connection;
  void accept();
  ScriptedReply replyFor(const std::string& head);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ScriptedReply>> routes_;
  std::map<std::string, size_t> answered_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The path of a request head's target, without the query.
std::string requestPath(const std::string& head);
// A header field's value in a request head (the name compared without
// case); none when absent.
std::optional<std::string> requestHeader(const std::string& head, const std::string& field);

}  // namespace ferrox::test
