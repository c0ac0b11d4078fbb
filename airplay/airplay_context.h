// What the AirPlay client runs on, handed to it by whoever builds it: the
// loop its sockets, timers and lookups' answers run on, the queue its
// request completions run on, the HTTP client of its requests and the
// clock it reads; and how long it waits for what.
#pragma once

#include <chrono>

namespace asio {
class io_context;
}  // namespace asio

namespace platform {
class Clock;
class HttpClient;
class OperationQueue;
}  // namespace platform

namespace airplay {

// All of them outlive the client; the loop outlives every name lookup the
// client started (a lookup's answer is posted to it).
struct AirplayContext {
  asio::io_context& loop;
  platform::OperationQueue& operationQueue;
  platform::HttpClient& http;
  const platform::Clock& clock;
};

// The client's intervals and limits.  Tests shorten them.
struct AirplayTimings {
  // The poll timer's interval.
  std::chrono::steady_clock::duration pollInterval = std::chrono::seconds(3);
  // How long a receiver may load the video after its "/play" reply before
  // a "readyToPlay" false means it is not ready.
  std::chrono::steady_clock::duration loadingLimit = std::chrono::seconds(30);
  // How long a typed start waits for the answer to "/play".
  std::chrono::steady_clock::duration playAnswerLimit = std::chrono::seconds(10);
  // A "/play" connection that drops while the video plays is made again up
  // to kReconnectAttempts times, after reconnectPause, twice that, four
  // times that (1 s, 2 s, 4 s).
  std::chrono::steady_clock::duration reconnectPause = std::chrono::seconds(1);
};

}  // namespace airplay
