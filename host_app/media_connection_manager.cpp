/*
 * Admission rests on counting, not on a kept tally: the descriptors held are summed afresh from
 * the live set at each question, and the longest idle connection is stopped until the newcomer
 * fits. Stopping a connection leads back into remove(), which drops it from the sets and announces
 * the release, so the next count already sees the room. Connections being refused sit in a
 * separate set that the count leaves out.
 */
#include "host_app/media_connection_manager.h"

#include "host_app/media_connection.h"

#include <vector>

namespace hostapp {

size_t MediaConnectionManager::descriptorsInUse() const {
  size_t used = 0;
  for (const auto& c : live_) used += c->descriptorsHeld();
  return used;
}

bool MediaConnectionManager::evictOne(const MediaConnection* except) {
  const auto now = MediaConnection::Clock::now();
  std::shared_ptr<MediaConnection> oldest;
  MediaConnection::Clock::time_point oldestSince{};
  for (const auto& c : live_) {
    if (c.get() == except) continue;
    const auto since = c->evictableSince(now);
    if (!since) continue;
    if (!oldest || *since < oldestSince) {
      oldest = c;
      oldestSince = *since;
    }
  }
  if (!oldest) return false;
  // Stopped after the loop, because stop() erases from live_ through remove() and would invalidate
  // the iterator in use; oldest keeps the object alive meanwhile.
  oldest->stop();
  return true;
}

void MediaConnectionManager::start(const std::shared_ptr<MediaConnection>& connection) {
  // The new socket is open already; it must fit with what the others hold.
  while (descriptorsInUse() + connection->descriptorsHeld() > budget_) {
    if (!evictOne()) {
      refuse(connection);
      return;
    }
  }
  live_.insert(connection);
  connection->start();
}

bool MediaConnectionManager::makeRoomFor(const MediaConnection& asking) {
  while (descriptorsInUse() + 1 > budget_)
    if (!evictOne(&asking)) return false;
  return true;
}

void MediaConnectionManager::refuse(const std::shared_ptr<MediaConnection>& connection) {
  if (refusing_.size() >= kMaxRefusing) {
    connection->refuseNow();
    // refuseNow() closes the socket without going through remove(), so the release is announced
    // here.
    if (released_) released_();
    return;
  }
  refusing_.insert(connection);
  connection->startRefusing();
}

void MediaConnectionManager::remove(const std::shared_ptr<MediaConnection>& connection) {
  live_.erase(connection);
  refusing_.erase(connection);
  if (released_) released_();
}

void MediaConnectionManager::stopAll() {
  // Each stop removes its connection from the sets.
  std::vector<std::shared_ptr<MediaConnection>> all(live_.begin(), live_.end());
  all.insert(all.end(), refusing_.begin(), refusing_.end());
  for (const auto& c : all) c->stop();
  live_.clear();
  refusing_.clear();
}

}  // namespace hostapp
