#include "platform/core/sequence_checker.h"

#include "platform/core/log.h"

#include <cstdlib>

namespace platform {

bool SequenceChecker::calledOnValidSequence() const {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id owner = owner_.load();
  if (owner == std::thread::id() && owner_.compare_exchange_strong(owner, self)) return true;
  return owner == self;
}

void checkSequence(const SequenceChecker& checker, const char* function) {
  if (checker.calledOnValidSequence()) return;
  LogError("%@ was called off its owner's sequence", std::string(function));
  std::abort();
}

}  // namespace platform
