#include "tests/support/scripted_http_server.h"

#include "platform/core/text.h"

#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <istream>

namespace ferrox::test {

namespace {

std::vector<ReplyStep> pieces(const std::string& head, const std::string& body, size_t chunk,
                              std::chrono::milliseconds pause) {
  std::vector<ReplyStep> steps{{head, pause}};
  // For an empty body chunk stays 0, but the loop below then never runs. A body of 10 bytes with
  // chunk 4 gives the head and pieces of 4, 4 and 2 bytes. The pause follows the last piece too,
  // so it also delays the close.
  if (chunk == 0) chunk = body.size();
  for (size_t at = 0; at < body.size(); at += chunk) steps.push_back({body.substr(at, chunk), pause});
  return steps;
}

}  // namespace

ScriptedReply ScriptedReply::withLength(const std::string& body, size_t chunk, std::chrono::milliseconds pause) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  return {pieces(head, body, chunk, pause), false};
}

ScriptedReply ScriptedReply::withoutLength(const std::string& body, size_t chunk, std::chrono::milliseconds pause) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  // With keepOpen false the connection closes after the last step, which is what marks the end of
  // this body.
  return {pieces(head, body, chunk, pause), false};
}

ScriptedReply ScriptedReply::status(int code, const std::string& reason, std::vector<std::string> headers,
                                    const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return {{{head + body, std::chrono::milliseconds(0)}}, false};
}

ScriptedReply ScriptedReply::truncated(size_t length, size_t sent, bool keepOpen) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  // The pause after the head lets it go out before the body bytes. Nothing limits sent to length,
  // so the caller must pass a smaller sent for the body to fall short.
  return {{{head, std::chrono::milliseconds(20)}, {std::string(sent, 'x'), std::chrono::milliseconds(0)}}, keepOpen};
}

// One client connection, kept alive only by the shared pointer in its pending handler. When a
// handler returns without starting another operation, the object goes and its socket closes.
class ScriptedHttpServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ScriptedHttpServer& server, asio::ip::tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() {
    auto self = shared_from_this();
    asio::async_read_until(socket_, buffer_, "\r\n\r\n", [self](const std::error_code& ec, size_t n) {
      if (ec) return;
      // The read may take in bytes past the blank line; n counts up to and including it, so a
      // request body never gets into the head.
      std::string head(asio::buffers_begin(self->buffer_.data()), asio::buffers_begin(self->buffer_.data()) + n);
      self->reply_ = self->server_.replyFor(head);
      self->writeStep(0);
    });
  }

 private:
  void writeStep(size_t index) {
    auto self = shared_from_this();
    if (index == reply_.steps.size()) {
      if (reply_.keepOpen) {
        // Silent until the server stops; the client's own limit ends it.
        timer_.expires_after(std::chrono::hours(1));
        // The handler does nothing, but its copy of self keeps the socket open while the timer
        // runs.
        timer_.async_wait([self](const std::error_code&) {});
      } else {
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
      }
      return;
    }
    // The buffer below does not copy the bytes, so they must stay put until the write ends; reply_
    // is a member and is not changed meanwhile.
    const ReplyStep& step = reply_.steps[index];
    asio::async_write(socket_, asio::buffer(step.bytes), [self, index](const std::error_code& ec, size_t) {
      if (ec) return;
      const auto pause = self->reply_.steps[index].pauseAfter;
      if (pause.count() == 0) {
        self->writeStep(index + 1);
        return;
      }
      self->timer_.expires_after(pause);
      self->timer_.async_wait([self, index](const std::error_code& ec) {
        if (!ec) self->writeStep(index + 1);
      });
    });
  }

  ScriptedHttpServer& server_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  asio::streambuf buffer_;
  ScriptedReply reply_;
};

ScriptedHttpServer::ScriptedHttpServer()
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // An accept must be pending before the thread starts, or run() would find no work and return at
  // once.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  // Stopping makes run() return without waiting for open connections or the hour-long timer. The
  // join comes before the members the handlers use are destroyed.
  io_.stop();
  thread_.join();
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedHttpServer::route(const std::string& path, ScriptedReply reply) { routeInTurn(path, {std::move(reply)}); }

void ScriptedHttpServer::routeInTurn(const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(replies);
  // Setting a route again starts its replies from the first. An empty list of replies leaves the
  // path with a 404.
  answered_[path] = 0;
}

std::vector<std::string> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t ScriptedHttpServer::requestCount(const std::string& path) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& r : requests_) n += requestPath(r) == path;
  return n;
}

void ScriptedHttpServer::accept() {
  acceptor_.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec) return;
    std::make_shared<Connection>(*this, std::move(socket))->start();
    // Accepting again right away lets several connections overlap, since start() only begins a
    // read.
    accept();
  });
}

ScriptedReply ScriptedHttpServer::replyFor(const std::string& head) {
  std::lock_guard lock(mutex_);
  requests_.push_back(head);
  const std::string path = requestPath(head);
  auto it = routes_.find(path);
  if (it != routes_.end() && !it->second.empty()) {
    size_t& n = answered_[path];
    // With two replies the indexes go 0, 1, 1 and so on, as the counter grows but is capped at the
    // last. The reply is returned as a copy, so a later route change does not touch one being
    // sent.
    return it->second[std::min(n++, it->second.size() - 1)];
  }
  return ScriptedReply::status(404, "Not Found", {"Content-Type: text/html"}, "<html>not found</html>");
}

std::string requestPath(const std::string& head) {
  const size_t start = head.find(' ');
  if (start == std::string::npos) return {};
  // For "GET /a?b=1 HTTP/1.1" the search from the slash stops at the question mark, giving "/a".
  const size_t end = head.find_first_of(" ?", start + 1);
  return head.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::optional<std::string> requestHeader(const std::string& head, const std::string& field) {
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t begin = at + 2;
    const size_t end = head.find("\r\n", begin);
    const std::string line = head.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && platform::equalsIgnoringCase(std::string_view(line).substr(0, colon), field)) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace ferrox::test
