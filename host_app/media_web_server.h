// The host's local media web server: serves the device's
// "/var/mobile/Media/Downloads" under "/Media/Downloads" on the loopback
// host, port 52387, on threads of its own.
#pragma once

namespace hostapp {

// Starts the server unless it runs.  Safe from any thread, several at once;
// returns once the server accepts connections (or has failed to start).
void startMediaWebServer();
// Stops it (at shutdown).
void stopMediaWebServer();
bool mediaWebServerRunning();

}  // namespace hostapp
