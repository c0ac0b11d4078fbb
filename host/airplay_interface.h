// The typed AirPlay interface ("org.brel.ferrox.AirPlay1") on the service's
// object: Play, Pause, Resume, Stop and Seek call the AirPlay client and
// answer once the receiver did, with a named error when it failed; the
// session's properties announce every change.
#pragma once

#include "airplay/airplay_client.h"

#include <memory>
#include <string>

namespace platform {
class BusConnection;
class BusObject;
}  // namespace platform

class VxAirplayInterface {
 public:
  // Serves the interface at path on bus for client from now on.  On the
  // bus connection's loop thread.
  VxAirplayInterface(platform::BusConnection& bus, airplay::AirplayClient& client, const std::string& path);
  ~VxAirplayInterface();
  VxAirplayInterface(const VxAirplayInterface&) = delete;
  VxAirplayInterface& operator=(const VxAirplayInterface&) = delete;

  // The interface's introspection element, as dist/interfaces holds it.
  std::string introspectionXML() const;

 private:
  airplay::AirplayClient& client_;
  std::unique_ptr<platform::BusObject> object_;
};
