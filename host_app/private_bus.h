// A private session bus for a machine that has none running.
#pragma once

#include <string>

namespace hostapp {

// True when a session bus can be reached (DBUS_SESSION_BUS_ADDRESS, or the
// user's $XDG_RUNTIME_DIR/bus socket).
bool sessionBusAvailable();

// Starts dbus-daemon for a session bus of our own and points
// DBUS_SESSION_BUS_ADDRESS at it.  Returns the address, empty on failure.
// The daemon dies with the process, even one killed with SIGKILL.
std::string startPrivateSessionBus(std::string* error);
// Ends the daemon started above, if any.
void stopPrivateSessionBus();

}  // namespace hostapp
