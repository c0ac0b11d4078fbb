// The live connections of the media web server and the descriptors they
// hold, so that stopping reaches them all and a server short of
// descriptors makes room.  On the server's thread only.
//
// Every descriptor a connection holds counts against the budget: its
// socket, and the file its reply reads while it answers.  When a new
// connection or a reply's file would go beyond it, the connection that has
// been idle longest makes room: one waiting for a request (since its wait
// began), or one whose reply has made no write progress for kStallGrace
// (since its last progress), its client not reading.  When no connection
// may go, the newcomer is answered 503.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>

namespace hostapp {

class MediaConnection;

// How long a reply may make no write progress before its connection may
// be made to go for another; a client that reads at all stays well inside.
inline constexpr auto kStallGrace = std::chrono::seconds(1);
inline constexpr size_t kMaxRefusing = 32;

class MediaConnectionManager {
 public:
  // descriptors: how many descriptors the connections may hold at once.
  explicit MediaConnectionManager(size_t descriptors) : budget_(descriptors) {}
  MediaConnectionManager(const MediaConnectionManager&) = delete;
  MediaConnectionManager& operator=(const MediaConnectionManager&) = delete;

  // Takes a new connection and starts it; when its socket leaves the
  // budget exceeded and no connection can make room, it is refused.
  void start(const std::shared_ptr<MediaConnection>& connection);
  // Answers a connection 503 once its request came, outside the budget
  // (in the descriptors the process keeps for itself), at most
  // kMaxRefusing at once; beyond them, at once without reading.
  void refuse(const std::shared_ptr<MediaConnection>& connection);
  // Called whenever a connection has let its descriptors go.
  void setOnReleased(std::function<void()> released) { released_ = std::move(released); }
  // Makes room for one more descriptor of asking (a reply's file) when the
  // budget is spent; false when no other connection can go.
  bool makeRoomFor(const MediaConnection& asking);
  // Stops the connection that has been idle longest (never except); false
  // when none may go.
  bool evictOne(const MediaConnection* except = nullptr);
  // Called by a connection as it stops.
  void remove(const std::shared_ptr<MediaConnection>& connection);
  void stopAll();
  size_t size() const { return live_.size(); }
  // What the live connections hold.
  size_t descriptorsInUse() const;
  size_t budget() const { return budget_; }

 private:
  std::set<std::shared_ptr<MediaConnection>> live_;
  std::set<std::shared_ptr<MediaConnection>> refusing_;
  size_t budget_;
  std::function<void()> released_;
};

}  // namespace hostapp
