// The files of the companion app's bundle that the service uses: the
// completion sound and the generic artwork of imported tracks.  The host
// puts them into the device root at start when they are missing; both are
// made here, so they need no asset files beside the program.
#pragma once

#include <cstdint>
#include <vector>

namespace hostapp {

inline constexpr const char* kCompanionBundle = "/Applications/Pivane.app";
inline constexpr const char* kCompletionSoundPath = "/Applications/Pivane.app/complete.aif";
inline constexpr const char* kGenericArtworkPath = "/Applications/Pivane.app/GenericArtwork.png";

// Writes each file that does not exist yet; an existing file (the app's
// own, say) is left as it is.  A failure is logged and start-up goes on.
void installCompanionFiles();

// The contents: a short two-note chime (AIFF, 16-bit mono, 22050 Hz) and a
// 128 x 128 RGB picture of a record (PNG).
std::vector<uint8_t> completionChimeAiff();
std::vector<uint8_t> genericArtworkPng();

}  // namespace hostapp
