/*
 * Drives real tools to prepare and judge transfer tests: modules are registered for COM, clips and
 * CD images are made with ffmpeg and sox, and results are examined by running ffprobe and ffmpeg
 * through Shell. Registration comes first, since creating a filter depends on it. A test then
 * makes its sources, lets RunQueue turn the document's queue until it is idle, and hands the
 * output to the probing, decoding or PSNR functions. Meanwhile FakeUi answers questions from a
 * prepared list and keeps the texts for the test to compare.
 */
#include <mpeg4_encoder_filter/ids.h>
#include <sandrel_test/transfer_fixture.h>

#include <gtest/gtest.h>

#include <sandrel/disc_engines.h>

#include <dshow/comptr.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>
#include <win32/strings.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "testfilters.h"

namespace sandrel_test {

namespace {

// File names without ".so", each of them required. The optional MPEG-4 encoder and the CD source
// are registered separately and so are not listed here.
const char* kModules[] = {
    "dshow_runtime",       "ffmpeg_filters",       "mpeg4_decoder_filter", "avc_encoder_filter",
    "resampler_filter",    "mp4_mux_filter",       "aac_encoder",          "url_source",
    "time_grabber",        "frame_rate_converter", "video_scaler",         "typed_null_renderer",
    "mpeg2_video_encoder", "mpeg_audio_encoder",   "mpeg2_multiplexer",    "wav_writer",
    "divx_encoder",        "dv_encoder",           "avi_multiplexer",      "asf_writer",
    "dvd_source_filter",   "dshow_editing"};

bool FileExists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

std::string Utf8(const sandrel::CString& s) { return win32::utf16_to_utf8(s); }

// A small JSON reader that flattens objects and arrays into dotted keys.
class Flattener {
 public:
  explicit Flattener(const std::string& text) : s_(text) {}
  std::map<std::string, std::string> Run() {
    Value("");
    return out_;
  }

 private:
  void Space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Starts with i_ on the opening quote and leaves it just past the closing one. An escaped quote
  // does not end the string, and \/ becomes a plain slash.
  std::string String() {
    std::string r;
    ++i_;  // opening quote
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        ++i_;
        char c = s_[i_];
        r += c == 'n' ? '\n' : c == 't' ? '\t' : c;
      } else {
        r += s_[i_];
      }
      ++i_;
    }
    ++i_;
    return r;
  }
  // Reads one value at i_, recursing with the key extended by a member name or an array index. For
  // {"streams":[{"width":640}]} the keys run "", "streams", "streams.0" and "streams.0.width"; the
  // last one gets the entry "640". Empty objects and arrays leave no entry.
  void Value(const std::string& key) {
    Space();
    if (i_ >= s_.size()) return;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      for (;;) {
        Space();
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          return;
        }
        std::string name = String();
        Space();
        ++i_;  // ':'
        Value(key.empty() ? name : key + "." + name);
        Space();
        if (i_ < s_.size() && s_[i_] == ',') ++i_;
      }
    }
    if (c == '[') {
      ++i_;
      for (int n = 0;; ++n) {
        Space();
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          return;
        }
        Value(key + "." + std::to_string(n));
        Space();
        if (i_ < s_.size() && s_[i_] == ',') ++i_;
      }
    }
    if (c == '"') {
      out_[key] = String();
      return;
    }
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' &&
           !std::isspace(static_cast<unsigned char>(s_[i_])))
      ++i_;
    out_[key] = s_.substr(start, i_ - start);
  }
  const std::string& s_;
  size_t i_ = 0;
  std::map<std::string, std::string> out_;
};

std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int Shell(const std::string& command, std::string* out) { return suite_test::run_command(command, out); }

