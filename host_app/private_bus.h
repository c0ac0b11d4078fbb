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

// Leaves the private bus's address where pivane and other clients look for
// it (see platform::sessionBusAddress): $XDG_RUNTIME_DIR/ferrox/bus-address
// when XDG_RUNTIME_DIR is set, else the device root's kBusAddressFile.
// Written to a temporary, fsynced and renamed.
bool writeBusAddressFile(const std::string& address, std::string* error);
void removeBusAddressFile();
// Where the address is left, as a path to show.
std::string busAddressFileShown();

}  // namespace hostapp
