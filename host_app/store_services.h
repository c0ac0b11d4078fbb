// The host's store services: its store download queue and download
// manager, which take store downloads over on a background worker, fetch
// their "media" asset over HTTP and their "artwork" asset from its file
// URL, and put the song with its store metadata into the music library.
#pragma once

namespace hostapp {

// Makes the process's store download queues this host's.  Idempotent;
// called by registerHostClasses().
void registerStoreServices();

}  // namespace hostapp
