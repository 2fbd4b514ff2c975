// Every kind of source the computer folder lists converts into each of the nine formats' default
// profiles through the computer source and target, as a user's send-to does: ffprobe gives the
// format's codecs, the length of the source, the shape of its picture (bars included in the frame
// are not picture) and presentation times that only grow. Sandrel's own WMV and 3GP files are
// sources too.
#include <gtest/gtest.h>

#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel;
using namespace sandrel_test;
using win32::utf16_to_utf8;
using win32::utf8_to_utf16;

namespace {

enum class Source {
  DvAvi4x3,
  DvAvi16x9,
  DvMov,
  DvSilent,
  Wmv2,
  Flv1,
  H263In3gp,
  MpegPs,
  AvcMp4,
  Mp3,
  Wav,
  SandrelWmv,  // Sandrel's WMV of the H.264 clip
  Sandrel3gp,  // Sandrel's 3GP of the H.264 clip
};

struct SourceInfo {
  Source kind;
  const char* name;
  bool has_video, has_audio;
};

const SourceInfo kSources[] = {
    {Source::DvAvi4x3, "DvAvi4x3", true, true},
    {Source::DvAvi16x9, "DvAvi16x9", true, true},
    {Source::DvMov, "DvMov", true, true},
    {Source::DvSilent, "DvSilent", true, false},
    {Source::Wmv2, "Wmv2", true, true},
    {Source::Flv1, "Flv1", true, true},
    {Source::H263In3gp, "H263In3gp", true, true},
    {Source::MpegPs, "MpegPs", true, true},
    {Source::AvcMp4, "AvcMp4", true, true},
    {Source::Mp3, "Mp3", false, true},
    {Source::Wav, "Wav", false, true},
    {Source::SandrelWmv, "SandrelWmv", true, true},
    {Source::Sandrel3gp, "Sandrel3gp", true, true},
};

// The nine formats of the computer target, in its order, with their default profile's codecs.
struct FormatInfo {
  int position;
  const char* name;
  const char* video_codec;  // "" for an audio format
  const char* audio_codec;
};

const FormatInfo kFormats[] = {
    {0, "Mpeg2", "mpeg2video", "mp2"}, {1, "Mp4", "h264", "aac"},       {2, "Flv", "h264", "aac"},
    {3, "ThreeGp", "h263", "aac"},     {4, "QuickTime", "h264", "aac"}, {5, "Avi", "mpeg4", "aac"},
    {6, "Wmv", "wmv2", "wmav2"},       {7, "Wave", "", "pcm_s16le"},    {8, "M4a", "", "aac"},
};

const int kAvi = 5, kWmv = 6, k3gp = 3;

struct Row {
  SourceInfo source;
  FormatInfo format;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.source.name << "To" << r.format.name; }

// "16:9" -> 1.777...; NAN for "N/A", "0:1" or nothing.
double Ratio(const std::string& s) {
  int a = 0, b = 0;
  if (std::sscanf(s.c_str(), "%d:%d", &a, &b) != 2 || a <= 0 || b <= 0) return NAN;
  return double(a) / b;
}

// The displayed shape of the picture: the part of the frame that is not bars (ffmpeg's
// cropdetect over every frame), stretched by the sample aspect ratio.
double PictureAspect(const std::string& file, const Probe& p) {
  const std::string v = p.Stream("video");
  double sar = Ratio(p.Get(v + "sample_aspect_ratio"));
  if (std::isnan(sar)) sar = 1.0;
  std::string log;
  Shell(
      "ffmpeg -v info -nostats -i '" + file + "' -an -vf cropdetect=limit=24:round=2:reset=0 -f null - 2>&1",
      &log);
  int w = 0, h = 0;
  for (size_t at = log.find("crop="); at != std::string::npos; at = log.find("crop=", at + 1))
    std::sscanf(log.c_str() + at, "crop=%d:%d", &w, &h);
  if (w <= 0 || h <= 0) return NAN;
  return w * sar / h;
}

// Presentation times of one stream's decoded frames, in output order, and the end of the last.
struct Frames {
  std::vector<double> times;
  double end = NAN;
  double Length() const { return times.empty() ? 0 : end - times.front(); }
};

Frames FrameTimes(const std::string& file, const char* stream) {
  std::string out;
  Shell(std::string("ffprobe -v error -select_streams ") + stream +
            " -show_entries frame=pts_time,pkt_duration_time -of csv=p=0 '" + file + "'",
        &out);
  Frames f;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    double t = 0, d = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &t, &d) < 1) continue;
    f.times.push_back(t);
    f.end = t + d;
  }
  return f;
}

// How long a file plays: its pictures' span, or its sound's when it has no pictures (container
// durations differ in what they count: ASF adds its preroll, MP3 its padding).
double PlayingTime(const std::string& file, const Probe& p) {
  return FrameTimes(file, p.Count("video") ? "v:0" : "a:0").Length();
}

