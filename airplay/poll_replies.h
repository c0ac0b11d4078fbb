// What the replies of the poll say, read from their bodies alone (the
// status is not looked at; a failed request has no body): "/playback-info"
// holds a property list, "/scrub" text with a position.
#pragma once

#include "platform/plist/plist_value.h"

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
  std::optional<double> duration;
  // The receiver's own word that playback failed: the text of its "error"
  // dictionary (its description, else its domain and code).
  std::optional<std::string> error;
};
PlaybackInfoReply readPlaybackInfoReply(const std::vector<uint8_t>* body);

// The number after the first "position: " of a "/scrub" body (the poll
// asks for "/playback-info" only; kept for receivers' text replies) (0 when none
// follows), or none when there is no body or no marker.
std::optional<double> readScrubReply(const std::vector<uint8_t>* body);

}  // namespace airplay
