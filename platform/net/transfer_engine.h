// The transfer engine: a few threads of their own (lanes), each running its
// own loop with its own curl multi handle, so that the bytes of downloads
// are received, written and counted away from the main loop, which keeps
// serving commands, timers and AirPlay.  A download is placed on one lane
// and stays there; what the main loop must learn of it (state changes,
// progress) crosses in batches: a lane gathers what it hands to the main
// loop and posts one task that delivers all that has gathered by the time
// it runs, for half a millisecond at most before it lets the loop serve
// what else waits (a command) and goes on after it.
//
// Start-up builds one engine and hands it to the downloads service; tests
// build their own.  The engine outlives every transfer placed on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace asio {
class io_context;
}  // namespace asio

namespace platform {

class CurlMulti;

// One thread of the engine: its loop, its curl multi, and its batches to
// the main loop.
class TransferLane {
 public:
  TransferLane(const TransferLane&) = delete;
  TransferLane& operator=(const TransferLane&) = delete;
  ~TransferLane();

  // Only on this lane's thread (from a task posted with post()).
  asio::io_context& context() { return *context_; }
  CurlMulti& curl() { return *curl_; }
  bool onLaneThread() const { return std::this_thread::get_id() == threadId_.load(); }

  // Runs fn on the lane's thread.  Any thread.
  void post(std::function<void()> fn);
  // Runs fn on the engine's main loop, in order with everything else this lane hands
  // over: whatever has gathered when the lane's batch task runs is run
  // there at once.  Any thread (the lane's, normally).
  void toMain(std::function<void()> fn);

  // Transfers placed here and not yet released (for placement).  Any thread.
  size_t placed() const { return placed_.load(); }
  // Transfers placed on any lane of this lane's engine and not yet
  // released: how many share what the engine may hold.  Any thread.
  size_t placedInEngine() const { return enginePlaced_.load(); }
  // A transfer placed here has ended.  When it was the last, what the
  // allocator keeps of the lane's buffers is given back to the system (a
  // batch of hundreds of downloads would otherwise leave the host at its
  // peak).  On the lane.
  void release();

 private:
  friend class TransferEngine;
  TransferLane(size_t index, asio::io_context& main, std::atomic<size_t>& enginePlaced);
  void run();
  // What waits for the main loop; shared with the batch task posted there,
  // which may run after the lane has gone.
  struct Outbox {
    explicit Outbox(asio::io_context& loop) : main(loop) {}
    asio::io_context& main;
    std::mutex mutex;
    std::vector<std::function<void()>> tasks;
  };
  // On the main loop: runs what has gathered, for one slice at most.
  static void deliver(const std::shared_ptr<Outbox>& outbox);

  const size_t index_;
  std::shared_ptr<Outbox> outbox_;
  std::unique_ptr<asio::io_context> context_;
  std::unique_ptr<CurlMulti> curl_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  std::atomic<size_t> placed_{0};
  std::atomic<size_t>& enginePlaced_;  // the engine's, which outlives the lane
};

class TransferEngine {
 public:
  // The default size: the number of cores, at most 8 (at least 1).
  static size_t defaultLanes();
  // Starts lanes threads (defaultLanes() when 0), whose batches run on the
  // loop main (the service's main loop), which outlives the engine.
  explicit TransferEngine(asio::io_context& main, size_t lanes = 0);
  // Stops the lanes' loops and joins their threads; what they still held
  // is dropped.  Not on a lane.
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  size_t size() const { return lanes_.size(); }
  TransferLane& lane(size_t i) { return *lanes_[i]; }
  // A lane for a new transfer: the one with the fewest placed (the first of
  // those), counted as placed until release().  Any thread.
  TransferLane& place();

  // At shutdown: every lane cancels its transfers and refuses new ones.
  // Returns once each lane has done so (their completions have run on the
  // lanes; what they hand to the main loop may still be on its way).  Not
  // on a lane; never on the main loop while lanes wait for it.
  void cancelAllAndWait();

 private:
  std::atomic<size_t> placed_{0};  // over all lanes; before lanes_, which refer to it
  std::vector<std::unique_ptr<TransferLane>> lanes_;
  std::mutex placeMutex_;
};

}  // namespace platform
