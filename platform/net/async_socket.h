// An asynchronous TCP client socket on the loop it is given.
//
// Writes and reads are queued, each with a timeout and a tag that comes back
// in its completion event.  Writes run one after another once the
// connection is open; reads have a queue of their own and run at the same
// time.  A read completes when its delimiter has arrived and hands over
// every byte up to and including it; what follows stays buffered for the
// next read.  An expired timeout closes the connection.
//
// Events are delivered on the socket's executor (its owner's loop), never from
// inside a call to the socket.  The socket does not keep whatever its
// handlers refer to alive: the owner of the socket owns it, not the other
// way round.  Destroying the socket closes the connection, discards queued
// work and ends all events; no handler runs after that.
#pragma once


#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct AsyncSocketEvents {
  // The connection is open.
  std::function<void(const std::string& host, uint16_t port)> onConnect;
  // Part of the current write was sent (length: the bytes of this step);
  // the rest follows.
  std::function<void(size_t length, long tag)> onPartialWrite;
  // All bytes of a write were sent.
  std::function<void(long tag)> onWrite;
  // A read was satisfied: its bytes, delimiter included.
  std::function<void(const std::vector<uint8_t>& data, long tag)> onRead;
  // The connection closed or could not be opened.  reason is empty when
  // the socket was told to close.
  std::function<void(const std::string& reason)> onDisconnect;
};

class AsyncSocket {
 public:
  // A read that has gathered this many bytes without its delimiter closes
  // the connection, unless it asks for another limit.
  static constexpr size_t kDefaultMaxReadLength = 64 * 1024;
  // A timeout below zero means none.
  static constexpr double kNoTimeout = -1.0;

  // Its events and completions run on executor (the loop that owns it).
  AsyncSocket(AsyncSocketEvents events, asio::any_io_executor executor);
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  // Starts connecting (name resolution included; an address literal is
  // connected to without one) and returns at once; the
  // attempt has no time limit.  Only a request refused outright returns
  // false, with a description in error: an empty host, or a socket that
  // was started before.  A later failure closes the socket and is reported
  // only through onDisconnect; queued work is then discarded.
  bool connectToHost(const std::string& host, uint16_t port, std::string* error);

  // Queues a write; its timeout counts from the moment it starts.  Dropped
  // without an event on a socket that was never started, is closed or is
  // closing; an empty write is ignored.
  void writeData(std::vector<uint8_t> data, double timeoutSeconds, long tag);

  // Queues a read up to and including delimiter; its timeout counts from
  // the moment it starts.  Reaching maxLength bytes without the delimiter
  // closes the connection.  Dropped like writes; an empty delimiter is
  // ignored.
  void readDataToData(std::vector<uint8_t> delimiter, double timeoutSeconds, long tag,
                      size_t maxLength = kDefaultMaxReadLength);

  // Takes no new reads or writes from now on, and closes the connection
  // once the queued ones are done (at once when there are none).
  void disconnectAfterReadingAndWriting();
  // Closes the connection now, discarding queued work.
  void disconnect();

  // True when the socket was never started or is closed.
  bool isDisconnected() const;
  bool isConnected() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