// The first frame whose time does not exceed the one before it; -1 when they all grow.
int FirstNotIncreasing(const std::vector<double>& t) {
  for (size_t i = 1; i < t.size(); ++i)
    if (t[i] <= t[i - 1]) return static_cast<int>(i);
  return -1;
}

class SourcesTest : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    std::string missing;
    ASSERT_TRUE(RegisterTransferModules(&missing)) << missing;
    // The AVI format's default profile needs the DivX stand-in, which only its installer registers.
    ASSERT_EQ(0, Regsvr("-i:divx", "divx_encoder"));
  }

  // Runs one file through the computer source into the format's default profile; the output's
  // path, or empty with the failure recorded.
  static std::string Convert(const std::string& file, int format, const std::string& folder,
                             int profile = 0) {
    FakeUi ui;
    FakePower power;
    CKestrinDoc doc(ui, power);
    auto* computer = static_cast<CComputerTgtDev*>(doc.FindDeviceByName(u"My Computer", 1));
    auto* source = static_cast<CSourceDevice*>(doc.FindDeviceById(CKestrinDoc::kComputerSource));
    computer->GetFolderPage()->ShowFolder(utf8_to_utf16(folder));
    computer->SelectHandler(format);
    computer->GetSelectedHandler()->SelectProfile(profile);
    std::vector<CString> files{utf8_to_utf16(file)};
    doc.AddTasks(source, &files, computer);
    EXPECT_EQ(1u, doc.GetQueue().size());
    EXPECT_TRUE(RunQueue(doc));
    EXPECT_TRUE(ui.errors.empty()) << file << ": " << (ui.errors.empty() ? "" : ui.errors[0]);
    EXPECT_TRUE(ui.messages.empty()) << file << ": " << (ui.messages.empty() ? "" : ui.messages[0]);
    if (!ui.errors.empty() || !ui.messages.empty()) return {};
    const std::string ext = utf16_to_utf8(computer->GetSelectedHandler()->GetFileExtension());
    return folder + "/" + utf16_to_utf8(ItemNameOf(files[0])) + "." + ext;
  }

  // Short clips, made once per process.
  static std::string MakeSource(Source kind) {
    static std::recursive_mutex mu;
    static std::map<Source, std::string> made;
    static std::string folder;
    std::lock_guard<std::recursive_mutex> lk(mu);
    if (made.count(kind)) return made[kind];
    if (folder.empty()) folder = NewFolder("sources");
    const std::string pal = "-f lavfi -i testsrc2=s=720x576:r=25 -f lavfi -i sine=f=440:r=48000 -t 1 ";
    const std::string small = "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=550:r=44100 -t 1 ";
    std::string name, args;
    switch (kind) {
      case Source::DvAvi4x3:
        name = "dv43.avi", args = pal + "-c:v dvvideo -pix_fmt yuv420p -aspect 4:3 -c:a pcm_s16le -ac 2";
        break;
      case Source::DvAvi16x9:
        name = "dv169.avi", args = pal + "-c:v dvvideo -pix_fmt yuv420p -aspect 16:9 -c:a pcm_s16le -ac 2";
        break;
      case Source::DvMov:
        name = "dv.mov", args = pal + "-c:v dvvideo -pix_fmt yuv420p -aspect 4:3 -c:a pcm_s16le -ac 2";
        break;
      case Source::DvSilent:
        name = "dvsilent.avi", args = pal + "-map 0:v -c:v dvvideo -pix_fmt yuv420p -aspect 4:3";
        break;
      case Source::Wmv2:
        name = "wmv2.wmv", args = small + "-c:v wmv2 -c:a wmav2 -ac 2";
        break;
      case Source::Flv1:
        name = "sorenson.flv", args = small + "-c:v flv1 -c:a libmp3lame -ac 2";
        break;
      case Source::H263In3gp:
        name = "h263.3gp", args =
                               "-f lavfi -i testsrc2=s=176x144:r=25 -f lavfi -i sine=f=660:r=16000 -t 1 -c:v "
                               "h263 -c:a aac -ac 1";
        break;
      case Source::MpegPs:
        // Small pictures at the default rate: several go into one packet of the stream, and
        // only the first of them has its presentation time.
        name = "mpeg2.mpg",
        args =
            "-f lavfi -i testsrc2=s=352x288:r=25 -f lavfi -i sine=f=770:r=48000 -t 4 -c:v mpeg2video -bf 2 "
            "-c:a mp2 -ac 2 -f vob";
        break;
      case Source::AvcMp4:
        name = "avc.mp4",
        args =
            "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=f=880:r=48000 -t 1 -c:v libx264 "
            "-preset veryfast -pix_fmt yuv420p -c:a aac -ac 2";
        break;
      case Source::Mp3:
        name = "tone.mp3", args = "-f lavfi -i sine=f=330:r=44100 -t 1 -ac 2 -c:a libmp3lame -b:a 128k";
        break;
      case Source::Wav:
        name = "tone.wav", args = "-f lavfi -i sine=f=990:r=44100 -t 1 -ac 2 -c:a pcm_s16le";
        break;
      case Source::SandrelWmv:
      case Source::Sandrel3gp: {
        const std::string avc = MakeSource(Source::AvcMp4);
        const std::string out = Convert(avc, kind == Source::SandrelWmv ? kWmv : k3gp, NewFolder("sandrel"));
        if (!out.empty()) made[kind] = out;
        return out;
      }
    }
    const std::string path = folder + "/" + name;
    if (Shell("ffmpeg -v error -y " + args + " '" + path + "'") != 0) return {};
    made[kind] = path;
    return path;
  }
};

