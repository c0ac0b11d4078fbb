// An AirPlay client of a test's own, built on a runtime of the test's own:
// nothing of it is shared with another test or with the service object.
#pragma once

#include "airplay/airplay_client.h"
#include "host/service_runtime.h"

#include <memory>

namespace ferrox::test {

class AirplayRuntime {
 public:
  // On the main thread (the runtime's loop is the process's main loop).
  explicit AirplayRuntime(airplay::AirplayTimings timings = {})
      : runtime_(host::ServiceRuntime::forProcess(host::ServiceRuntime::Options{1})),
        client_(std::make_unique<airplay::AirplayClient>(
            airplay::AirplayContext{runtime_->loop(), runtime_->mainQueue(), runtime_->http(), runtime_->clock()},
            timings)) {}
  // The client goes before what it runs on.
  ~AirplayRuntime() { client_.reset(); }
  AirplayRuntime(const AirplayRuntime&) = delete;
  AirplayRuntime& operator=(const AirplayRuntime&) = delete;

  airplay::AirplayClient& client() const { return *client_; }
  airplay::AirplaySession& session() const { return client_->session(); }
  host::ServiceRuntime& runtime() const { return *runtime_; }
  // Changes some of the client's timings, for the timers scheduled from now on.
  template <class Fn>
  void retime(Fn change) const {
    airplay::AirplayTimings timings = client_->timings();
    change(timings);
    client_->setTimings(timings);
  }

 private:
  std::unique_ptr<host::ServiceRuntime> runtime_;
  std::unique_ptr<airplay::AirplayClient> client_;
};

}  // namespace ferrox::test
