#include "platform/files/sound.h"

#include "platform/core/log.h"
#include "platform/files/confined_open.h"

#include <alsa/asoundlib.h>
#include <sndfile.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

std::mutex g_mutex;
std::condition_variable g_idle;
int g_playing = 0;
std::string g_device;  // empty: "default"

// alsa-lib writes its own diagnostics to stderr; the one line we log says
// enough.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// Streams the file to the device, then drains and closes both.
void play(SNDFILE* file, snd_pcm_t* pcm, int channels) {
  constexpr sf_count_t kFrames = 4096;
  std::vector<int16_t> buffer(static_cast<size_t>(kFrames * channels));
  while (true) {
    const sf_count_t frames = sf_readf_short(file, buffer.data(), kFrames);
    if (frames <= 0) break;
    const int16_t* p = buffer.data();
    snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(frames);
    bool failed = false;
    while (left > 0) {
      snd_pcm_sframes_t written = snd_pcm_writei(pcm, p, left);
      if (written < 0) written = snd_pcm_recover(pcm, static_cast<int>(written), 1);
      if (written < 0) {
        failed = true;
        break;
      }
      p += written * channels;
      left -= static_cast<snd_pcm_uframes_t>(written);
    }
    if (failed) break;
  }
  snd_pcm_drain(pcm);
  snd_pcm_close(pcm);
  sf_close(file);
  std::lock_guard lock(g_mutex);
  if (--g_playing == 0) g_idle.notify_all();
}

}  // namespace

void playSoundFile(const std::string& devicePath) {
  SF_INFO info{};
  std::error_code ec;
  FileDescriptor fd = openRegularFileForReading(devicePath, &ec);
  if (!fd) {
    if (ec != std::errc::no_such_file_or_directory) LogError("cannot play %@: %@", devicePath, ec.message());
    return;
  }
  // The library closes the descriptor with the file, and on failure.
  SNDFILE* file = sf_open_fd(fd.release(), SFM_READ, &info, SF_TRUE);
  if (!file) {
    LogError("cannot play %@: %@", devicePath, std::string(sf_strerror(nullptr)));
    return;
  }
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(file);
    return;
  }

  std::string device;
  {
    std::lock_guard lock(g_mutex);
    device = g_device.empty() ? "default" : g_device;
  }
  static const bool quiet = [] {
    snd_lib_error_set_handler(&quietAlsa);
    return true;
  }();
  (void)quiet;

  snd_pcm_t* pcm = nullptr;
  // Opened without blocking: a device held by another program fails at
  // once instead of holding up the caller.
  int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    LogWarning("no sound device to play %@ on: %@", devicePath, std::string(snd_strerror(rc)));
    sf_close(file);
    return;
  }
  rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, static_cast<unsigned>(info.channels),
                          static_cast<unsigned>(info.samplerate), 1 /* resample when the device needs it */,
                          200000 /* µs of latency */);
  if (rc >= 0) rc = snd_pcm_nonblock(pcm, 0);  // the player thread may wait on the device
  if (rc < 0) {
    LogError("cannot play %@: %@", devicePath, std::string(snd_strerror(rc)));
    snd_pcm_close(pcm);
    sf_close(file);
    return;
  }

  {
    std::lock_guard lock(g_mutex);
    ++g_playing;
  }
  std::thread(play, file, pcm, info.channels).detach();
}

bool waitForSoundsToFinish(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  return g_idle.wait_for(lock, timeout, [] { return g_playing == 0; });
}

void setSoundDeviceForTesting(std::string device) {
  std::lock_guard lock(g_mutex);
  g_device = std::move(device);
}

}  // namespace platform
