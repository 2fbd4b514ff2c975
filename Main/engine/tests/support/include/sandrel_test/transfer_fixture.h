// Test support of the transfer engine: the modules of a transfer graph registered in the test's
// private registry, ffmpeg-made source clips, ffprobe and ffmpeg checks of the results, and
// recording stand-ins for the user-interface and power services.
#pragma once

#include <sandrel/kestrin_doc.h>
#include <sandrel/ui_services.h>

#include <map>
#include <functional>
#include <string>
#include <vector>

namespace sandrel_test {

// Registers every module a transfer graph uses; false (with the module's name) when one is missing.
bool RegisterTransferModules(std::string* missing = nullptr);
// Those and the CD audio source, for the tests that read discs (loaded into every transfer test,
// libcdio-paranoia makes LeakSanitizer's exit-time tracer crash in some of them).
bool RegisterCdModules();
// The MPEG-4 encoder filter can be created (its module is built and registered).
bool HaveMpeg4Encoder();
// Runs the regsvr tool on a module of the build ("-i:divx", "-u -i:divx", "-u", ""): its exit status.
int Regsvr(const std::string& arguments, const std::string& module);

// Messages and dialogs, recorded instead of shown.
class FakeUi : public sandrel::IUiServices {
 public:
  int MessageBox(const sandrel::CString& text, UINT style) override;
  void ShowErrorDialog(const sandrel::CString& text) override;
  void ShowMissingComponent(const sandrel::CString& message, const sandrel::CString& link) override;
  void BeginWaitCursor() override { ++wait_depth; }
  void EndWaitCursor() override { --wait_depth; }
  // Runs the queue until it is idle, every 10 ms.
  void RunTaskList(sandrel::CKestrinDoc& doc, bool send_to) override;
  // Waits for the engine's job as the progress window does; a failure is recorded as a message.
  bool RunBurnProgress(sandrel::IDiscEngineJob* engine) override;

  std::vector<std::string> messages;  // message boxes
  std::vector<int> answers;           // answers to the next message boxes, in order; then IDOK
  std::vector<std::string> errors;    // non-modal error dialogs
  int wait_depth = 0;
  int task_lists = 0;
  int burn_progress = 0;
};

class FakePower : public sandrel::IPowerService {
 public:
  void KeepSystemAwake() override { ++awake; }
  void TurnOffComputer() override { ++turned_off; }
  int awake = 0;
  int turned_off = 0;
};

// Runs the document's queue until it is idle, calling `step` (when given) after each turn that
// leaves it busy; false, with the test failed, after the time limit.
bool RunQueue(sandrel::CKestrinDoc& doc, int timeout_ms = 600000, const std::function<void()>& step = {});

// Short ffmpeg-made sources, made once per process.
enum class Clip {
  Mp4Avc640x360,   // H.264 + AAC 48 kHz stereo, 25 fps
  Mp4Avc1920x800,  // H.264 + AAC 44.1 kHz stereo, 24 fps
  MpegPs640x480,   // MPEG-2 video + MPEG audio layer 2, 25 fps
  XvidAvi640x480,  // MPEG-4 Part 2 (XVID) + MP3, 25 fps
  Mkv160x120,      // H.264 + AC-3 in Matroska, 25 fps
  Mp3,             // audio only
  Mp4VideoOnly,    // H.264 without sound, 176x144
};
std::string MakeClip(Clip clip);
// A folder of its own below the test's private root.
std::string NewFolder(const std::string& hint);

// ffprobe's JSON (-show_streams -show_format) flattened: "streams.0.codec_name", "format.tags.major_brand".
struct Probe {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key) const;
  // "streams.N." of the first stream of that codec type ("video", "audio"); empty when none.
  std::string Stream(const std::string& type) const;
  int Count(const std::string& type) const;
};
Probe ProbeFile(const std::string& path);
// `ffmpeg -v error -xerror -i FILE -f null -`: its output (empty when the file decodes cleanly).
std::string DecodeErrors(const std::string& path);
// PSNR (dB) of the file's pictures against the source's, the source scaled (bicubic) to the
// output size and, with `fps`, converted to that rate first; all planes of 4:2:0 (or, with
// `chroma_only`, the two chroma planes), over the frames both have.
double VideoPsnr(const std::string& output, const std::string& source, int width, int height,
                 const std::string& fps = "", bool chroma_only = false);
// A BIN/CUE image of sox tones in the folder: one track per length (in sectors), numbered from
// `first_track`, a different tone each; `data_first` makes the first track a MODE1/2352 data
// track. Returns the .cue file's path (the .bin beside it is "disc.bin").
std::string MakeCdImage(const std::string& folder, const std::vector<int>& sectors, int first_track = 1,
                        bool data_first = false);
// Runs a command; returns its exit status (output into *out).
int Shell(const std::string& command, std::string* out = nullptr);

}  // namespace sandrel_test
