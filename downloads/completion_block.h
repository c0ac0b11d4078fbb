// The completion callback of a download, its conversion and the download
// queue: it receives one string, the path of the finished file.
#pragma once

#include <functional>
#include <string>

using VxCompletionBlock = std::function<void(const std::string& path)>;
