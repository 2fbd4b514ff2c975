// Shared pieces of the player's tests: the platform's modules on the private registry, clips made by
// ffmpeg, the renderers' trace, and waiting with the event loop running.
#pragma once

#include <QApplication>

#include <dshow/strmif.h>

#include <functional>
#include <string>
#include <vector>

namespace player_test {

// The QApplication of the test process (offscreen unless the platform was chosen before).
QApplication* App();

// The media framework and its Qt renderers, registered like an installed system has them.
void RegisterPlatform();
// The player's three decoder modules from the build's "Codecs" folder.
void RegisterCodecs();

// A clip made once per test process: `name` in the private folder, from ffmpeg arguments placed
// between "ffmpeg -y" and the output name.
std::string MakeClip(const std::string& name, const std::string& args);
// Small ready-made clips.
std::string VideoClip(const std::string& name, int width, int height, double seconds,
                      const std::string& extra = "");

// The renderers' trace (SUITE_RENDERER_TRACE) of this process: set up, read back.
std::string StartTrace(bool md5);
struct Trace {
  struct Frame {
    long long start;
    std::string md5;
  };
  std::vector<Frame> frames;
  int drawn = -1, dropped = -1;
  long long audio_samples = -1;
};
Trace ReadTrace(const std::string& path);

// ffmpeg's per-frame MD5s of the first video stream (planar 4:2:0).
std::vector<std::string> ReferenceFrameMd5(const std::string& file, const std::string& more_args = "");
// Samples of the first audio stream as ffmpeg decodes it (nothing trimmed).
long long ReferenceAudioSamples(const std::string& file);

// Runs the event loop until `done` or the time-out (milliseconds); returns `done()`.
bool WaitFor(const std::function<bool()>& done, int timeout_ms);

// The default value of HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (empty when missing).
std::string InprocServer(REFCLSID clsid);

// The player's decoder classes.
extern const CLSID kAvcDecoder, kAacDecoder, kMp4Demux;

}  // namespace player_test