// Each track is raw 16-bit stereo, 588 x 4 = 2352 bytes a sector, appended to one image, so the
// positions in the cue sheet follow from the running sector total. A failing command returns an
// empty path before the sheet is written.
std::string MakeCdImage(const std::string& folder, const std::vector<int>& sectors, int first_track,
                        bool data_first) {
  const std::string bin = folder + "/disc.bin";
  std::string cue = "FILE \"disc.bin\" BINARY\n";
  // Tracks are appended with >>, so an image left by an earlier call in this folder would end up
  // in front of them.
  std::remove(bin.c_str());
  long at = 0;
  for (size_t i = 0; i < sectors.size(); ++i) {
    // 588 stereo samples a sector; each track its own pitch so that a wrong track shows.
    const std::string part = folder + "/part" + std::to_string(i) + ".raw";
    // The rate and channels before -n are the generator's, so the sample count is at 44.1 kHz.
    if (Shell("sox -r 44100 -c 2 -n -b 16 -e signed-integer -L -t raw '" + part + "' synth " +
              std::to_string(sectors[i] * 588) + "s sine " + std::to_string(330 + 110 * i) +
              " gain -6 && cat '" + part + "' >> '" + bin + "' && rm '" + part + "'") != 0)
      return {};
    char track[96];
    // Cue positions are minutes:seconds:frames with 75 sectors to the second. With tracks of 4500
    // and 300 sectors, the second starts at sector 4500, written 01:00:00.
    std::snprintf(track, sizeof track, "  TRACK %02d %s\n    INDEX 01 %02ld:%02ld:%02ld\n",
                  first_track + static_cast<int>(i), i == 0 && data_first ? "MODE1/2352" : "AUDIO",
                  at / 75 / 60, at / 75 % 60, at % 75);
    cue += track;
    at += sectors[i];
  }
  const std::string path = folder + "/disc.cue";
  std::ofstream(path) << cue;
  return path;
}

bool RegisterTransferModules(std::string* missing) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  for (const char* m : kModules) {
    if (!dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/" + m + ".so")) {
      if (missing) *missing = m;
      return false;
    }
  }
  // The MPEG-4 encoder filter serves the H.263 profiles when it is built.
  const std::string mp4v = std::string(SUITE_MODULE_DIR) + "/mpeg4_encoder_filter.so";
  // The result is ignored, so an encoder that fails to register does not fail the whole call;
  // tests ask HaveMpeg4Encoder before relying on it.
  if (FileExists(mp4v)) dshow_test::RegisterModule(mp4v);
  return true;
}

bool RegisterCdModules() {
  return RegisterTransferModules() &&
         dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/cdda_source.so");
}

// The arguments go unquoted so that the shell splits "-u -i:divx" into two words. The tool's
// output is collected and dropped.
int Regsvr(const std::string& arguments, const std::string& module) {
  std::string out;
  return Shell("'" + std::string(SUITE_TOOL_DIR) + "/regsvr' " + arguments + " '" + SUITE_MODULE_DIR + "/" +
                   module + ".so' 2>&1",
               &out);
}

// Creates the encoder instead of looking for its file, so COM must be initialised and the modules
// registered beforehand.
bool HaveMpeg4Encoder() {
  ComPtr<IUnknown> f;
  return SUCCEEDED(
      CoCreateInstance(CLSID_MP4_DSEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, f.put_void()));
}

// The text is recorded before an answer is taken. With answers {IDCANCEL}, the first box returns
// IDCANCEL and later ones IDOK.
int FakeUi::MessageBox(const sandrel::CString& text, UINT) {
  messages.push_back(Utf8(text));
  if (answers.empty()) return sandrel::IDOK;
  const int answer = answers.front();
  answers.erase(answers.begin());
  return answer;
}

void FakeUi::ShowErrorDialog(const sandrel::CString& text) { errors.push_back(Utf8(text)); }

void FakeUi::ShowMissingComponent(const sandrel::CString& message, const sandrel::CString& link) {
  messages.push_back(Utf8(message) + " " + Utf8(link));
}

// Polls the job until it reports done, for at most a minute, and asks for the result even when
// that wait ran out. Returns true when the job did not fail.
bool FakeUi::RunBurnProgress(sandrel::IDiscEngineJob* engine) {
  ++burn_progress;
  suite_test::eventually(
      [&] {
        float total = 0, current = 0;
        BSTR status = nullptr;
        VARIANT_BOOL done = VARIANT_FALSE;
        engine->GetProgress(&total, &current, &status, &done);
        SysFreeString(status);
        return done != VARIANT_FALSE;
      },
      "the burn to end", std::chrono::minutes(1));
  VARIANT_BOOL failed = VARIANT_FALSE;
  BSTR message = nullptr;
  engine->GetResult(&failed, &message);
  if (failed) messages.push_back(Utf8(sandrel::CString(message, SysStringLen(message))));
  SysFreeString(message);
  return !failed;
}

