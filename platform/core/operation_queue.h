// Operation queues: a queue runs its operations one at a time, in the order
// they were added, on the main loop.  An operation counts as finished when
// its main() returns; until then it is in the queue's list of operations.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Operation {
 public:
  virtual ~Operation() = default;
  virtual void main() = 0;

  // The optional name; an operation without one has an empty optional.
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> name) { name_ = std::move(name); }

 private:
  std::optional<std::string> name_;
};

// An operation made of a function.
class BlockOperation : public Operation {
 public:
  explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}
  void main() override {
    if (block_) block_();
  }

 private:
  std::function<void()> block_;
};

class OperationQueue {
 public:
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // The queue of the main loop.
  static OperationQueue& mainQueue();
  // The queue whose operation is running on the calling thread; on the main
  // thread outside any operation, the main queue; elsewhere none.
  static OperationQueue* currentQueue();

  std::string name() const;
  void setName(std::string name);

  // Adds an operation; it runs on the main loop after the operations added
  // before it.  Safe from any thread.
  void addOperation(std::shared_ptr<Operation> op);
  void addOperationWithBlock(std::function<void()> block);

  // A snapshot of the operations added and not yet finished, in order.
  std::vector<std::shared_ptr<Operation>> operations() const;

 private:
  OperationQueue() = default;
  void runNext();

  mutable std::mutex mutex_;  // guards name_ and ops_ (added from any thread)
  std::string name_;
  std::vector<std::shared_ptr<Operation>> ops_;
};

}  // namespace platform
