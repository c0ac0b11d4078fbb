/*
 * Serves scripted HTTP/1.1 replies over real TCP sockets, with one thread that accepts and one
 * more for each connection. A connection's thread collects bytes, cuts complete requests off the
 * front and records them under mutex_, then runs the handler and sends its reply with mutex_
 * released. Once "/play" has been requested, further bytes on that connection are recorded as its
 * stream instead of being parsed; raw mode records everything that way. Closing a connection only
 * shuts its socket down: its entry stays in connections_, so tests can still read what it
 * received.
 */
#include "tests/support/fake_receiver.h"

#include "platform/core/text.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ferrox::test {

namespace {

bool sameName(std::string_view a, std::string_view b) { return platform::equalsIgnoringCase(a, b); }

// send may take only part of the bytes, so the rest is offered again until none is left.
// MSG_NOSIGNAL makes a write to a closed peer an error instead of a SIGPIPE that would end the
// test process; an error ends the sending, and the caller is not told.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Parses one request from the front of buffer; false until it is complete.
bool takeRequest(std::string& buffer, FakeReceiver::Request& out) {
  const size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = buffer.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  FakeReceiver::Request request;
  const size_t sp1 = requestLine.find(' ');
  // Without a first space, npos itself is the start, so this search fails too; npos + 1 would wrap
  // to 0 and search from the beginning.
  const size_t sp2 = requestLine.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  request.method = requestLine.substr(0, sp1);
  // For "GET /play HTTP/1.1" sp1 is 3 and sp2 is 9, which gives the 5 characters of "/play". When
  // sp2 is npos the count is huge, and substr stops at the end of the line.
  if (sp1 != std::string::npos) request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  if (sp2 != std::string::npos) request.version = requestLine.substr(sp2 + 1);
  size_t contentLength = 0;
  // head stops short of the blank line, so the last header line has no line end of its own;
  // lineEnd becomes npos there and ends the loop.
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(line.substr(0, colon), value);
    if (sameName(line.substr(0, colon), "Content-Length")) contentLength = std::strtoull(value.c_str(), nullptr, 10);
  }
  // With the headers ending at 60 and a Content-Length of 10, the request is complete at 74 bytes.
  // Until then buffer is left as it is and parsed again from the start on the next call; bytes
  // past the request stay for the one after it.
  if (buffer.size() < end + 4 + contentLength) return false;
  request.body = buffer.substr(end + 4, contentLength);
  request.raw = buffer.substr(0, end + 4 + contentLength);
  buffer.erase(0, end + 4 + contentLength);
  out = std::move(request);
  return true;
}

}  // namespace

std::optional<std::string> FakeReceiver::Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

FakeReceiver::Reply FakeReceiver::Reply::http(int status, const std::string& reason, const std::string& body,
                                              const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [n, v] : headers) text += n + ": " + v + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return raw(std::move(text));
}

FakeReceiver::Reply FakeReceiver::Reply::raw(std::string bytes) {
  Reply r;
  r.steps.push_back({std::chrono::milliseconds(0), std::move(bytes)});
  return r;
}

// The delay counts from the end of the step before it, not from the start of the reply.
FakeReceiver::Reply& FakeReceiver::Reply::then(std::chrono::milliseconds delay, std::string bytes) {
  steps.push_back({delay, std::move(bytes)});
  return *this;
}

std::optional<std::string> FakeReceiver::violation(const Request& request) {
  auto isToken = [](std::string_view s) {
    static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
    if (s.empty()) return false;
    for (unsigned char c : s)
      if (c <= 32 || c >= 127 || kSeparators.find(static_cast<char>(c)) != std::string_view::npos) return false;
    return true;
  };
  const size_t headEnd = request.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return "no end of the header section";
  // The two extra bytes keep the line end of the last header line, so every line in head has one
  // and the searches for it below always succeed.
  const std::string_view head = std::string_view(request.raw).substr(0, headEnd + 2);
  size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos)
    return "the request line is not three words";
  if (!isToken(requestLine.substr(0, sp1))) return "the method is not a token";
  // In range because a second space was found after sp1. An empty target puts that space here and
  // is refused too.
  if (requestLine[sp1 + 1] != '/') return "the target is not a path";
  if (requestLine.substr(sp2 + 1) != "HTTP/1.1") return "the version is not HTTP/1.1";
  int hosts = 0;
  std::optional<std::string> contentLength;
  for (size_t start = lineEnd + 2; start < head.size(); start = lineEnd + 2) {
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
      return "a header line is not name: value (" + std::string(line) + ")";
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (sameName(line.substr(0, colon), "Host")) {
      ++hosts;
      if (value.empty()) return "the Host header is empty";
    }
    if (sameName(line.substr(0, colon), "Content-Length")) {
      if (contentLength) return "more than one Content-Length";
      contentLength = std::string(value);
    }
  }
  if (hosts != 1) return hosts == 0 ? "no Host header" : "more than one Host header";
  if (contentLength) {
    // takeRequest reads the leading digits only, so "5x" gives a body of 5 bytes there and is
    // refused here.
    if (contentLength->empty() || contentLength->find_first_not_of("0123456789") != std::string::npos)
      return "Content-Length is not a number";
    if (std::stoull(*contentLength) != request.body.size()) return "Content-Length is not the body's length";
  } else if (!request.body.empty()) {
    return "a body without Content-Length";
  }
  return std::nullopt;
}

