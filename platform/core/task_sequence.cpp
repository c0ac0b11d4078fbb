// One pool task at a time runs a sequence: it takes the tasks in order
// until none is left and then ends; the next task handed over starts a new
// one.  A task that throws does not stop the ones after it.
#include "platform/core/task_sequence.h"

#include "platform/core/background_queue.h"
#include "platform/core/log.h"

#include <deque>
#include <exception>
#include <mutex>

namespace platform {

struct TaskSequence::State {
  explicit State(BackgroundQueue& p) : pool(p) {}
  BackgroundQueue& pool;
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool running = false;  // a pool task is taking tasks from the queue
};

TaskSequence::TaskSequence(BackgroundQueue& pool) : state_(std::make_shared<State>(pool)) {}
TaskSequence::~TaskSequence() = default;

void TaskSequence::async(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    if (state_->running) return;
    state_->running = true;
  }
  state_->pool.async([state = state_] { run(state); });
}

void TaskSequence::run(const std::shared_ptr<State>& state) {
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(state->mutex);
      if (state->tasks.empty()) {
        state->running = false;
        return;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      LogError("background task failed: %@", std::string(e.what()));
    } catch (...) {
      LogError("background task failed");
    }
  }
}

}  // namespace platform
