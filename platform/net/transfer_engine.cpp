#include "platform/net/transfer_engine.h"

#include "platform/core/main_loop.h"
#include "platform/core/memory_release.h"
#include "platform/net/curl_multi.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cassert>
#include <future>

#include <pthread.h>

namespace platform {

namespace {
constexpr size_t kMostLanes = 8;
// A lane serves its transfers only: curl's turns there are long, so that
// its transfers are seldom paused for each other.
constexpr auto kLaneTurn = std::chrono::milliseconds(20);
// How long one batch of a lane may hold the main loop.
constexpr auto kMainSlice = std::chrono::microseconds(500);
}  // namespace

TransferLane::TransferLane(size_t index, asio::io_context& main, std::atomic<size_t>& enginePlaced)
    : index_(index),
      outbox_(std::make_shared<Outbox>(main)),
      context_(std::make_unique<asio::io_context>(1)),
      enginePlaced_(enginePlaced) {
  // Made here, on the thread that builds the engine: curl's global set-up
  // runs once, before any lane runs.
  curl_ = std::make_unique<CurlMulti>(*context_, [this] { return onLaneThread(); }, kLaneTurn);
  thread_ = std::thread([this] { run(); });
}

TransferLane::~TransferLane() {
  context_->stop();
  if (thread_.joinable()) thread_.join();
  // The transfers go while their loop and sockets are still there.
  curl_.reset();
  context_.reset();
}

void TransferLane::run() {
  threadId_ = std::this_thread::get_id();
  const std::string name = "ferrox-xfer-" + std::to_string(index_);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  auto work = asio::make_work_guard(*context_);
  context_->run();
}

void TransferLane::release() {
  enginePlaced_.fetch_sub(1);
  if (placed_.fetch_sub(1) == 1) releaseFreeMemory();
}

void TransferLane::post(std::function<void()> fn) { asio::post(*context_, std::move(fn)); }

void TransferLane::toMain(std::function<void()> fn) {
  bool first = false;
  {
    std::lock_guard lock(outbox_->mutex);
    first = outbox_->tasks.empty();
    outbox_->tasks.push_back(std::move(fn));
  }
  // One task per batch: the ones that come before it runs join it.
  if (first) asio::post(outbox_->main, [outbox = outbox_] { deliver(outbox); });
}

void TransferLane::deliver(const std::shared_ptr<Outbox>& outbox) {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(outbox->mutex);
    batch.swap(outbox->tasks);
  }
  // A batch holds the main loop for one slice at most: what is left goes
  // back ahead of what came meanwhile, and waits behind what the loop has
  // queued since (a command, a timer).
  const auto began = std::chrono::steady_clock::now();
  size_t done = 0;
  while (done < batch.size()) {
    batch[done++]();
    if (done < batch.size() && (done % 16) == 0 && std::chrono::steady_clock::now() - began >= kMainSlice) break;
  }
  if (done == batch.size()) return;
  {
    std::lock_guard lock(outbox->mutex);
    outbox->tasks.insert(outbox->tasks.begin(), std::make_move_iterator(batch.begin() + static_cast<long>(done)),
                         std::make_move_iterator(batch.end()));
  }
  asio::post(outbox->main, [outbox] { deliver(outbox); });
}

size_t TransferEngine::defaultLanes() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, kMostLanes);
}

TransferEngine::TransferEngine(asio::io_context& main, size_t lanes) {
  const size_t count = lanes > 0 ? lanes : defaultLanes();
  for (size_t i = 0; i < count; ++i)
    lanes_.push_back(std::unique_ptr<TransferLane>(new TransferLane(i, main, placed_)));
}

TransferEngine::~TransferEngine() { lanes_.clear(); }

TransferLane& TransferEngine::place() {
  std::lock_guard lock(placeMutex_);
  TransferLane* best = lanes_.front().get();
  for (const auto& lane : lanes_)
    if (lane->placed() < best->placed()) best = lane.get();
  best->placed_.fetch_add(1);
  placed_.fetch_add(1);
  return *best;
}

void TransferEngine::cancelAllAndWait() {
  std::vector<std::future<void>> done;
  for (const auto& lane : lanes_) {
    assert(!lane->onLaneThread());
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    TransferLane* l = lane.get();
    lane->post([l, promise] {
      l->curl().cancelAll();
      promise->set_value();
    });
  }
  for (auto& f : done) f.wait();
}

}  // namespace platform