FakeReceiver::Reply FakeReceiver::defaultReply(const Request& request) {
  if (request.target == "/play") return Reply::http(200, "OK");
  return Reply::http(200, "OK");
}

FakeReceiver::FakeReceiver(const std::string& bindAddress) : bindAddress_(bindAddress), handler_(defaultReply) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, bindAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, bindAddress.substr(0, bindAddress.find('%')).c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    // "fe80::1%eth0": a link-local address on that interface.
    if (const size_t zone = bindAddress.find('%'); zone != std::string::npos) {
      v6->sin6_scope_id = ::if_nametoindex(bindAddress.c_str() + zone + 1);
      if (v6->sin6_scope_id == 0) throw std::runtime_error("no interface for " + bindAddress);
    }
    len = sizeof *v6;
  } else {
    throw std::runtime_error("not an IP address: " + bindAddress);
  }
  listenFd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("bind/listen on " + bindAddress + ": " + std::strerror(errno));
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &len);
  // The port in the zeroed storage was 0, so the system picked one at bind, and getsockname has
  // written it over storage.
  port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  // Started last: an exception from the steps above would otherwise destroy a thread that is still
  // joinable, which ends the program.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeReceiver::~FakeReceiver() {
  // Set before the shutdown, which makes the waiting accept4 fail: acceptLoop then reads this flag
  // to tell the end from an error after which it tries again.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  stopped_.notify_all();
  // No connection is added after this join, so the list gathered below is complete.
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<Connection*> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : connections_) all.push_back(c.get());
  }
  // Joined without mutex_, because the connection threads take it on their way out. Their
  // descriptors are closed only after that.
  for (Connection* c : all) c->thread.join();
  for (Connection* c : all)
    if (c->fd >= 0) ::close(c->fd);
}

std::string FakeReceiver::address() const {
  const bool v6 = bindAddress_.find(':') != std::string::npos;
  return (v6 ? "[" + bindAddress_ + "]" : bindAddress_) + ":" + std::to_string(port_);
}

void FakeReceiver::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<FakeReceiver::Request> FakeReceiver::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeReceiver::Request> FakeReceiver::requestsTo(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  // The whole target has to match, query included: "/play" does not find "/play?id=1".
  for (const auto& r : requests_)
    if (r.target == target) out.push_back(r);
  return out;
}

size_t FakeReceiver::requestCount(std::string_view target) const { return requestsTo(target).size(); }

std::string FakeReceiver::stream(int connection) const {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(connection);
  // An unknown number reads the same as a connection with no stream bytes yet; connectionCount()
  // tells the two apart.
  return it == connections_.end() ? std::string() : it->second->stream;
}

int FakeReceiver::connectionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

bool FakeReceiver::closedByClient(int connection) const {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(connection);
  return it != connections_.end() && it->second->closedByClient;
}

void FakeReceiver::send(int connection, std::string_view bytes) {
  Connection* c = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end() || it->second->closed) return;
    c = it->second.get();  // connections live as long as the receiver
  }
  // Waits for a reply step that is being sent on this connection, so these bytes land between two
  // steps and not inside one.
  std::lock_guard sending(c->sendMutex);
  sendAll(c->fd, bytes);
}

void FakeReceiver::dropConnection(int connection) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(connection);
  if (it != connections_.end()) closeConnection(it->second.get());
}

