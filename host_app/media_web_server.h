// The host's local media web server: serves the device's
// "/var/mobile/Media/Downloads" under "/Media/Downloads" on the loopback
// host, port 52387, on threads of its own.
#pragma once

namespace hostapp {

// Starts the server unless it runs.  Safe from any thread, several at once.
// Never waits: it binds and listens (connections queue from then on) and
// leaves the accept loop to a thread of its own; a failure to listen is
// logged.
void startMediaWebServer();
// Stops it and joins its threads (at shutdown).
void stopMediaWebServer();
bool mediaWebServerRunning();
// The port it listens on while it runs; else the port it would take.
int mediaWebServerPort();

// Test seam: the port the next start binds (0: any free one).  The
// product's port is platform::host::kMediaWebServerPort.
void setMediaWebServerPortForTesting(int port);

}  // namespace hostapp
