// The audio conversion's outside program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace downloads {

// The converter the service runs: the machine's own ffmpeg.
inline constexpr const char* kFfmpegPath = "/usr/bin/ffmpeg";

// Tests only: runs another executable in place of kFfmpegPath (a stand-in
// that fails, or that records its arguments); an empty path restores it.
// Nothing in the service calls this.
void setFfmpegPathForTesting(std::string path);

// The argument vector (after argv[0]) for input and output machine paths.
std::vector<std::string> ffmpegArguments(const std::string& input, int64_t volume, const std::string& output);

}  // namespace downloads
