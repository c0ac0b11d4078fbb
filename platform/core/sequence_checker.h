// The check that an object is used on its owner's sequence: the one thread
// that runs the loop the object belongs to (the main loop for the service's
// objects, a lane for a transfer).  Objects that keep state without a lock
// hold a checker and call checkSequence() at the top of every public
// method, so a call from a wrong thread stops at the call instead of
// racing somewhere later.
#pragma once

#include <atomic>
#include <thread>

namespace platform {

class SequenceChecker {
 public:
  // Bound to the constructing thread.
  SequenceChecker() : owner_(std::this_thread::get_id()) {}
  // Binds again at the next check: for an object built on one thread and
  // handed to the thread that owns it from then on.
  void detach() { owner_.store(std::thread::id()); }
  // Whether the calling thread is the owner's (binding a detached checker).
  bool calledOnValidSequence() const;

 private:
  mutable std::atomic<std::thread::id> owner_;
};

// Logs where the call came from and aborts when it runs off the owner's
// sequence: a programming fault, never a condition to carry on from.
void checkSequence(const SequenceChecker& checker, const char* function);

}  // namespace platform

#define FERROX_CHECK_SEQUENCE(checker) ::platform::checkSequence((checker), __func__)
