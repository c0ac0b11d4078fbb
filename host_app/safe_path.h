// Resolving outside-named paths so that they stay inside a directory.
#pragma once

#include <optional>
#include <string>

namespace hostapp {

// The real path (every link resolved) of machinePath when it lies strictly
// inside the directory machineDir (itself resolved first); none when it
// does not, or when either does not exist.
std::optional<std::string> resolveInside(const std::string& machineDir, const std::string& machinePath);

// Opens the real path of a regular file for reading, refusing a last
// component that is a link (it was resolved already, so one now means the
// file was swapped).  The descriptor, or -1 with errno set.
int openRegularFileNoFollow(const std::string& realPath, long long* size);

}  // namespace hostapp