void FakeUi::RunTaskList(sandrel::CKestrinDoc& doc, bool) {
  ++task_lists;
  RunQueue(doc);
}

// Each poll is one turn of ProcessQueue, so the waiting itself drives the queue. The turn that
// reports idle does not call step, so a queue that is idle at once never does.
bool RunQueue(sandrel::CKestrinDoc& doc, int timeout_ms, const std::function<void()>& step) {
  return suite_test::eventually(
      [&] {
        sandrel::CString status;
        float progress = 0;
        bool idle = false;
        doc.ProcessQueue(&status, &progress, &idle);
        if (!idle && step) step();
        return idle;
      },
      "the task list to end", std::chrono::milliseconds(timeout_ms));
}

std::string NewFolder(const std::string& hint) { return suite_test::make_temp_dir(hint); }

// The lock is held while ffmpeg runs, so a second thread asking for the same clip waits and gets
// the finished path. The generated sources have no end of their own; -t sets the length.
std::string MakeClip(Clip clip) {
  static std::mutex mu;
  static std::map<Clip, std::string> made;
  static std::string folder;
  std::lock_guard<std::mutex> lk(mu);
  if (made.count(clip)) return made[clip];
  if (folder.empty()) folder = suite_test::make_temp_dir("clips");
  const std::string lavfi = "ffmpeg -v error -y ";
  std::string path, cmd;
  switch (clip) {
    case Clip::Mp4Avc640x360:
      path = folder + "/avc640.mp4";
      cmd = lavfi +
            "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=f=440:r=48000 -t 2 -c:v libx264 "
            "-preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 ";
      break;
    case Clip::Mp4Avc1920x800:
      path = folder + "/avc1920.mp4";
      cmd = lavfi +
            "-f lavfi -i testsrc2=s=1920x800:r=24 -f lavfi -i sine=f=550:r=44100 -t 1 -c:v libx264 "
            "-preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 ";
      break;
    case Clip::MpegPs640x480:
      path = folder + "/mpeg2.mpg";
      cmd = lavfi +
            "-f lavfi -i testsrc2=s=640x480:r=25 -f lavfi -i sine=f=660:r=48000 -t 2 -c:v mpeg2video "
            "-q:v 2 -c:a mp2 -ac 2 -f vob ";
      break;
    case Clip::XvidAvi640x480:
      path = folder + "/xvid.avi";
      cmd = lavfi +
            "-f lavfi -i testsrc2=s=640x480:r=25 -f lavfi -i sine=f=770:r=44100 -t 2 -c:v mpeg4 "
            "-vtag XVID -q:v 2 -c:a libmp3lame -ac 2 ";
      break;
    case Clip::Mkv160x120:
      path = folder + "/small.mkv";
      cmd = lavfi +
            "-f lavfi -i testsrc2=s=160x120:r=25 -f lavfi -i sine=f=880:r=48000 -t 2 -c:v libx264 "
            "-preset veryfast -pix_fmt yuv420p -c:a ac3 -ac 2 ";
      break;
    case Clip::Mp3:
      path = folder + "/tone.mp3";
      cmd = lavfi + "-f lavfi -i sine=f=330:r=44100 -t 2 -ac 2 -c:a libmp3lame -b:a 128k ";
      break;
    case Clip::Mp4VideoOnly:
      path = folder + "/silent.mp4";
      cmd =
          lavfi + "-f lavfi -i testsrc2=s=176x144:r=25 -t 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p ";
      break;
  }
  // A failure is not remembered: the next call tries again, and -y lets it overwrite a partial
  // file.
  if (Shell(cmd + "'" + path + "'") != 0) return {};
  made[clip] = path;
  return path;
}

std::string Probe::Get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// The prefix keeps its final dot so that a field name can be appended directly, as in
// Stream("audio") + "codec_name". Indexes 0 to 15 are searched.
std::string Probe::Stream(const std::string& type) const {
  for (int i = 0; i < 16; ++i) {
    std::string prefix = "streams." + std::to_string(i) + ".";
    if (Get(prefix + "codec_type") == type) return prefix;
  }
  return {};
}

