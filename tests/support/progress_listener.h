// The companion app's side of download progress, for tests: this process
// serves "org.brel.dllistener" on the main loop and records every
// "org.brel.dllistener.currentProgress" that reaches it over the bus.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ferrox::test {

struct ProgressMessage {
  std::string file;
  float completionPercent = -1;
  bool isFloat32 = false;   // "completionPercent" holds a 32-bit float's value
  bool wellFormed = false;  // exactly the two keys, of the right types
};

class ProgressListener {
 public:
  // Serves the center (once per process) and starts a new recording.
  // Needs the session bus (a BusTest) and the main loop's thread.
  ProgressListener();
  ~ProgressListener();

  bool serving() const;
  // Every message recorded so far, in arrival order.
  std::vector<ProgressMessage> messages() const;
  std::vector<ProgressMessage> messagesFor(const std::string& file) const;
  // Sends a marker message from this process on the main loop's bus
  // connection and runs the loop until it is back (this one, not an earlier
  // marker of the same name): every message this process sent before it has
  // then arrived.  The marker is recorded too, with its file name, so it
  // also marks a point in the recording.
  bool sendMarker(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Queues a marker without waiting (from a callback, say).
  static void queueMarker(const std::string& name);
  bool waitForMarker(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

}  // namespace ferrox::test
