// The global background queue of high priority: a pool of worker threads
// for blocking work (conversions, imports, list updates).
#pragma once

#include <functional>

namespace platform {

class BackgroundQueue {
 public:
  // Runs fn on a worker and returns at once.
  virtual void async(std::function<void()> fn) = 0;
  // Asks the tasks to end early (at shutdown): a long task (a copy, a
  // fetch) checks stopRequested() between its steps and gives up, leaving
  // nothing half-written behind.  Tasks still run; they just end sooner.
  virtual void requestStop() = 0;
  virtual bool stopRequested() const = 0;
  // Asks for a stop, waits for every submitted task to finish (tasks they
  // submit meanwhile included) and stops the workers.  Tasks submitted
  // afterwards run on a thread of their own.  Blocks: not for the main
  // loop.
  virtual void shutdown() = 0;

 protected:
  ~BackgroundQueue() = default;
};

// The queue for priority 2 (high); the only one the service uses.
BackgroundQueue& globalQueueHighPriority();

}  // namespace platform
