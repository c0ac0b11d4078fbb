// What running downloads and conversions still need of the download
// directory's file system, so that a new body is checked against the free
// space less all of it.  Safe from any thread: the transfers ask from their
// lanes, the service keeps it current from the main loop.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace downloads {

class SpaceLedger {
 public:
  // A body of needed bytes is about to be written for key: the bytes the
  // others hold, and from now on key holds needed.
  uint64_t claim(uint64_t key, uint64_t needed) {
    std::lock_guard lock(mutex_);
    uint64_t others = 0;
    for (const auto& [k, bytes] : held_)
      if (k != key) others += bytes;
    held_[key] = needed;
    return others;
  }
  // What key still needs (0 lets go).
  void set(uint64_t key, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes)
      held_[key] = bytes;
    else
      held_.erase(key);
  }
  void release(uint64_t key) { set(key, 0); }
  uint64_t total() const {
    std::lock_guard lock(mutex_);
    uint64_t sum = 0;
    for (const auto& [k, bytes] : held_) sum += bytes;
    return sum;
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, uint64_t> held_;
};

}  // namespace downloads
