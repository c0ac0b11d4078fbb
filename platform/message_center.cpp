#include "platform/message_center.h"

#include <map>
#include <mutex>

// In-process routing only; the bus transport comes with the bus adapter.
namespace platform {

struct MessageCenter::Impl {
  mutable std::mutex mutex;
  std::vector<Registration> registrations;
  std::map<std::string, Operation> operations;
};

MessageCenter::MessageCenter(std::string name) : name_(std::move(name)), impl_(std::make_unique<Impl>()) {}

MessageCenter* MessageCenter::centerNamed(const std::string& name) {
  static std::mutex mutex;
  static auto* centers = new std::map<std::string, MessageCenter*>;
  std::lock_guard lock(mutex);
  auto it = centers->find(name);
  if (it != centers->end()) return it->second;
  auto* center = new MessageCenter(name);
  centers->emplace(name, center);
  return center;
}

void MessageCenter::runServerOnCurrentThread() {}

void MessageCenter::registerForMessageName(const std::string& messageName, const void* target, Operation operation) {
  std::lock_guard lock(impl_->mutex);
  for (auto it = impl_->registrations.begin(); it != impl_->registrations.end(); ++it) {
    if (it->messageName == messageName) {
      impl_->registrations.erase(it);
      break;
    }
  }
  impl_->registrations.push_back({messageName, target});
  impl_->operations[messageName] = std::move(operation);
}

std::vector<MessageCenter::Registration> MessageCenter::registrations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registrations;
}

void MessageCenter::sendMessageName(const std::string&, const PlistDict&) {}

std::optional<PlistDict> MessageCenter::sendMessageAndReceiveReply(const std::string&, const PlistDict*,
                                                                   std::chrono::milliseconds, std::string* error) {
  if (error) *error = "no bus";
  return std::nullopt;
}

std::optional<std::optional<PlistDict>> MessageCenter::deliver(const std::string& messageName,
                                                               const PlistDict* userInfo) {
  Operation op;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->operations.find(messageName);
    if (it == impl_->operations.end()) return std::nullopt;
    op = it->second;
  }
  return op(messageName, userInfo);
}

void closeMessageBus() {}

}  // namespace platform
