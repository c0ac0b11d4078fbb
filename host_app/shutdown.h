// How ferrox-host stops on SIGINT or SIGTERM: one sequence, begun on the
// main loop, whose blocking steps run on a thread of their own so that the
// loop keeps serving what is still in flight until the end.
#pragma once

#include <chrono>
#include <functional>

namespace hostapp {

// How long a child process (ffmpeg) has to end after SIGTERM before it gets
// SIGKILL.
inline constexpr std::chrono::seconds kChildGrace{2};

// Begins the stop, in this order:
//  1. on the loop: takes no more commands (the bus connection is closed),
//     sends "/stop" to an AirPlay receiver that plays and waits for its
//     answer (at most 1 s, the loop keeps running), cancels every transfer (a download's temporary file goes with it, so
//     nothing half-written is left at a target name) and refuses new ones,
//     and invalidates every timer;
//  2. off the loop: asks the background pool to stop (copies and fetches
//     give up), sends SIGTERM to every child process and SIGKILL to those
//     still running after kChildGrace, waits for the pool's tasks to end,
//     and stops the media web server;
//  3. back on the loop: runs finished.
// Main thread.  A second call does nothing.
void beginShutdown(std::function<void()> finished);

}  // namespace hostapp
