#include "platform/net/async_socket.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>

namespace platform {

namespace {

// While no read is queued the socket keeps reading, so that it notices the
// peer closing; it stops once this much is buffered and waits for a read.
constexpr size_t kIdleBufferLimit = 64 * 1024;

std::chrono::steady_clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct AsyncSocket::Impl : std::enable_shared_from_this<Impl> {
  enum class State { NotStarted, Connecting, Connected, Closed };

  struct WriteItem {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    double timeout = 0;
    long tag = 0;
  };
  struct ReadItem {
    std::vector<uint8_t> delimiter;
    double timeout = 0;
    long tag = 0;
    size_t maxLength = 0;
    bool started = false;
  };

  Impl(AsyncSocketEvents ev, asio::any_io_executor ex)
      : events(std::move(ev)), executor(ex), resolver(ex), socket(ex), writeTimer(ex), readTimer(ex) {}

  AsyncSocketEvents events;
  asio::any_io_executor executor;
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  asio::steady_timer writeTimer;
  asio::steady_timer readTimer;

  State state = State::NotStarted;
  bool released = false;       // the owner let go: no more events, ever
  bool closeWhenDone = false;  // disconnectAfterReadingAndWriting was called
  std::string host;
  uint16_t port = 0;

  std::deque<WriteItem> writes;
  bool writing = false;          // the front write is in flight
  uint64_t writeGeneration = 0;  // tells a stale write timer from the current one

  std::deque<ReadItem> reads;
  bool receiving = false;  // an async_read_some is in flight
  uint64_t readGeneration = 0;
  std::vector<uint8_t> buffer;  // received bytes no read has taken yet
  size_t searchedUpTo = 0;      // no delimiter starts before this offset
  std::array<uint8_t, 16 * 1024> chunk{};

  bool live() const { return !released && state != State::Closed; }

  // ---- closing --------------------------------------------------------

  void close(const std::string& reason, bool notify) {
    if (state == State::Closed) return;
    const bool wasStarted = state != State::NotStarted;
    state = State::Closed;
    std::error_code ignored;
    resolver.cancel();
    if (socket.is_open()) {
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    writeTimer.cancel();
    readTimer.cancel();
    writes.clear();
    reads.clear();
    buffer.clear();
    searchedUpTo = 0;
    if (notify && wasStarted && !released) {
      asio::post(executor, [self = shared_from_this(), reason] {
        if (self->released || !self->events.onDisconnect) return;
        auto handler = self->events.onDisconnect;
        handler(reason);
      });
    }
  }

  void release() {
    released = true;
    close({}, false);
    events = {};
  }

  void closeIfDone() {
    if (closeWhenDone && state == State::Connected && writes.empty() && !writing && reads.empty()) close({}, true);
  }

  // ---- connecting -----------------------------------------------------

  void startConnect() {
    // An address literal ("fe80::1%eth0" with its zone) needs no lookup:
    // it never waits behind the resolver's thread, which a name whose
    // lookup hangs can hold for many seconds.
    std::error_code literal;
    const asio::ip::address address = asio::ip::make_address(host, literal);
    if (!literal) {
      socket.async_connect(asio::ip::tcp::endpoint(address, port),
                           [self = shared_from_this()](const std::error_code& ec) { self->onConnected(ec); });
      return;
    }
    resolver.async_resolve(
        host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
        [self = shared_from_this()](const std::error_code& ec, asio::ip::tcp::resolver::results_type results) {
          self->onResolved(ec, std::move(results));
        });
  }

  void onResolved(const std::error_code& ec, asio::ip::tcp::resolver::results_type results) {
    if (released || state != State::Connecting) return;
    if (ec) return close(ec.message(), true);
    asio::async_connect(socket, results,
                        [self = shared_from_this()](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
                          self->onConnected(ec);
                        });
  }

  void onConnected(const std::error_code& ec) {
    if (released || state != State::Connecting) return;
    if (ec) return close(ec.message(), true);
    state = State::Connected;
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (events.onConnect) {
      auto handler = events.onConnect;
      handler(host, port);
      if (!live()) return;
    }
    pumpWrites();
    if (!live()) return;
    pumpReads();
    if (!live()) return;
    closeIfDone();
  }

  // ---- writing --------------------------------------------------------

  void pumpWrites() {
    if (state != State::Connected || writing || writes.empty()) return;
    writing = true;
    WriteItem& item = writes.front();
    const uint64_t generation = ++writeGeneration;
    if (item.timeout >= 0) {
      writeTimer.expires_after(toDuration(item.timeout));
      writeTimer.async_wait([self = shared_from_this(), generation](const std::error_code& ec) {
        if (ec || !self->live() || generation != self->writeGeneration || !self->writing) return;
        self->close("write timed out", true);
      });
    }
    sendMore();
  }

  void sendMore() {
    WriteItem& item = writes.front();
    socket.async_write_some(asio::buffer(item.bytes.data() + item.sent, item.bytes.size() - item.sent),
                            [self = shared_from_this()](const std::error_code& ec, size_t n) { self->onSent(ec, n); });
  }

  void onSent(const std::error_code& ec, size_t n) {
    if (!live() || !writing || writes.empty()) return;
    if (ec) return close(ec.message(), true);
    WriteItem& item = writes.front();
    item.sent += n;
    const long tag = item.tag;
    if (item.sent < item.bytes.size()) {
      if (events.onPartialWrite) {
        auto handler = events.onPartialWrite;
        handler(n, tag);
        if (!live()) return;
      }
      sendMore();
      return;
    }
    writes.pop_front();
    writing = false;
    ++writeGeneration;
    writeTimer.cancel();
    if (events.onWrite) {
      auto handler = events.onWrite;
      handler(tag);
      if (!live()) return;
    }
    pumpWrites();
    if (!live()) return;
    closeIfDone();
  }

  // ---- reading --------------------------------------------------------

  // Satisfies queued reads from the buffer, then reads more when wanted.
  void pumpReads() {
    while (state == State::Connected && !reads.empty()) {
      ReadItem& item = reads.front();
      if (!item.started) {
        item.started = true;
        const uint64_t generation = ++readGeneration;
        if (item.timeout >= 0) {
          readTimer.expires_after(toDuration(item.timeout));
          readTimer.async_wait([self = shared_from_this(), generation](const std::error_code& ec) {
            if (ec || !self->live() || generation != self->readGeneration) return;
            self->close("read timed out", true);
          });
        }
      }
      const size_t limit = std::min(buffer.size(), item.maxLength);
      const size_t from = searchedUpTo;
      auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(from, limit));
      auto end = buffer.begin() + static_cast<std::ptrdiff_t>(limit);
      auto found = std::search(begin, end, item.delimiter.begin(), item.delimiter.end());
      if (found == end) {
        if (buffer.size() >= item.maxLength) return close("read exceeded its maximum length", true);
        // A delimiter may still begin in the last bytes searched.
        searchedUpTo = limit >= item.delimiter.size() ? limit - item.delimiter.size() + 1 : 0;
        break;
      }
      const auto stop = found + static_cast<std::ptrdiff_t>(item.delimiter.size());
      std::vector<uint8_t> data(buffer.begin(), stop);
      buffer.erase(buffer.begin(), stop);
      searchedUpTo = 0;
      const long tag = item.tag;
      reads.pop_front();
      ++readGeneration;
      readTimer.cancel();
      if (events.onRead) {
        auto handler = events.onRead;
        handler(data, tag);
        if (!live()) return;
      }
    }
    receive();
    closeIfDone();
  }

  void receive() {
    if (state != State::Connected || receiving) return;
    if (reads.empty() && buffer.size() >= kIdleBufferLimit) return;
    receiving = true;
    socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](const std::error_code& ec, size_t n) {
      self->receiving = false;
      if (!self->live()) return;
      if (ec) return self->close(ec == asio::error::eof ? "closed by the peer" : ec.message(), true);
      self->buffer.insert(self->buffer.end(), self->chunk.begin(),
                          self->chunk.begin() + static_cast<std::ptrdiff_t>(n));
      self->pumpReads();
    });
  }

