// Every profile of the MPEG-4 family converts an ffmpeg-made source through the computer target:
// ffprobe gives the codecs, brand, size, frame rate, sample rate and channels of the profile,
// ffmpeg decodes the file without a complaint, the pictures reach 35 dB PSNR against the source
// scaled to the output size (the chroma of an MPEG-4 source kept at its size 50 dB), and the
// encoders hold the profile's rates (read back through their settings interface at the end of the
// transfer).
#include <SharedParams.h>
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/mpeg4_handlers.h>
#include <sandrel/task.h>
#include <win32/strings.h>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel;
using namespace sandrel_test;
using win32::utf16_to_utf8;
using win32::utf8_to_utf16;

namespace {

// Positions in the computer target's list of nine (MPEG-2 first).
enum Format { kMp4 = 1, kFlv = 2, k3gp = 3, kMov = 4, kM4a = 8 };

struct Row {
  const char* name;
  Format format;
  int profile;
  Clip clip;
  // Expected: video codec ("" for none), size, frame rate as ffprobe gives it, audio sample rate,
  // major brand; the encoders' settings.
  const char* video_codec;
  int width, height;
  const char* frame_rate;
  int sample_rate;
  const char* brand;
  int video_bps, aac_index, preset;
  // The least PSNR of the chroma planes alone, where the source's pictures keep their size (0: not
  // checked): a decoder's packed 4:2:2 on the way must bring the encoder its 4:2:0 chroma unblurred.
  double chroma_psnr = 0;
};

const Row kRows[] = {
    {"Mp4ComputerPlayback", kMp4, 0, Clip::Mp4Avc640x360, "h264", 640, 360, "25/1", 48000, "isom", 4000000,
     18, 2},
    {"Mp4PspScalesDown", kMp4, 1, Clip::XvidAvi640x480, "h264", 320, 240, "30000/1001", 48000, "MSNV", 700000,
     18, 10},
    {"Mp4PspKeepsSmallPictures", kMp4, 1, Clip::Mkv160x120, "h264", 160, 120, "30000/1001", 48000, "MSNV",
     700000, 18, 10},
    {"Mp4Ipod", kMp4, 2, Clip::XvidAvi640x480, "h264", 320, 240, "25/1", 44100, "M4V", 600000, 18, 15},
    {"Mp4Iphone", kMp4, 3, Clip::Mp4Avc640x360, "h264", 480, 360, "25/1", 44100, "M4V", 970000, 18, 0},
    {"Mp4Playstation3", kMp4, 4, Clip::Mp4Avc1920x800, "h264", 1920, 800, "24/1", 44100, "isom", 15000000, 19,
     5},
    {"Mp4Netbooks", kMp4, 5, Clip::XvidAvi640x480, "h264", 640, 480, "25/1", 44100, "isom", 3000000, 18, 2,
     50.0},
    {"FlvLow", kFlv, 0, Clip::Mkv160x120, "h264", 320, 240, "25/1", 22050, "f4v", 400000, 14, 2},
    {"FlvHigh", kFlv, 1, Clip::MpegPs640x480, "h264", 640, 480, "25/1", 44100, "f4v", 872000, 18, 2},
    {"ThreeGpH263Low", k3gp, 0, Clip::Mp4Avc640x360, "h263", 128, 96, "25/1", 22050, "3gp6", 256000, 10, 33},
    {"ThreeGpH263Medium", k3gp, 1, Clip::XvidAvi640x480, "h263", 176, 144, "25/1", 22050, "3gp6", 284000, 10,
     33},
    {"ThreeGpH263High", k3gp, 2, Clip::MpegPs640x480, "h263", 352, 288, "25/1", 22050, "3gp6", 384000, 10,
     33},
    {"ThreeGpAvcLow", k3gp, 3, Clip::Mkv160x120, "h264", 128, 96, "15/1", 22050, "3gp6", 200000, 10, 2},
    {"ThreeGpAvcMedium", k3gp, 4, Clip::Mp4Avc640x360, "h264", 176, 144, "15/1", 22050, "3gp6", 300000, 10,
     2},
    {"ThreeGpAvcHigh", k3gp, 5, Clip::XvidAvi640x480, "h264", 320, 240, "15/1", 22050, "3gp6", 300000, 10, 2},
    {"QuickTime", kMov, 0, Clip::XvidAvi640x480, "h264", 640, 480, "25/1", 44100, "qt", 4000000, 18, 0, 50.0},
    {"M4aFromMp3", kM4a, 0, Clip::Mp3, "", 0, 0, "", 44100, "isom", 0, 18, 0},
    {"M4aSwallowsThePicture", kM4a, 0, Clip::Mp4Avc640x360, "", 0, 0, "", 48000, "isom", 0, 18, 0},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// The computer source takes files by their extension, which has no entry for Matroska; this one
// hands every file to the default source chain as a video item.
class AnyFileSource : public CSourceDevice {
 public:
  explicit AnyFileSource(CKestrinDoc* doc) : CSourceDevice(doc) {}
  bool CreateTasks(std::vector<ITask*>& tasks, CTargetDevice* target,
                   const std::vector<CString>* files) override {
    for (const CString& f : *files)
      tasks.push_back(new CTranscodeTask(this, target, ItemNameOf(f), f, false));
    return true;
  }
};

// At the end of the transfer, while the graph still exists: the encoders' settings.
class SettingsReader : public IDocumentView {
 public:
  void OnUpdate(LPARAM hint, void* object) override {
    if (hint != HINT_TRANSFER_FINISHED) return;
    auto* task = static_cast<CTranscodeTask*>(static_cast<ITask*>(object));
    output = utf16_to_utf8(task->GetOutputFile());
    video_bps = Read(task, u"Video Encoder", PARAM_BitRate);
    rate_control = Read(task, u"Video Encoder", PARAM_RateControlMode);
    preset = Read(task, u"Video Encoder", PARAM_Preset);
    aac_index = Read(task, u"Audio Encoder", PARAM_BitRate);
  }
  static LONG Read(CTranscodeTask* task, const char16_t* filter_name, const GUID& id) {
    ComPtr<IBaseFilter> filter;
    ComPtr<IModuleConfig> config;
    if (FAILED(task->GetGraph()->FindFilterByName(filter_name, filter.put())) ||
        FAILED(filter.As(IID_IModuleConfig, &config)))
      return -1;
    VARIANT v;
    VariantInit(&v);
    if (FAILED(config->GetValue(&id, &v))) return -1;
    VARIANT i4;
    VariantInit(&i4);
    EXPECT_TRUE(SUCCEEDED(VariantChangeType(&i4, &v, 0, VT_I4)));
    VariantClear(&v);
    return i4.lVal;
  }
  std::string output;
  LONG video_bps = -1, rate_control = -1, preset = -1, aac_index = -1;
};

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class ConversionTest : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    std::string missing;
    ASSERT_TRUE(RegisterTransferModules(&missing)) << missing;
  }
};

