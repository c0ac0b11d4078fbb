#include "host_app/media_web_server.h"

// Filled in with the media web server.
namespace hostapp {
void startMediaWebServer() {}
void stopMediaWebServer() {}
bool mediaWebServerRunning() { return false; }
}  // namespace hostapp
