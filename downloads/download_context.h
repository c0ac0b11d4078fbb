// What the downloads subsystem runs on, handed to the service when it is
// built (host/ makes it from the runtime) and passed on from there to the
// download operations, clients and the converter.  Nothing in downloads/
// reaches any of these through the process: each object uses the pieces it
// was given.  The pieces outlive the service and everything it hands out
// (a conversion's worker included).
#pragma once

#include <asio/io_context.hpp>

#include <memory>

namespace platform {
class BackgroundQueue;
class BusConnection;
class ChildRegistry;
class Clock;
class MessageCenter;
class TransferEngine;
}  // namespace platform

namespace downloads {

struct DownloadContext {
  // The main loop: the service, its bus objects, the operations and the
  // download clients live on it, and what other threads report comes back
  // to it.
  asio::io_context& loop;
  // Blocking work: free-space questions, conversions, the clean-up at
  // start-up, a discarded partial, each body writer's sequence.
  platform::BackgroundQueue& pool;
  // ffmpeg's runs are registered here.
  platform::ChildRegistry& children;
  // The lanes the transfers run on.
  std::shared_ptr<platform::TransferEngine> transfers;
  // Rates, pauses and the Progress signal's pace (steady), the start-up's
  // time (wall).
  const platform::Clock& clock;
  // The connection the downloads' objects are served on.
  platform::BusConnection& bus;
  // The companion's center: every chunk's progress message goes to it.
  platform::MessageCenter& progressCenter;
};

}  // namespace downloads