TEST_P(ConversionTest, ProfileConvertsThroughTheComputerTarget) {
  const Row& r = GetParam();
  EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  if (r.preset == 33 && !HaveMpeg4Encoder())
    GTEST_SKIP() << "the MPEG-4 encoder filter {5294B79E-9E25-4205-80A5-C6898294329A} cannot be created";
  const std::string clip = MakeClip(r.clip);
  ASSERT_FALSE(clip.empty());

  FakeUi ui;
  FakePower power;
  CKestrinDoc doc(ui, power);
  auto* computer = static_cast<CComputerTgtDev*>(doc.FindDeviceByName(u"My Computer", 1));
  auto* source = static_cast<CSourceDevice*>(doc.FindDeviceById(CKestrinDoc::kComputerSource));
  AnyFileSource any(&doc);
  const std::string folder = NewFolder("out");
  computer->GetFolderPage()->ShowFolder(utf8_to_utf16(folder));
  computer->SelectHandler(r.format);
  computer->GetSelectedHandler()->SelectProfile(r.profile);
  SettingsReader reader;
  doc.AddView(&reader);
  std::vector<CString> files{utf8_to_utf16(clip)};
  doc.AddTasks(r.clip == Clip::Mkv160x120 ? static_cast<CSourceDevice*>(&any) : source, &files, computer);
  ASSERT_EQ(1u, doc.GetQueue().size());
  // A transfer that succeeds says nothing: no settings report of an encoder either.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool ran = RunQueue(doc);
  const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << said;
  EXPECT_EQ(said.find("Validation Error"), std::string::npos) << said;
  doc.RemoveView(&reader);
  ASSERT_TRUE(ui.errors.empty()) << ui.errors[0];
  ASSERT_FALSE(reader.output.empty());
  const std::string ext = utf16_to_utf8(computer->GetSelectedHandler()->GetFileExtension());
  EXPECT_EQ(folder + "/" + utf16_to_utf8(ItemNameOf(files[0])) + "." + ext, reader.output);

  Probe p = ProbeFile(reader.output);
  EXPECT_EQ(r.brand, Trim(p.Get("format.tags.major_brand")));
  const std::string v = p.Stream("video");
  if (*r.video_codec) {
    ASSERT_FALSE(v.empty()) << "no picture in " << reader.output;
    EXPECT_EQ(r.video_codec, p.Get(v + "codec_name"));
    EXPECT_EQ(std::to_string(r.width), p.Get(v + "width"));
    EXPECT_EQ(std::to_string(r.height), p.Get(v + "height"));
    EXPECT_EQ(r.frame_rate, p.Get(v + "r_frame_rate"));
    // The encoder keeps the rate its HRD model can express: the given one rounded down to its unit.
    EXPECT_LE(reader.video_bps, r.video_bps);
    EXPECT_GE(reader.video_bps, r.video_bps - r.video_bps / 4096);
    EXPECT_EQ(0, reader.rate_control);
    EXPECT_EQ(r.preset, reader.preset);
  } else {
    EXPECT_EQ(0, p.Count("video"));
  }
  const std::string a = p.Stream("audio");
  ASSERT_FALSE(a.empty()) << "no sound in " << reader.output;
  EXPECT_EQ("aac", p.Get(a + "codec_name"));
  EXPECT_EQ(std::to_string(r.sample_rate), p.Get(a + "sample_rate"));
  EXPECT_EQ("2", p.Get(a + "channels"));
  EXPECT_EQ(r.aac_index, reader.aac_index);

  EXPECT_EQ("", DecodeErrors(reader.output));
  if (*r.video_codec) {
    // The reference goes through ffmpeg's rate conversion where the profile converts the rate.
    const int rate = computer->GetSelectedHandler()->CurrentVideo().frame_rate;
    const std::string fps = rate == 0 ? "" : rate == -2997 ? "30000/1001" : std::to_string(rate / 100);
    EXPECT_GE(VideoPsnr(reader.output, clip, r.width, r.height, fps), 35.0);
    if (r.chroma_psnr > 0)
      EXPECT_GE(VideoPsnr(reader.output, clip, r.width, r.height, fps, true), r.chroma_psnr);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ConversionTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