  void postPump() {
    asio::post(executor, [self = shared_from_this()] {
      if (!self->live()) return;
      self->pumpWrites();
      if (!self->live()) return;
      self->pumpReads();
    });
  }
};

AsyncSocket::AsyncSocket(AsyncSocketEvents events, asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(events), executor)) {}

AsyncSocket::~AsyncSocket() { impl_->release(); }

bool AsyncSocket::connectToHost(const std::string& host, uint16_t port, std::string* error) {
  if (impl_->state != Impl::State::NotStarted) {
    if (error) *error = "The socket is already connected, connecting or closed; a socket connects once.";
    return false;
  }
  if (host.empty()) {
    if (error) *error = "The host is empty; a host name or an IP address is needed to connect.";
    return false;
  }
  impl_->state = Impl::State::Connecting;
  impl_->host = host;
  impl_->port = port;
  impl_->startConnect();
  return true;
}

void AsyncSocket::writeData(std::vector<uint8_t> data, double timeoutSeconds, long tag) {
  if (data.empty()) return;
  const auto state = impl_->state;
  if (state == Impl::State::NotStarted || state == Impl::State::Closed || impl_->closeWhenDone) return;
  impl_->writes.push_back({std::move(data), 0, timeoutSeconds, tag});
  impl_->postPump();
}

void AsyncSocket::readDataToData(std::vector<uint8_t> delimiter, double timeoutSeconds, long tag, size_t maxLength) {
  if (delimiter.empty()) return;
  const auto state = impl_->state;
  if (state == Impl::State::NotStarted || state == Impl::State::Closed || impl_->closeWhenDone) return;
  impl_->reads.push_back({std::move(delimiter), timeoutSeconds, tag, std::max(maxLength, size_t{1}), false});
  impl_->postPump();
}

void AsyncSocket::disconnectAfterReadingAndWriting() {
  Impl& impl = *impl_;
  if (impl.state == Impl::State::Closed) return;
  impl.closeWhenDone = true;
  if (impl.state == Impl::State::NotStarted) {
    impl.state = Impl::State::Closed;
    return;
  }
  if (impl.writes.empty() && impl.reads.empty()) return impl.close({}, true);
  // Connecting, or work queued: closes once the queues are empty.
  impl.closeIfDone();
}

void AsyncSocket::disconnect() {
  if (impl_->state == Impl::State::NotStarted) {
    impl_->state = Impl::State::Closed;
    return;
  }
  impl_->close({}, true);
}

bool AsyncSocket::isDisconnected() const {
  return impl_->state == Impl::State::NotStarted || impl_->state == Impl::State::Closed;
}

bool AsyncSocket::isConnected() const { return impl_->state == Impl::State::Connected; }

}  // namespace platform
