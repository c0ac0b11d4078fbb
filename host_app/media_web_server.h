// The host's local media web server: serves the device's
// "/var/mobile/Media/Downloads" under "/Media/Downloads" on the loopback
// host, port 52387, on a thread of its own (GET and HEAD, byte ranges,
// keep-alive).  It stays responsive under slow clients: a connection holds
// no thread, a request head must be whole within 10 s, an idle connection
// goes after 5 s, and every descriptor a connection holds (its socket, the
// file it sends) is counted: when none is left, the connection idle
// longest makes room (waiting for a request, or its client not reading
// its reply for a second), else the newcomer is answered 503.  A reserve
// descriptor lets even an accept the process has no descriptor for take
// the connection and answer it.
#pragma once

#include <optional>
#include <string>

namespace hostapp {

// Starts the server unless it runs.  Safe from any thread, several at once.
// Never waits: it binds and listens (connections queue from then on) and
// leaves the serving to a thread of its own; a failure to listen is logged.
void startMediaWebServer();
// Stops it and joins its thread (at shutdown).
void stopMediaWebServer();
bool mediaWebServerRunning();
// The port it listens on while it runs; else the port it would take.
int mediaWebServerPort();
// This host's own server while it listens: its base URL, built from the
// port it bound ("http://127.0.0.1:PORT/Media/Downloads").  None when it
// does not listen, with *whyNot saying why (the failure to listen, or that
// it was never started).
std::optional<std::string> mediaWebServerURL(std::string* whyNot = nullptr);

// Test seam: the port the next start binds (0: any free one).  The
// product's port is platform::host::kMediaWebServerPort.
void setMediaWebServerPortForTesting(int port);

}  // namespace hostapp
