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

// Runs the event loop until `done`; fails the test naming `what` when the time-out (milliseconds)
// passes first.
bool WaitFor(const std::function<bool()>& done, int timeout_ms,
             const std::string& what = "the player's state");

// The default value of HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (empty when missing).
std::string InprocServer(REFCLSID clsid);

// The player's decoder classes.
extern const CLSID kAvcDecoder, kAacDecoder, kMp4Demux;

// ---- the player as a program ----

extern const std::string kBin;      // programs and the "Codecs" folder
extern const std::string kModules;  // the platform's modules

// A registry folder of its own with these modules registered (by regsvr, in a process of its own).
std::string Registry(const std::vector<std::string>& modules);
// The media framework and its Qt renderers.
std::vector<std::string> PlatformModules();
// The player's decoder modules in the build's "Codecs" folder.
std::vector<std::string> CodecsModules();

struct PlayerRun {
  int exit_code = -1;
  double seconds = 0;  // from the start of the program to its end
  std::string out, err;
};
// Runs a player offscreen without a sound device, on that registry, tracing its renderers into
// `trace`; `watch` is called every 20 ms with its process id while it runs. An empty `platform`
// runs it without any display at all.
PlayerRun RunPlayer(const std::string& program, const std::vector<std::string>& args,
                    const std::string& registry, const std::string& trace, const std::string& cwd = {},
                    const std::function<void(int)>& watch = {}, double limit_seconds = 60,
                    const std::string& platform = "offscreen");
// A new trace file name.
std::string NewTrace();
// The default value of a class's InprocServer32 in a registry folder.
std::string InprocServerIn(const std::string& registry, const char* clsid);

}  // namespace player_test
