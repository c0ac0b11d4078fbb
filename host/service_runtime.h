// What the service runs on, built once at start-up and handed down: the
// main loop and its operation queue, the pool for blocking work, the child
// registry, the bus connection and the message centers on it, the
// HTTP client of the AirPlay requests, the transfer engine and the clock.  Each subsystem is given the pieces it
// uses in its constructor and reaches nothing process-wide by itself; a
// test builds a runtime of its own (with its own engine) for the objects it
// builds.
#pragma once

#include <asio/io_context.hpp>

#include <memory>

namespace platform {
class BackgroundQueue;
class BusConnection;
class ChildRegistry;
class Clock;
class HttpClient;
class MessageCenter;
class OperationQueue;
class TransferEngine;
}  // namespace platform

namespace host {

class ServiceRuntime {
 public:
  struct Options {
    size_t transferLanes = 0;  // the transfer engine's threads; 0: one per core, at most 8
  };
  // On the process's main loop, queue, pool, child registry, bus
  // connection and command center, with a transfer engine of its own.  On
  // the main thread.
  static std::unique_ptr<ServiceRuntime> forProcess(Options options);
  static std::unique_ptr<ServiceRuntime> forProcess() { return forProcess(Options{}); }

  ~ServiceRuntime();
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  asio::io_context& loop() const { return loop_; }
  platform::OperationQueue& mainQueue() const { return mainQueue_; }
  platform::BackgroundQueue& pool() const { return pool_; }
  platform::ChildRegistry& children() const { return children_; }
  platform::BusConnection& bus() const { return bus_; }
  // The center the commands arrive on (protocol::kServiceName), and the
  // companion's, which the downloads' progress goes to
  // (protocol::kListenerName), both on bus().
  platform::MessageCenter& commandCenter() const { return commandCenter_; }
  platform::MessageCenter& listenerCenter() const { return listenerCenter_; }
  platform::HttpClient& http() const { return *http_; }
  platform::TransferEngine& transfers() const { return *transfers_; }
  const std::shared_ptr<platform::TransferEngine>& transferEngine() const { return transfers_; }
  const platform::Clock& clock() const { return clock_; }

 private:
  ServiceRuntime(asio::io_context& loop, platform::OperationQueue& mainQueue, platform::BackgroundQueue& pool,
                 platform::ChildRegistry& children, platform::BusConnection& bus,
                 platform::MessageCenter& commandCenter, platform::MessageCenter& listenerCenter,
                 const platform::Clock& clock, Options options);

  asio::io_context& loop_;
  platform::OperationQueue& mainQueue_;
  platform::BackgroundQueue& pool_;
  platform::ChildRegistry& children_;
  platform::BusConnection& bus_;
  platform::MessageCenter& commandCenter_;
  platform::MessageCenter& listenerCenter_;
  const platform::Clock& clock_;
  std::unique_ptr<platform::HttpClient> http_;
  std::shared_ptr<platform::TransferEngine> transfers_;
};

}  // namespace host