TEST_P(SourcesTest, ConvertsInTheDefaultProfile) {
  const Row& r = GetParam();
  EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  const std::string src = MakeSource(r.source.kind);
  ASSERT_FALSE(src.empty());
  const std::string out = Convert(src, r.format.position, NewFolder("out"));
  ASSERT_FALSE(out.empty());

  const Probe in = ProbeFile(src), p = ProbeFile(out);
  ASSERT_FALSE(p.values.empty()) << "ffprobe cannot read " << out;
  const bool video = r.source.has_video && *r.format.video_codec;
  const std::string v = p.Stream("video"), a = p.Stream("audio");
  if (video) {
    ASSERT_FALSE(v.empty()) << "no picture in " << out;
    EXPECT_EQ(r.format.video_codec, p.Get(v + "codec_name"));
  } else {
    EXPECT_EQ(0, p.Count("video"));
  }
  if (r.source.has_audio) {
    ASSERT_FALSE(a.empty()) << "no sound in " << out;
    EXPECT_EQ(r.format.audio_codec, p.Get(a + "codec_name"));
  }

  // Sound-only outputs of a video source play as long as its sound.
  const double length = video || !r.source.has_audio ? PlayingTime(src, in) : FrameTimes(src, "a:0").Length();
  EXPECT_NEAR(length, PlayingTime(out, p), 0.1) << out;

  if (video) {
    double shape = PictureAspect(src, in);
    const double kept = PictureAspect(out, p);
    // MPEG-2 shows a frame kept at its size only with square pixels or at 4:3, 16:9 or 2.21:1: a
    // source frame of another shape (H.263's 128 x 96 at 12:11 pixels) takes the nearest.
    if (p.Get(v + "codec_name") == "mpeg2video") {
      const std::string sv = in.Stream("video");
      double sar = Ratio(in.Get(sv + "sample_aspect_ratio"));
      if (std::isnan(sar)) sar = 1.0;
      const double w = std::atof(in.Get(sv + "width").c_str()), h = std::atof(in.Get(sv + "height").c_str());
      const double frame = w * sar / h;
      double nearest = w / h;
      for (double a : {4.0 / 3.0, 16.0 / 9.0, 2.21})
        if (std::abs(a / frame - 1) < std::abs(nearest / frame - 1)) nearest = a;
      shape *= nearest / frame;
    }
    // H.264 rounds a sample aspect ratio to the nearest of its table within 5% (16:15 becomes
    // 12:11, 2.3% wider); everything else keeps the shape within 2%.
    const double tolerance = p.Get(v + "codec_name") == "h264" ? 0.025 : 0.02;
    EXPECT_NEAR(1.0, kept / shape, tolerance) << "picture aspect " << kept << ", the source's " << shape;
    EXPECT_EQ(-1, FirstNotIncreasing(FrameTimes(out, "v:0").times)) << "picture times of " << out;
  }
  if (r.source.has_audio) {
    const Frames sound = FrameTimes(out, "a:0");
    EXPECT_FALSE(sound.times.empty());
    EXPECT_EQ(-1, FirstNotIncreasing(sound.times)) << "sound times of " << out;
  }
}

// DV has one frame per video system, shown at 4:3 or 16:9: a 16:9 picture fills it flagged 16:9,
// a 4:3 one flagged 4:3.
TEST_F(SourcesTest, DvProfileKeepsThePicturesShape) {
  EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  for (Source kind : {Source::AvcMp4, Source::MpegPs}) {
    const std::string src = MakeSource(kind);
    ASSERT_FALSE(src.empty());
    SCOPED_TRACE(src);
    const std::string out = Convert(src, kAvi, NewFolder("dv"), 1);
    ASSERT_FALSE(out.empty());
    const Probe in = ProbeFile(src), p = ProbeFile(out);
    const std::string v = p.Stream("video");
    ASSERT_FALSE(v.empty());
    EXPECT_EQ("dvvideo", p.Get(v + "codec_name"));
    EXPECT_EQ("720", p.Get(v + "width"));
    EXPECT_EQ("576", p.Get(v + "height"));
    EXPECT_NEAR(1.0, PictureAspect(out, p) / PictureAspect(src, in), 0.02);
  }
}

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (const SourceInfo& s : kSources)
    for (const FormatInfo& f : kFormats)
      // A source without sound has nothing to give an audio format.
      if (s.has_audio || *f.video_codec) rows.push_back({s, f});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Sources, SourcesTest, ::testing::ValuesIn(AllRows()), [](const auto& info) {
  return std::string(info.param.source.name) + "To" + info.param.format.name;
});

}  // namespace