void FakeReceiver::closeConnection(Connection* connection) {
  // Called with mutex_ held.  The descriptor stays open (shut down) until
  // the connection's thread has ended, so that it is never reused under it.
  if (connection->closed) return;
  connection->closed = true;
  ::shutdown(connection->fd, SHUT_RDWR);
}

void FakeReceiver::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    auto connection = std::make_unique<Connection>();
    // Entries are not removed while the receiver lives, so the size plus one is a number not used
    // before: 1, 2, 3.
    connection->id = static_cast<int>(connections_.size()) + 1;
    connection->fd = fd;
    // Stays valid after the move below, since the map owns the Connection through a pointer.
    Connection* c = connection.get();
    connections_[c->id] = std::move(connection);
    c->thread = std::thread([this, c] { serve(c); });
  }
}

// Answers whether serve should go on reading the connection: false when the receiver is stopping,
// the connection has been closed or the reply asks for a close. A silent() reply has no steps and
// gives true at once.
bool FakeReceiver::runReply(Connection* connection, const Reply& reply) {
  for (const auto& step : reply.steps) {
    if (step.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      // wait_for gives the predicate's value: true when stopping or a close cut the delay short,
      // false when the delay ran out and the step is due. mutex_ is released during the wait.
      if (stopped_.wait_for(lock, step.delay, [&] { return stopping_.load() || connection->closed; })) return false;
    }
    {
      std::lock_guard lock(mutex_);
      if (connection->closed) return false;
    }
    // Not under mutex_: a big reply blocks until the client reads it, and
    // the client's loop may meanwhile ask what this receiver has seen.  The
    // descriptor stays open until this thread ends (a close only shuts it
    // down, which ends the send).
    std::lock_guard sending(connection->sendMutex);
    sendAll(connection->fd, step.bytes);
  }
  if (reply.close) {
    std::lock_guard lock(mutex_);
    closeConnection(connection);
    return false;
  }
  return true;
}

void FakeReceiver::serve(Connection* connection) {
  std::string buffer;
  char chunk[16 * 1024];
  while (!stopping_) {
    {
      std::lock_guard lock(mutex_);
      if (connection->closed) return;
    }
    // Unread bytes stay in the kernel, whose buffers fill until the peer's writes stall. The sleep
    // stands in for poll, which would return at once with data waiting.
    if (raw_ && !reading_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd p{connection->fd, POLLIN, 0};
    // The short timeout brings an idle thread back to the top of the loop, where it notices
    // stopping_ or a drop.
    const int ready = ::poll(&p, 1, 20);
    if (ready <= 0) continue;
    const ssize_t n = ::recv(connection->fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      std::lock_guard lock(mutex_);
      // A shutdown by closeConnection ends the stream here as well, but closed is already set
      // then, so only an end or error from the peer's side counts as the client's.
      if (!connection->closed) connection->closedByClient = true;
      closeConnection(connection);
      return;
    }
    if (raw_) {
      std::lock_guard lock(mutex_);
      connection->stream.append(chunk, static_cast<size_t>(n));
      continue;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    // One read may bring several requests, or a request with stream bytes behind it, so this goes
    // on until nothing complete is left in buffer.
    while (true) {
      Request request;
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        if (connection->afterPlay) {
          // If "ok" arrived in the same read as the "/play" request, it is still in buffer when
          // the loop comes round again, and is recorded here.
          connection->stream += buffer;
          // The turn right after the "/play" reply often finds buffer empty, and that must not
          // count as bytes received.
          const bool closeNow = strict_ && !buffer.empty();
          buffer.clear();
          if (closeNow) {
            closeConnection(connection);
            return;
          }
          break;
        }
        if (!takeRequest(buffer, request)) break;
        request.connection = connection->id;
        // With several "/play" connections the one with the highest number decides. afterPlay is
        // set only below, so a "/play" request does not count its own connection.
        for (const auto& [id, c] : connections_)
          if (c->afterPlay) request.streamBytesOnPlayConnection = c->stream.size();
        if (request.target == "/play") connection->afterPlay = true;
        requests_.push_back(request);
        // Copied so that it can run without mutex_: a handler may then call requests() or
        // setHandler(), which lock it. A new handler applies from the next request taken.
        handler = handler_;
      }
      // The handler runs on this connection's thread, so calls for different connections may
      // overlap and must guard what they share.
      if (!runReply(connection, handler(request))) return;
    }
  }
}

}  // namespace ferrox::test
