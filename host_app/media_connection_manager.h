// The live connections of the media web server, so that stopping reaches
// them all and a full server makes room.  On the server's thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <set>

namespace hostapp {

class MediaConnection;

class MediaConnectionManager {
 public:
  // limit: how many connections may be open at once.
  explicit MediaConnectionManager(size_t limit) : limit_(limit) {}
  MediaConnectionManager(const MediaConnectionManager&) = delete;
  MediaConnectionManager& operator=(const MediaConnectionManager&) = delete;

  // Takes a new connection and starts it.  At the limit, the connection
  // that has waited longest for a request makes room; when every one is
  // answering a request, the new one is closed instead.
  void start(const std::shared_ptr<MediaConnection>& connection);
  // Called by a connection as it stops.
  void remove(const std::shared_ptr<MediaConnection>& connection);
  void stopAll();
  size_t size() const { return live_.size(); }

 private:
  std::set<std::shared_ptr<MediaConnection>> live_;
  size_t limit_;
};

}  // namespace hostapp
