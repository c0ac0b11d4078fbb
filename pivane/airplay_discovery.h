// AirPlay receivers announced on the network by DNS-SD ("_airplay._tcp"),
// found through Avahi's D-Bus interface on the system bus: a service
// browser, then a resolution of every service it reports.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pivane {

struct Receiver {
  std::string name;      // the service's instance name
  std::string address;   // "HOST:PORT" as the service takes it, "[v6]:PORT" for IPv6
  std::string model;     // the TXT record's "model", "" when it has none
  std::string deviceId;  // the TXT record's "deviceid", "" when it has none
};

struct Discovery {
  enum class Status {
    Ok,
    NoAvahi,  // no system bus, or nobody serves Avahi on it
    Failed,   // Avahi answered with a failure
  };
  Status status = Status::Ok;
  std::vector<Receiver> receivers;  // one per name, sorted by name
  std::string error;                // why, unless Ok
};

// Browses until Avahi has reported what it knows (and every resolution
// has answered), or until timeout.  A receiver found on several interfaces
// or address families is listed once, by an IPv4 address where it has one.
Discovery discoverReceivers(std::chrono::milliseconds timeout);

// The receivers whose name is text, or else those whose name starts with
// it, letters compared without regard to case.
std::vector<Receiver> receiversNamed(const std::vector<Receiver>& receivers, const std::string& text);

}  // namespace pivane
