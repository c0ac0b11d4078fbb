// What a download is, as its object shows it and its record keeps it, and
// which of the user's actions fits which state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace downloads {

enum class DownloadPhase : uint8_t { queued, running, paused, finished, failed, cancelled };
// "queued", "running", "paused", "finished", "failed", "cancelled".
const char* phaseName(DownloadPhase phase);
std::optional<DownloadPhase> phaseNamed(std::string_view name);

enum class DownloadAction : uint8_t { pause, resume, cancel, retry, remove };
const char* actionName(DownloadAction action);

// The state an action leads to, or none when it does not fit the state:
//   pause   queued, running            -> paused
//   resume  paused                     -> queued
//   cancel  queued, running, paused, failed -> cancelled
//   retry   failed, cancelled          -> queued
//   remove  finished, failed, cancelled -> (the same; the download then goes)
std::optional<DownloadPhase> phaseAfter(DownloadPhase phase, DownloadAction action);

}  // namespace downloads
