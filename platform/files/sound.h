// Short sounds (the completion chime): read with libsndfile, played on the
// default ALSA device by a player thread of their own.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// Plays the sound file at devicePath (AIFF, WAV, FLAC: what libsndfile
// reads) and returns without waiting for it to end.  A missing file plays
// nothing and reports nothing; one that is refused (a link, not a regular
// file: see confined_open.h) or unreadable, or no sound device, is logged in
// one line.  Any thread.
void playSoundFile(const std::string& devicePath);

// Waits until every sound started so far has been played; false on time-out.
bool waitForSoundsToFinish(std::chrono::milliseconds timeout);

// Tests only: plays on another ALSA device ("default" again when empty).
// Nothing in the service calls this.
void setSoundDeviceForTesting(std::string device);

}  // namespace platform
