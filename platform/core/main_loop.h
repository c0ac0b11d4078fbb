// The process's main loop: one io_context run by the main thread.  Every
// command, queued operation, timer and socket event of the service runs here.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <functional>

namespace platform {

// The process-wide main loop.  Created on first use; lives until exit.
asio::io_context& mainContext();
inline asio::io_context::executor_type mainExecutor() { return mainContext().get_executor(); }

// Marks the calling thread as the main thread (the one that runs the loop).
// The host program calls this once before it runs the loop; tests do too.
void setMainThread();
bool isMainThread();

// Posts fn to the main loop; the loop is kept alive until it has run.
void postToMain(std::function<void()> fn);

// Runs the main loop on the calling thread until pred() holds or the
// timeout passes; returns pred().  For tests and for the CLI, which both
// drive a loop until something they wait for has happened.
bool runMainLoopUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace platform