int Probe::Count(const std::string& type) const {
  int n = 0;
  for (int i = 0; i < 16; ++i)
    if (Get("streams." + std::to_string(i) + ".codec_type") == type) ++n;
  return n;
}

Probe ProbeFile(const std::string& path) {
  std::string json;
  Shell("ffprobe -v error -show_streams -show_format -of json '" + path + "'", &json);
  Probe p;
  p.values = Flattener(json).Run();
  return p;
}

std::string DecodeErrors(const std::string& path) {
  std::string out;
  int rc = Shell("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1", &out);
  if (rc != 0 && out.empty()) out = "ffmpeg exit status " + std::to_string(rc);
  return out;
}

// Decodes both files to raw 4:2:0 pictures and compares frame n with frame n, byte by byte. The
// width and height must be the output's own, because only the source is scaled. A failed decode or
// no common frame gives 0, which fails any positive minimum.
double VideoPsnr(const std::string& output, const std::string& source, int width, int height,
                 const std::string& fps, bool chroma_only) {
  const std::string dir = suite_test::make_temp_dir("psnr");
  const std::string ours = dir + "/out.yuv", ref = dir + "/ref.yuv";
  const std::string size = std::to_string(width) + ":" + std::to_string(height);
  if (Shell("ffmpeg -v error -y -i '" + output + "' -an -vsync passthrough -pix_fmt yuv420p -f rawvideo '" +
            ours + "'") != 0)
    return 0;
  // The picture keeps its shape: where the output has bars, the reference is scaled to the picture
  // within them and padded alike.
  std::string log, pad;
  // cropdetect prints its crop= lines at info level, hence -v info. With reset=0 the detected area
  // never starts over, so the last line, which the loop keeps, covers the whole clip.
  Shell("ffmpeg -v info -nostats -i '" + output +
            "' -an -vf cropdetect=limit=24:round=2:reset=0 -f null - 2>&1",
        &log);
  int cw = 0, ch = 0, cx = 0, cy = 0;
  for (size_t at = log.find("crop="); at != std::string::npos; at = log.find("crop=", at + 1))
    std::sscanf(log.c_str() + at, "crop=%d:%d:%d:%d", &cw, &ch, &cx, &cy);
  std::string picture = size;
  // Up to 2 pixels of dark edge do not count as bars. For a 640x480 output, crop=640:360:0:60
  // passes since 360 < 478, and the reference gets
  // scale=640:360:flags=bicubic,pad=640:480:0:60:black.
  if (cw > 0 && ch > 0 && (cw < width - 2 || ch < height - 2)) {
    picture = std::to_string(cw) + ":" + std::to_string(ch);
    pad = ",pad=" + size + ":" + std::to_string(cx) + ":" + std::to_string(cy) + ":black";
  }
  std::string filters = (fps.empty() ? "" : "fps=" + fps + ",") + "scale=" + picture + ":flags=bicubic" + pad;
  if (Shell("ffmpeg -v error -y -i '" + source + "' -an -vf " + filters +
            " -vsync passthrough -pix_fmt yuv420p -f rawvideo '" + ref + "'") != 0)
    return 0;
  std::vector<unsigned char> a = ReadAll(ours), b = ReadAll(ref);
  // One luma plane and two chroma planes of half the width and height, rounded up: 640x480 gives
  // 307200 + 2 x 76800 = 460800 bytes. The division below drops an incomplete last frame and the
  // longer file's surplus.
  const size_t frame = static_cast<size_t>(width) * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
  const size_t frames = std::min(a.size(), b.size()) / frame;
  if (frames == 0) return 0;
  // Bytes skipped at the head of each frame; they are also taken out of the divisor of the mean
  // below.
  const size_t luma = chroma_only ? static_cast<size_t>(width) * height : 0;
  double sse = 0;
  for (size_t f = 0; f < frames; ++f)
    for (size_t i = f * frame + luma; i < (f + 1) * frame; ++i) {
      double d = double(a[i]) - double(b[i]);
      sse += d * d;
    }
  double mse = sse / double(frames * (frame - luma));
  // Identical pictures would divide by zero, so 100 represents them. A mean square error of 65.025
  // gives 10 x log10(1000) = 30 dB.
  return mse <= 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace sandrel_test
