#include "platform/core/operation_queue.h"

#include "platform/core/main_loop.h"

namespace platform {

namespace {
thread_local OperationQueue* t_currentQueue = nullptr;
}

OperationQueue& OperationQueue::mainQueue() {
  static auto* queue = new OperationQueue();
  return *queue;
}

OperationQueue* OperationQueue::currentQueue() {
  if (t_currentQueue) return t_currentQueue;
  if (isMainThread()) return &mainQueue();
  return nullptr;
}

std::string OperationQueue::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void OperationQueue::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

void OperationQueue::addOperation(std::shared_ptr<Operation> op) {
  if (!op) return;
  {
    std::lock_guard lock(mutex_);
    ops_.push_back(std::move(op));
  }
  // One run step per added operation keeps the order: each step runs the
  // oldest waiting operation.
  postToMain([this] { runNext(); });
}

void OperationQueue::addOperationWithBlock(std::function<void()> block) {
  addOperation(std::make_shared<BlockOperation>(std::move(block)));
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

void OperationQueue::runNext() {
  std::shared_ptr<Operation> op;
  {
    std::lock_guard lock(mutex_);
    if (ops_.empty()) return;
    op = ops_.front();
  }
  OperationQueue* previous = t_currentQueue;
  t_currentQueue = this;
  op->main();
  t_currentQueue = previous;
  std::lock_guard lock(mutex_);
  if (!ops_.empty() && ops_.front() == op) ops_.erase(ops_.begin());
}

}  // namespace platform
