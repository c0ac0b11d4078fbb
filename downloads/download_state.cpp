/*
 * Translates download phases and actions to their protocol names, and decides which action a phase
 * allows. It keeps no state: phaseAfter only computes the next phase from its two arguments.
 */
#include "downloads/download_state.h"

#include "protocol/download_objects.h"

namespace downloads {

namespace {
// Entries follow the enumerators' order, since the enum value is the index: failed is 4 and finds
// kStateFailed. phaseNamed casts the index back, so a reordering on one side alone breaks both
// directions.
constexpr const char* kPhaseNames[] = {protocol::kStateQueued,   protocol::kStateRunning, protocol::kStatePaused,
                                       protocol::kStateFinished, protocol::kStateFailed,  protocol::kStateCancelled};
constexpr const char* kActionNames[] = {protocol::kPauseMethod, protocol::kResumeMethod, protocol::kCancelMethod,
                                        protocol::kRetryMethod, protocol::kRemoveMethod};
}  // namespace

const char* phaseName(DownloadPhase phase) { return kPhaseNames[static_cast<size_t>(phase)]; }

std::optional<DownloadPhase> phaseNamed(std::string_view name) {
  // The match is exact and case-sensitive; an unknown name gives none.
  for (size_t i = 0; i < std::size(kPhaseNames); ++i)
    if (name == kPhaseNames[i]) return static_cast<DownloadPhase>(i);
  return std::nullopt;
}

const char* actionName(DownloadAction action) { return kActionNames[static_cast<size_t>(action)]; }

std::optional<DownloadPhase> phaseAfter(DownloadPhase phase, DownloadAction action) {
  using P = DownloadPhase;
  switch (action) {
    case DownloadAction::pause:
      if (phase == P::queued || phase == P::running) return P::paused;
      break;
    case DownloadAction::resume:
      if (phase == P::paused) return P::queued;
      break;
    case DownloadAction::cancel:
      if (phase == P::queued || phase == P::running || phase == P::paused || phase == P::failed) return P::cancelled;
      break;
    case DownloadAction::retry:
      if (phase == P::failed || phase == P::cancelled) return P::queued;
      break;
    case DownloadAction::remove:
      // Returning the same phase means the removal is allowed, so callers must test for a value,
      // not for a change: finished gives finished, running gives none.
      if (phase == P::finished || phase == P::failed || phase == P::cancelled) return phase;
      break;
  }
  return std::nullopt;
}

}  // namespace downloads
