/*
 * Keeps the live set within its limit by stopping a waiting connection before a new one goes in.
 * Every stop() calls back into remove(), so the set changes while start() and stopAll() are still
 * at work.
 */
#include "host_app/media_connection_manager.h"

#include "host_app/media_connection.h"

#include <vector>

namespace hostapp {

void MediaConnectionManager::start(const std::shared_ptr<MediaConnection>& connection) {
  if (live_.size() >= limit_) {
    std::shared_ptr<MediaConnection> oldest;
    for (const auto& c : live_)
      if (c->awaitingRequest() && (!oldest || c->waitingSince() < oldest->waitingSince())) oldest = c;
    if (!oldest) {
      // Not in the set yet, so the remove() its stop() makes erases nothing.
      connection->stop();
      return;
    }
    oldest->stop();
  }
  live_.insert(connection);
  connection->start();
}

void MediaConnectionManager::remove(const std::shared_ptr<MediaConnection>& connection) { live_.erase(connection); }

void MediaConnectionManager::stopAll() {
  // Each stop removes its connection from the set.
  const std::vector<std::shared_ptr<MediaConnection>> all(live_.begin(), live_.end());
  for (const auto& c : all) c->stop();
  live_.clear();
}

}  // namespace hostapp
