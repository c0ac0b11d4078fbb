// A sequence of background tasks: tasks handed to one sequence run on the
// pool one at a time, in the order they were handed over, each after the
// one before has returned (so a task may use what the earlier ones left,
// without a lock).  Tasks of different sequences run side by side.
//
// The sequence's state is shared with the pool task that runs it, so
// tasks handed over still run when the TaskSequence object is gone (a
// body file is still closed, a list still written).  A task takes its
// inputs by value and posts its result to the loop itself.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class BackgroundQueue;

class TaskSequence {
 public:
  // On pool, which outlives the tasks handed over.
  explicit TaskSequence(BackgroundQueue& pool);
  ~TaskSequence();
  TaskSequence(const TaskSequence&) = delete;
  TaskSequence& operator=(const TaskSequence&) = delete;

  // Runs task after every task handed over before it.  Any thread.
  void async(std::function<void()> task);

 private:
  struct State;
  // The pool task: runs the queued tasks until none is left.
  static void run(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace platform
