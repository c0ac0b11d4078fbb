// The global background queue of high priority: a pool of worker threads
// for blocking work (conversions, imports, list updates).
#pragma once

#include <functional>

namespace platform {

class BackgroundQueue {
 public:
  // Runs fn on a worker and returns at once.
  virtual void async(std::function<void()> fn) = 0;
  // Waits for every submitted task to finish and stops the workers.  Tasks
  // submitted afterwards run on a thread of their own.
  virtual void shutdown() = 0;

 protected:
  ~BackgroundQueue() = default;
};

// The queue for priority 2 (high); the only one the service uses.
BackgroundQueue& globalQueueHighPriority();

}  // namespace platform
