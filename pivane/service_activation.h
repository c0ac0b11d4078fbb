// Starting the service through the session bus (D-Bus activation), for a
// command that finds nobody serving "org.brel.ferrox".
#pragma once

#include <chrono>
#include <string>

namespace pivane {

enum class Activation {
  Started,         // the name has an owner now (started, or already running)
  NotActivatable,  // the bus knows no service of that name
  Failed,          // the bus tried and failed; the reason is in error
};

// Asks the bus to start the service that owns name and waits (up to
// timeout) until the name is owned.
Activation startServiceByName(const std::string& name, std::chrono::milliseconds timeout, std::string* error);

}  // namespace pivane
