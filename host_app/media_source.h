// Where an import takes a file that it was offered through the media web
// server.  Media is never taken from a server that is not this host's own:
// a URL under this host's base URL (the product's, port 52387, or the one
// its server really bound) is fetched from its own server, at the port it
// bound, while that server listens; when it does not (the port held by
// another program, say), the file is read from its device path instead, and
// the log says once why.
#pragma once

#include "host_app/library_import.h"

#include <optional>
#include <string>

namespace hostapp {

// The file at devicePath, offered to the import helper under serverURL.
// A file outside the served directory, or one offered under another
// server's URL, is read from its device path.
AudioSource audioSourceForOfferedFile(const std::string& devicePath, const std::string& serverURL);

// A store download's media URL.  A URL that is not under this host's base
// URL is fetched as it stands.  None, with *refusal set, for one under it
// that names no file the server would serve (".." in it, a bad escape).
std::optional<AudioSource> audioSourceForMediaURL(const std::string& url, std::string* refusal);

}  // namespace hostapp
