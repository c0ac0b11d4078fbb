// What the replies of the poll say, read from their bodies alone (the
// status is not looked at; a failed request has no body): "/playback-info"
// holds a property list, "/scrub" text with a position.
#pragma once

#include "platform/plist_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace airplay {

struct PlaybackInfoReply {
  // The reply's dictionary; none when there is no body, or it is not a
  // property list whose top level is a dictionary.
  std::optional<platform::PlistDict> info;
  std::string parseError;  // why there is none
  // The keys the poll reads; a value of another type reads as absent.
  std::optional<bool> readyToPlay;
  std::optional<double> position;
  double rate = 0;  // 0 when absent
};
PlaybackInfoReply readPlaybackInfoReply(const std::vector<uint8_t>* body);

// The number after the first "position: " of a "/scrub" body (0 when none
// follows), or none when there is no body or no marker.
std::optional<double> readScrubReply(const std::vector<uint8_t>* body);

}  // namespace airplay
