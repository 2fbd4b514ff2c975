// The MPEG-2, AVI, WMV and Wave formats through the computer target, with the stand-ins of
// outside/filters/format_standins registered as an installation registers them: one transfer per profile
// checked with ffprobe, ffmpeg's decoder and PSNR against the source; DVD streams through
// dvdauthor and lsdvd; WAV data against ffmpeg's PCM; the missing-component paths; elementary
// stream naming and abort; the formats' tables and offered values.
#include <gtest/gtest.h>

#include <IModuleConfig.h>
#include <dshow/comptr.h>
#include <dshow/writers.h>
#include <sandrel/computer_devices.h>
#include <sandrel/format_handlers.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <suite_test/test_env.h>
#include <suite_test/wait.h>
#include <win32/strings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel;
using namespace sandrel_test;
using win32::utf16_to_utf8;
using win32::utf8_to_utf16;
namespace fs = std::filesystem;

namespace {

// The numbers are positions in the computer target's list of formats, passed on to SelectHandler.
// Adding or moving a format there means changing them here.
enum Format { kMpeg2 = 0, kAvi = 5, kWmv = 6, kWave = 7 };

// This is an array and not a pointer, because ExpectOneTransferError uses its sizeof to work out
// how much of the message to compare.
const char kTransferError[] =
    "An error occured during the transfer. The source item was not transferred to the target.";

GUID Guid(const char16_t* text) {
  GUID g{};
  EXPECT_TRUE(SUCCEEDED(CLSIDFromString(text, &g)));
  return g;
}

// Directory iteration has no fixed order, so the names are sorted by byte: a leading dot comes
// before letters, and "clip (2).mpv" before "clip.mpeg". Hidden files are listed as well, so a
// temporary file left behind breaks an exact comparison.
std::vector<std::string> FolderContents(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Binary mode matters because the bytes are compared with PCM data and measured against RIFF
// sizes.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes are taken from the highest down: 44 AC 00 00 in hex becomes 0xAC44, which is 44100. The
// cast to unsigned char stops bytes from 0x80 up from being sign-extended. The caller makes sure
// that four bytes exist at the offset.
uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

// The prefix ends in a dot, "format." or the one Stream returns. A duration that ffprobe does not
// give becomes -1, which stod could not have made from an empty text.
double Seconds(const Probe& p, const std::string& prefix) {
  const std::string d = p.Get(prefix + "duration");
  return d.empty() ? -1 : std::stod(d);
}

// What the finished transfer's graph held, read while it still exists.
class FinishedView : public IDocumentView {
 public:
  // Each hint is recorded, so tests can compare the whole sequence. The graph is examined only on
  // the finished hint, inside the call, because it may be gone once the call has returned.
  void OnUpdate(LPARAM hint, void* object) override {
    codes.push_back(static_cast<int>(hint));
    if (hint != HINT_TRANSFER_FINISHED) return;
    // The void pointer first goes back to ITask, the type it was passed as, and then down to the
    // task class. Casting straight to CTranscodeTask would skip any pointer adjustment between the
    // two.
    auto* task = static_cast<CTranscodeTask*>(static_cast<ITask*>(object));
    outputs.push_back(utf16_to_utf8(task->GetOutputFile()));
    // The count goes from -1 to 0 here, so -1 in a test means that no transfer finished, and 0
    // that a graph was examined and held none.
    resamplers = 0;
    ComPtr<IEnumFilters> e;
    if (FAILED(task->GetGraph()->EnumFilters(e.put())) || !e) return;
    IBaseFilter* f = nullptr;
    const GUID resampler = Guid(u"{7C32A8A2-17B8-4925-9699-9863A9B7BCB8}");
    while (e->Next(1, &f, nullptr) == S_OK) {
      // Next hands over a pointer that already carries a reference. Attach takes that reference
      // without adding one, so each filter is released at the end of its round.
      ComPtr<IBaseFilter> filter = ComPtr<IBaseFilter>::Attach(f);
      CLSID clsid{};
      if (SUCCEEDED(filter->GetClassID(&clsid)) && clsid == resampler) ++resamplers;
      ComPtr<IDVEnc> dv;
      // The DV encoder is recognized by its interface, not by its class id. Filters without IDVEnc
      // leave dv_system alone.
      if (SUCCEEDED(filter->QueryInterface(IID_IDVEnc, dv.put_void())) && dv) {
        int dv_format = 0, resolution = 0;
        dv->get_IFormatResolution(&dv_system, &dv_format, &resolution, FALSE, nullptr);
      }
    }
  }
  std::vector<int> codes;
  std::vector<std::string> outputs;
  // These fields describe the last finished transfer, while codes and outputs grow with each one.
  int resamplers = -1;
  // Stays 0 until a finished graph holds a filter with IDVEnc.
  int dv_system = 0;
};

// The usual path of a test is Select for format and profile, then Send, then a look at ui, view
// and the folder. Each test has its own document and target folder, but the registered modules are
// shared by the suite.
class FormatsTest : public ::testing::Test {
 protected:
  // Registration happens once, before the first test of the suite. A test that unregisters a
  // module must therefore put it back, or later tests would miss it.
  static void SetUpTestSuite() {
    std::string missing;
    ASSERT_TRUE(RegisterTransferModules(&missing)) << missing;
  }
  void SetUp() override {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    doc = std::make_unique<CKestrinDoc>(ui, power);
    source = static_cast<CSourceDevice*>(doc->FindDeviceById(CKestrinDoc::kComputerSource));
    computer = static_cast<CComputerTgtDev*>(doc->FindDeviceByName(u"My Computer", 1));
    folder = NewFolder("target");
    // The folder shown on the target's page is where the transfers write, so this keeps the output
    // away from the desktop, where the device starts.
    computer->GetFolderPage()->ShowFolder(utf8_to_utf16(folder));
    doc->AddView(&view);
  }
  // The view is declared after the document and so is destroyed before it. Removing it here keeps
  // the document from holding a view that no longer exists.
  void TearDown() override { doc->RemoveView(&view); }
  // The format comes first, because the profile is set on whichever handler is then selected. The
  // handler is returned so that a test can change its current values before sending. The format
  // must be a valid position, as the result is used without a null check.
  CTargetHandler* Select(Format format, int profile) {
    computer->SelectHandler(format);
    computer->GetSelectedHandler()->SelectProfile(profile);
    return computer->GetSelectedHandler();
  }
  // Sends the files and runs the queue to its end.
  void Send(const std::vector<std::string>& files) {
    std::vector<CString> list;
    for (auto& f : files) list.push_back(utf8_to_utf16(f));
    doc->AddTasks(source, &list, computer);
    // A failed ASSERT leaves only this helper, not the test that called it, so callers go on to
    // check ui.errors themselves.
    ASSERT_TRUE(RunQueue(*doc));
  }
  // One transfer error: message 219 and below it the line naming the source, the step (the end of
  // what comes before the cause) and the cause.
  void ExpectOneTransferError(const std::string& source, const std::string& step, const std::string& cause) {
    ASSERT_EQ(1u, ui.errors.size());
    // sizeof counts the terminator, so it is one more than the text's length. Adding 7 gives the
    // length plus 8, which is exactly the text followed by the line break and "cannot ".
    EXPECT_EQ(std::string(kTransferError) + "\ncannot ", ui.errors[0].substr(0, sizeof kTransferError + 7));
    EXPECT_NE(std::string::npos, ui.errors[0].find("'" + source + "'")) << ui.errors[0];
    // The step and the cause must stand next to each other, joined by a colon and a space. An
    // empty cause checks the step alone and accepts any reason after it.
    EXPECT_NE(std::string::npos, ui.errors[0].find(step + ": " + cause)) << ui.errors[0];
  }
  // A copy of a clip under another name, in a folder of its own.
  std::string Named(Clip clip, const std::string& name) {
    // Each call makes a folder of its own, so the same file name can be used twice in one test
    // without one copy replacing the other.
    const std::string path = NewFolder("named") + "/" + name;
    fs::copy_file(MakeClip(clip), path);
    return path;
  }

  FakeUi ui;
  FakePower power;
  // Members are destroyed in reverse order, so the document goes before the ui and power objects
  // it was given.
  std::unique_ptr<CKestrinDoc> doc;
  CSourceDevice* source = nullptr;
  CComputerTgtDev* computer = nullptr;
  std::string folder;
  FinishedView view;
};

// ---- one transfer per profile ----

struct Row {
  const char* name;
  Format format;
  // Index into the format's own profile list, in the order that the tables at the end of the file
  // spell out.
  int profile;
  Clip clip;
  // Files written beside each other ("clip.mpeg", or "clip.mpv" and "clip.wav").
  std::vector<const char*> extensions;
  const char* format_name;  // ffprobe's, of the first file
  const char* video_codec;  // "" for none
  // The size expected in the output. For a profile that sets no size it is the clip's own, as in
  // the first row, where 640 x 360 passes through unchanged.
  int width, height;
  const char* frame_rate;  // r_frame_rate; the PSNR reference converts to it unless empty
  const char* audio_codec;
  int sample_rate, channels;
  int audio_bit_rate;  // bit/s, 0: not checked
  bool convert_rate;   // the profile converts the frame rate (reference through ffmpeg's fps)
};

// GoogleTest finds this function by argument-dependent lookup and prints the row's name in
// failures instead of its raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// One row for each profile of the four formats: five MPEG-2, three AVI, three WMV and two Wave.
// The profile values show up in ffprobe's units, so for the DVD profiles rate 2500 is "25/1",
// -2997 is "30000/1001" and 192 kbit/s is 192000.
const Row kRows[] = {
    {"Mpeg2ComputerPlayback",
     kMpeg2,
     0,
     Clip::Mp4Avc640x360,
     {"mpeg"},
     "mpeg",
     "mpeg2video",
     640,
     360,
     "25/1",
     "mp2",
     48000,
     2,
     192000,
     false},
    {"Mpeg2DvdPal",
     kMpeg2,
     1,
     Clip::Mp4Avc640x360,
     {"mpeg"},
     "mpeg",
     "mpeg2video",
     720,
     576,
     "25/1",
     "mp2",
     48000,
     2,
     192000,
     true},
    {"Mpeg2DvdNtsc",
     kMpeg2,
     2,
     Clip::Mp4Avc640x360,
     {"mpeg"},
     "mpeg",
     "mpeg2video",
     720,
     480,
     "30000/1001",
     "mp2",
     48000,
     2,
     192000,
     true},
    {"Mpeg2BluRayPal",
     kMpeg2,
     3,
     Clip::Mp4Avc1920x800,
     {"mpv", "wav"},
     "mpegvideo",
     "mpeg2video",
     1920,
     1080,
     "25/1",
     "pcm_s16le",
     48000,
     2,
     0,
     true},
    {"Mpeg2BluRayNtsc",
     kMpeg2,
     4,
     Clip::Mp4Avc640x360,
     {"mpv", "wav"},
     "mpegvideo",
     "mpeg2video",
     1920,
     1080,
     "30000/1001",
     "pcm_s16le",
     48000,
     2,
     0,
     true},
    {"AviDivX",
     kAvi,
     0,
     Clip::Mp4Avc640x360,
     {"avi"},
     "avi",
     "mpeg4",
     640,
     360,
     "25/1",
     "aac",
     48000,
     2,
     0,
     true},
    {"AviDvPal",
     kAvi,
     1,
     Clip::Mp4Avc640x360,
     {"avi"},
     "avi",
     "dvvideo",
     720,
     576,
     "25/1",
     "pcm_s16le",
     48000,
     2,
     0,
     true},
    {"AviDvNtsc",
     kAvi,
     2,
     Clip::Mp4Avc640x360,
     {"avi"},
     "avi",
     "dvvideo",
     720,
     480,
     "30000/1001",
     "pcm_s16le",
     48000,
     2,
     0,
     true},
    {"WmvFair",
     kWmv,
     0,
     Clip::Mp4Avc640x360,
     {"wmv"},
     "asf",
     "wmv2",
     320,
     240,
     "",
     "wmav2",
     44100,
     2,
     0,
     false},
    {"WmvHigh",
     kWmv,
     1,
     Clip::MpegPs640x480,
     {"wmv"},
     "asf",
     "wmv2",
     640,
     480,
     "",
     "wmav2",
     44100,
     2,
     0,
     false},
    {"WmvBest",
     kWmv,
     2,
     Clip::Mp4Avc640x360,
     {"wmv"},
     "asf",
     "wmv2",
     720,
     576,
     "",
     "wmav2",
     44100,
     2,
     0,
     false},
    {"WaveKeepsTheRate", kWave, 0, Clip::Mp3, {"wav"}, "wav", "", 0, 0, "", "pcm_s16le", 44100, 2, 0, false},
    {"WaveAudioCdFromVideo",
     kWave,
     1,
     Clip::Mp4Avc640x360,
     {"wav"},
     "wav",
     "",
     0,
     0,
     "",
     "pcm_s16le",
     44100,
     2,
     0,
     false},
};

// Joins the fixture with the table, so each row gets its own document, folder and view.
class ProfileTest : public FormatsTest, public ::testing::WithParamInterface<Row> {};

// The checks go from cheap to costly: no error or notice, exactly one finished hint, the exact set
// of files, then ffprobe's values, the picture quality and a full decode. The early ones are
// ASSERTs because the later ones need the files to be there.
TEST_P(ProfileTest, ConvertsThroughTheComputerTarget) {
  const Row& r = GetParam();
  // The DivX profile needs its encoder registered with the divx option. Without it the same
  // transfer ends in the notice tested further down.
  if (r.format == kAvi && r.profile == 0) {
    ASSERT_EQ(0, Regsvr("-i:divx", "divx_encoder"));
  }
  const std::string clip = MakeClip(r.clip);
  ASSERT_FALSE(clip.empty());
  Select(r.format, r.profile);
  Send({clip});
  // The message after << is evaluated only when the check fails, so errors[0] is never read from
  // an empty list.
  ASSERT_TRUE(ui.errors.empty()) << ui.errors[0];
  ASSERT_TRUE(ui.messages.empty()) << ui.messages[0];
  ASSERT_EQ(std::vector<int>{HINT_TRANSFER_FINISHED}, view.codes);
  // The output takes its stem from the same ItemNameOf that names the queue items, so the expected
  // names follow the clip's file name.
  const std::string item = utf16_to_utf8(ItemNameOf(utf8_to_utf16(clip)));
  std::vector<std::string> expected;
  for (const char* ext : r.extensions) expected.push_back(item + "." + ext);
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected, FolderContents(folder)) << "the files written, and nothing else";

  // With two files the picture is in the first and the sound in the last. With a single file both
  // names below lead to the same one.
  const std::string first = folder + "/" + item + "." + r.extensions[0];
  Probe p = ProbeFile(first);
  EXPECT_EQ(r.format_name, p.Get("format.format_name"));
  if (*r.video_codec) {
    const std::string v = p.Stream("video");
    ASSERT_FALSE(v.empty()) << "no picture in " << first;
    EXPECT_EQ(r.video_codec, p.Get(v + "codec_name"));
    EXPECT_EQ(std::to_string(r.width), p.Get(v + "width"));
    EXPECT_EQ(std::to_string(r.height), p.Get(v + "height"));
    if (*r.frame_rate) {
      EXPECT_EQ(r.frame_rate, p.Get(v + "r_frame_rate"));
    }
    // The codec name only says mpeg4, so the four-character code in the file is checked as well.
    if (r.format == kAvi && r.profile == 0) {
      EXPECT_EQ("XVID", p.Get(v + "codec_tag_string"));
    }
    // An empty rate leaves the reference clip as it is. Where the profile changes the rate, the
    // clip has to be converted too, or frames of different moments would be compared.
    const std::string fps = r.convert_rate ? r.frame_rate : "";
    // These encoders are lossy, so an exact match is impossible; 30 dB is the least similarity
    // accepted.
    EXPECT_GE(VideoPsnr(first, clip, r.width, r.height, fps), 30.0) << first;
  } else {
    EXPECT_EQ(0, p.Count("video"));
  }
  const std::string sound = folder + "/" + item + "." + r.extensions.back();
  Probe a = r.extensions.size() > 1 ? ProbeFile(sound) : p;
  const std::string s = a.Stream("audio");
  ASSERT_FALSE(s.empty()) << "no sound in " << sound;
  EXPECT_EQ(r.audio_codec, a.Get(s + "codec_name"));
  EXPECT_EQ(std::to_string(r.sample_rate), a.Get(s + "sample_rate"));
  EXPECT_EQ(std::to_string(r.channels), a.Get(s + "channels"));
  if (r.audio_bit_rate) {
    EXPECT_EQ(std::to_string(r.audio_bit_rate), a.Get(s + "bit_rate"));
  }
  // Probing reads mainly headers, while this decodes each file, so damage further in shows up. An
  // empty result means the decoder reported nothing.
  for (const char* ext : r.extensions) EXPECT_EQ("", DecodeErrors(folder + "/" + item + "." + ext)) << ext;
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters and
// digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- DVD program streams ----

TEST_F(FormatsTest, DvdProgramStreamsAuthorIntoOneTitleOfTheSourcesLength) {
  if (!suite_test::have_program("dvdauthor") || !suite_test::have_program("lsdvd"))
    GTEST_SKIP() << "dvdauthor and lsdvd are needed (tools/install-deps.sh)";
  const std::string clip = MakeClip(Clip::Mp4Avc640x360);
  const double length = Seconds(ProbeFile(clip), "format.");
  // Profiles 1 and 2 are the two DVD profiles, PAL first.
  for (int profile : {1, 2}) {
    SCOPED_TRACE(profile == 1 ? "PAL" : "NTSC");
    // Both rounds write to the same folder. Without emptying it the second transfer would be named
    // "avc640 (2).mpeg", and the path below would still lead to the PAL file.
    fs::remove_all(folder);
    fs::create_directories(folder);
    Select(kMpeg2, profile);
    Send({clip});
    ASSERT_TRUE(ui.errors.empty()) << ui.errors[0];
    const std::string out = folder + "/avc640.mpeg";
    const std::string disc = NewFolder("dvd");
    std::string log;
    // This call adds the stream to the disc folder as a title. The call with -T below then writes
    // the disc's table of contents, and lsdvd needs both.
    ASSERT_EQ(0, Shell("dvdauthor -o '" + disc + "' -t '" + out + "' 2>&1", &log)) << log;
    // The menu's video system has no default: it is the title's.
    const std::string system = profile == 1 ? "PAL" : "NTSC";
    ASSERT_EQ(0, Shell("VIDEO_FORMAT=" + system + " dvdauthor -o '" + disc + "' -T 2>&1", &log)) << log;
    std::string listing;
    ASSERT_EQ(0, Shell("lsdvd '" + disc + "' 2>/dev/null", &listing)) << listing;
    int titles = 0;
    double title_length = -1;
    // The search moves on by one character after each hit, so each "Title: " in the listing is
    // looked at once.
    for (size_t at = listing.find("Title: "); at != std::string::npos; at = listing.find("Title: ", at + 1)) {
      if (at > 0 && listing[at - 1] != '\n') continue;  // "Disc Title:"
      ++titles;
      const size_t l = listing.find("Length: ", at);
      int h = 0, m = 0;
      double sec = 0;
      // All three numbers must be read before the length is set, so a line that does not fit
      // leaves it at -1. As an example, 1:02:03.5 becomes 3600 + 120 + 3.5, or 3723.5 seconds.
      if (l != std::string::npos && std::sscanf(listing.c_str() + l, "Length: %d:%d:%lf", &h, &m, &sec) == 3)
        title_length = h * 3600 + m * 60 + sec;
    }
    EXPECT_EQ(1, titles) << listing;
    // Half a second of tolerance is allowed between the source's length and the authored title's.
    EXPECT_NEAR(length, title_length, 0.5) << listing;
  }
}

// ---- Wave ----

TEST_F(FormatsTest, WaveDataIsTheSourcesPcmAndTheRiffSizesMatchTheFile) {
  // MPEG audio layer 2 has no encoder delay for ffmpeg to trim, so both decodings are whole.
  const std::string clip = MakeClip(Clip::MpegPs640x480);
  Select(kWave, 0);
  Send({clip});
  ASSERT_TRUE(ui.errors.empty()) << ui.errors[0];
  const std::string out = folder + "/mpeg2.wav";
  const std::string bytes = Slurp(out);
  // The header takes 44 bytes: 12 for RIFF and WAVE, 24 for the format chunk and 8 for the data
  // chunk's tag and size. The check comes first because the reads below use those offsets.
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ("RIFF", bytes.substr(0, 4));
  // A RIFF size leaves out its own four bytes and the four of the tag before it.
  EXPECT_EQ(bytes.size() - 8, Le32(bytes, 4));
  EXPECT_EQ("WAVE", bytes.substr(8, 4));
  // The data tag stands at 36 only when the format chunk has 16 bytes of content and no other
  // chunk lies between: 12 + 8 + 16.
  EXPECT_EQ("data", bytes.substr(36, 4));
  EXPECT_EQ(bytes.size() - 44, Le32(bytes, 40));
  const std::string pcm = NewFolder("pcm") + "/ref.raw";
  // The raw s16le output has no header, so it can be compared directly with what follows the 44th
  // byte.
  ASSERT_EQ(0, Shell("ffmpeg -v error -y -i '" + clip + "' -f s16le -ac 2 '" + pcm + "'"));
  // EXPECT_TRUE on a comparison keeps the sound data out of the failure output, where EXPECT_EQ
  // would print both strings.
  EXPECT_TRUE(bytes.substr(44) == Slurp(pcm))
      << "the data chunk is ffmpeg's PCM of the source (" << bytes.size() - 44 << " and " << Slurp(pcm).size()
      << " bytes)";
  EXPECT_EQ(0, view.resamplers) << "rate 0 keeps the source's rate: no resampler";
}

TEST_F(FormatsTest, WaveAtTheAudioCdRateResamplesToTheSourcesLength) {
  const std::string clip = MakeClip(Clip::MpegPs640x480);  // 48 kHz sound
  Select(kWave, 1);
  Send({clip});
  ASSERT_TRUE(ui.errors.empty()) << ui.errors[0];
  // The clip's 48 kHz sound has to become 44.1 kHz, and one filter must do it. None would mean the
  // wrong rate, and two a needless second conversion.
  EXPECT_EQ(1, view.resamplers);
  const std::string out = folder + "/mpeg2.wav";
  const std::string bytes = Slurp(out);
  ASSERT_GT(bytes.size(), 44u);
  // The sample rate stands at offset 24 of the header, and the data size used below at offset 40.
  EXPECT_EQ(44100u, Le32(bytes, 24));
  // Stereo samples of 16 bits take 4 bytes, so one second is 176400 bytes.
  const double seconds = static_cast<double>(Le32(bytes, 40)) / (44100.0 * 4);
  Probe source = ProbeFile(clip);
  const double wanted = Seconds(source, source.Stream("audio"));
  // One millisecond is about 44 samples at this rate, so a resampler that drops its last block of
  // more than that is noticed.
  EXPECT_NEAR(wanted, seconds, 0.001);
}

TEST_F(FormatsTest, WaveAtTheAudioCdRateFailsWhenNoResamplerCanBeInserted) {
  // A track left at 48 kHz would not burn to an audio CD: the transfer fails instead.
  ASSERT_EQ(0, Regsvr("-u", "resampler_filter"));
  // The destructor registers the module again however the test ends, also when an ASSERT returns
  // early. The tests that follow depend on it.
  struct Restore {
    ~Restore() { Regsvr("", "resampler_filter"); }
  } restore;
  Select(kWave, 1);
  Send({MakeClip(Clip::MpegPs640x480)});
  // The message quotes the source's path, so this relies on MakeClip giving the same path for the
  // same clip in both calls.
  ExpectOneTransferError(MakeClip(Clip::MpegPs640x480), "(connecting the output format)",
                         "a component is missing");
  EXPECT_TRUE(FolderContents(folder).empty());
  // The rest of the graph needs no resampler: at the source's rate the same item arrives.
  ui.errors.clear();
  // Profile 0 has sample rate 0, which asks for no conversion, so the missing module is not
  // needed.
  Select(kWave, 0);
  Send({MakeClip(Clip::MpegPs640x480)});
  EXPECT_TRUE(ui.errors.empty());
  EXPECT_EQ(std::vector<std::string>{"mpeg2.wav"}, FolderContents(folder));
}

// ---- table cases in graphs ----

TEST_F(FormatsTest, DvHeightPicksTheVideoSystemReadBackThroughTheEncoder) {
  // Both rounds start from the PAL profile and change only the height, which shows that the
  // encoder's system comes from the height and not from the profile's name or rate.
  const struct {
    int height;
    int system;
  } cases[] = {{576, DVENCODERVIDEOFORMAT_PAL}, {480, DVENCODERVIDEOFORMAT_NTSC}};
  for (const auto& c : cases) {
    CAVITargetHandler avi;
    avi.SelectProfile(1);
    avi.CurrentVideo().height = c.height;
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     graph.put_void()));
    ComPtr<IPin> video, audio;
    ASSERT_EQ(S_OK,
              avi.AddEncoders(utf8_to_utf16(folder + "/dv.avi"), graph.get(), video.put(), audio.put()));
    ComPtr<IBaseFilter> encoder;
    // The encoder is found by the name it was given in the graph, so AddEncoders has to keep this
    // exact text.
    ASSERT_EQ(S_OK, graph->FindFilterByName(u"DV Video Encoder", encoder.put()));
    ComPtr<IDVEnc> dv;
    ASSERT_EQ(S_OK, encoder->QueryInterface(IID_IDVEnc, dv.put_void()));
    int system = 0, format = 0, resolution = 0;
    ASSERT_EQ(S_OK, dv->get_IFormatResolution(&system, &format, &resolution, FALSE, nullptr));
    EXPECT_EQ(c.system, system) << c.height;
    EXPECT_EQ(DVENCODERFORMAT_DVSD, format);
    // The resolution constant is the same for both heights, so only the system tells 576 lines
    // from 480.
    EXPECT_EQ(DVENCODERRESOLUTION_720x480, resolution);
  }
  // And through whole transfers: the NTSC profile's encoder was set to NTSC.
  Select(kAvi, 2);
  Send({MakeClip(Clip::Mp4Avc640x360)});
  ASSERT_TRUE(ui.errors.empty()) << ui.errors[0];
  ASSERT_EQ(std::vector<int>{HINT_TRANSFER_FINISHED}, view.codes);
  // The view read this value from the graph while the transfer's finished hint was being
  // delivered.
  EXPECT_EQ(DVENCODERVIDEOFORMAT_NTSC, view.dv_system);
}

TEST_F(FormatsTest, AWmvProfileOfNoSizeWritesZeroAndFailsTheTransfer) {
  // ProfileText puts the width and height into a text with placeholders. Zero is written like any
  // other number, so the text comes out complete and the failure shows only when the transfer sets
  // up its output.
  const CString text = CWMVTargetHandler::ProfileText(0, 0);
  const std::string xml = utf16_to_utf8(text);
  EXPECT_EQ(std::string::npos, xml.find("%width%"));
  EXPECT_EQ(std::string::npos, xml.find("%height%"));
  // The size occurs in two places, the bitmap header and the target rectangle, and both have to be
  // filled in.
  EXPECT_NE(std::string::npos, xml.find(R"(biwidth="0" biheight="0")"));
  EXPECT_NE(std::string::npos, xml.find(R"(right="0" bottom="0")"));
  EXPECT_NE(std::string::npos, utf16_to_utf8(CWMVTargetHandler::ProfileText(720, 576))
                                   .find(R"(<rctarget left="0" top="0" right="720" bottom="576"/>)"));

  CTargetHandler* wmv = Select(kWmv, 0);
  // These changes must follow Select, since selecting a profile copies its row over the current
  // values.
  wmv->CurrentVideo().width = 0;
  wmv->CurrentVideo().height = 0;
  Send({MakeClip(Clip::Mp4Avc640x360)});
  ExpectOneTransferError(MakeClip(Clip::Mp4Avc640x360), "(setting up the output format)", "");
  EXPECT_TRUE(FolderContents(folder).empty());
}

// ---- missing components ----

TEST_F(FormatsTest, WithoutTheDivXOptionTheDivXProfileShowsTheDownloadNoticeAndWritesNothing) {
  // Nothing here registers the divx option, which the matching row of ProfileTest does before it
  // sends.
  Select(kAvi, 0);
  Send({MakeClip(Clip::Mp4Avc640x360)});
  ASSERT_EQ(1u, ui.messages.size());
  EXPECT_EQ(
      "Sandrel was not able to locate the DivX video encoder. Please download the latest DivX codec pack "
      "from the DivX web site. http://www.divx.com",
      ui.messages[0]);
  // The notice does not replace the error: the user gets both, the message about the encoder and
  // the failed transfer with its cause.
  ExpectOneTransferError(MakeClip(Clip::Mp4Avc640x360), "(setting up the output format)",
                         "a component is missing");
  EXPECT_TRUE(FolderContents(folder).empty());
  EXPECT_TRUE(view.codes.empty()) << "a task that cannot start ends without a hint";

  // The DV profiles need no DivX.
  Select(kAvi, 1);
  CString message = u"untouched", link;
  // The component check goes by the selected profile. When it returns S_OK it leaves the message
  // as it was, so a caller must look at the result and not at the text.
  EXPECT_EQ(S_OK, computer->GetSelectedHandler()->CheckComponents(&message, &link));
  EXPECT_EQ(u"untouched", message);
}

TEST_F(FormatsTest, WithTheDvEncoderUnregisteredTheDvTransferFailsWithoutAFile) {
  // With the encoder gone the DV profile still passes to the setup step, which is where it fails,
  // and no file may be left behind.
  ASSERT_EQ(0, Regsvr("-u", "dv_encoder"));
  Select(kAvi, 1);
  Send({MakeClip(Clip::Mp4Avc640x360)});
  EXPECT_TRUE(ui.messages.empty()) << "no missing-component notice for DV";
  ExpectOneTransferError(MakeClip(Clip::Mp4Avc640x360), "(setting up the output format)", "");
  EXPECT_TRUE(FolderContents(folder).empty());
  // A failing check above does not leave the test, since the helpers return only from themselves,
  // so the encoder is registered again for the tests that follow.
  ASSERT_EQ(0, Regsvr("", "dv_encoder"));
}

// ---- Blu-ray elementary streams: names and abort by the files written ----

TEST_F(FormatsTest, BluRayItemsAreNamedByTheFilesWritten) {
  // Two items named clip, and a file of the output path's name that the format does not write.
  const std::string first = Named(Clip::Mp4Avc1920x800, "clip.mp4");
  // The same file name in another folder, so both items want the same output names.
  const std::string second = Named(Clip::Mp4Avc1920x800, "clip.mp4");
  std::ofstream(folder + "/clip.mpeg") << "not ours";
  Select(kMpeg2, 3);
  Send({first, second});
  ASSERT_TRUE(ui.errors.empty()) << ui.errors[0];
  // One number serves both files of an item: the second transfer gets "clip (2)" for picture and
  // sound alike. The foreign "clip.mpeg" does not push the first item to a number, as the Blu-ray
  // profiles write no file of that name.
  EXPECT_EQ((std::vector<std::string>{"clip (2).mpv", "clip (2).wav", "clip.mpeg", "clip.mpv", "clip.wav"}),
            FolderContents(folder));
  EXPECT_EQ("not ours", Slurp(folder + "/clip.mpeg"));
  for (const char* f : {"clip.mpv", "clip (2).mpv", "clip.wav", "clip (2).wav"})
    EXPECT_EQ("", DecodeErrors(folder + "/" + f)) << f;
}

TEST_F(FormatsTest, AbortingABluRayTransferRemovesTheFilesWritten) {
  std::ofstream(folder + "/avc640.mpeg") << "not ours";
  Select(kMpeg2, 3);
  std::vector<CString> files{utf8_to_utf16(MakeClip(Clip::Mp4Avc640x360))};
  doc->AddTasks(source, &files, computer);
  bool aborted = false;
  std::vector<std::string> seen;
  // The callback runs again and again while the queue works, so it has to cope with no current
  // task and must abort only once.
  RunQueue(*doc, 300000, [&] {
    auto* task = dynamic_cast<CTranscodeTask*>(doc->GetCurrentTask());
    // Waiting for a fifth of the transfer makes sure that the files exist and are being written
    // when the folder is listed.
    if (task && !aborted && task->GetProgress() >= 0.2f) {
      // The listing must come before the abort, which removes the temporary files.
      seen = FolderContents(folder);
      doc->AbortCurrentTask();
      aborted = true;
    }
  });
  ASSERT_TRUE(aborted);
  // Both files were being written under hidden temporary names of one token, beside the file of
  // the reserved name; none under their own names.
  ASSERT_EQ(4u, seen.size());
  EXPECT_EQ("avc640.mpeg", seen.back());
  // Names with a leading dot sort first, so seen[0] is a temporary file. Cutting its extension
  // leaves the part that all files of this transfer share.
  const std::string token = seen[0].substr(0, seen[0].rfind('.'));
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // token begins with ".avc640.".
  EXPECT_EQ(0u, token.rfind(".avc640.", 0)) << token;
  EXPECT_EQ((std::vector<std::string>{token + ".mpeg", token + ".mpv", token + ".wav", "avc640.mpeg"}), seen);
  // Only the file that was there before the transfer remains, with its content unchanged.
  EXPECT_EQ(std::vector<std::string>{"avc640.mpeg"}, FolderContents(folder));
  EXPECT_EQ("not ours", Slurp(folder + "/avc640.mpeg"));
  EXPECT_EQ(std::vector<int>{HINT_TRANSFER_ABORTED}, view.codes);
}

// ---- tables ----

struct ProfileRow {
  const char* name;
  const char16_t* video_encoder;  // nullptr: zero
  // Rates are in hundredths of a frame per second, with -2997 for 30000/1001 and 0 for no
  // conversion.
  int mode, width, height, rate, video_kbps;
  const char16_t* audio_encoder;
  int sample_rate, audio_kbps;
  // The length differs by format: two values for MPEG-2, one for AVI, and none for WMV and Wave.
  std::vector<int32_t> extra;
};

// Profiles are matched by position and each encoder id is compared in full; a null pointer in the
// row stands for an id of zero.
void ExpectProfiles(CTargetHandler& h, const std::vector<ProfileRow>& rows) {
  ASSERT_EQ(rows.size(), h.GetProfiles().size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const CTargetProfile& p = *h.GetProfiles()[i];
    const ProfileRow& r = rows[i];
    EXPECT_EQ(r.name, utf16_to_utf8(p.name));
    EXPECT_EQ(r.video_encoder ? Guid(r.video_encoder) : GUID{}, p.video.encoder) << r.name;
    EXPECT_EQ(r.mode, p.video.size_mode) << r.name;
    EXPECT_EQ(r.width, p.video.width) << r.name;
    EXPECT_EQ(r.height, p.video.height) << r.name;
    EXPECT_EQ(r.rate, p.video.frame_rate) << r.name;
    EXPECT_EQ(r.video_kbps, p.video.bit_rate) << r.name;
    EXPECT_EQ(r.audio_encoder ? Guid(r.audio_encoder) : GUID{}, p.audio.encoder) << r.name;
    EXPECT_EQ(r.sample_rate, p.audio.sample_rate) << r.name;
    EXPECT_EQ(r.audio_kbps, p.audio.bit_rate) << r.name;
    // The size is in bytes, so the pair {4, 7} needs 8. It has to match before the loop reads the
    // raw memory as integers, and an empty list expects size 0 and reads nothing.
    ASSERT_EQ(static_cast<int>(r.extra.size() * 4), p.extra_size) << r.name;
    for (size_t k = 0; k < r.extra.size(); ++k)
      EXPECT_EQ(r.extra[k], reinterpret_cast<const int32_t*>(p.extra)[k]) << r.name;
  }
}

const char16_t kMp2v[] = u"{00098205-76CC-497E-98A1-6EF10D0BF26C}";
const char16_t kMpa[] = u"{4017B706-7E3E-4CD2-93CB-31F366822D7B}";
// This is the same id that FinishedView counts as the resampler, so the profiles' PCM encoder and
// the rate conversion are one filter class.
const char16_t kPcm[] = u"{7C32A8A2-17B8-4925-9699-9863A9B7BCB8}";

TEST(FormatTablesTest, ProfilesAreTheFormatsOwn) {
  CMPEG2TargetHandler mpeg2;
  // The first MPEG-2 profile leaves size, rate and sample rate at 0, so they follow the source.
  // The four disc profiles fix all of them, and the two Blu-ray ones switch the sound to PCM,
  // which has no bit rate to set.
  ExpectProfiles(mpeg2, {{"Computer playback", kMp2v, 0, 0, 0, 0, 8000, kMpa, 0, 192, {2, 2}},
                         {"DVD for European television systems (PAL)",
                          kMp2v,
                          1,
                          720,
                          576,
                          2500,
                          8000,
                          kMpa,
                          48000,
                          192,
                          {4, 7}},
                         {"DVD for American television systems (NTSC)",
                          kMp2v,
                          1,
                          720,
                          480,
                          -2997,
                          8000,
                          kMpa,
                          48000,
                          192,
                          {4, 7}},
                         {"Blu-Ray for European television systems (PAL)",
                          kMp2v,
                          1,
                          1920,
                          1080,
                          2500,
                          25000,
                          kPcm,
                          48000,
                          0,
                          {27, -1}},
                         {"Blu-Ray for American television systems (NTSC)",
                          kMp2v,
                          1,
                          1920,
                          1080,
                          -2997,
                          20000,
                          kPcm,
                          48000,
                          0,
                          {27, -1}}});
  CAVITargetHandler avi;
  // DivX and DV carry no picture encoder id in the table, so code that uses AVI profiles cannot
  // tell them apart by that id.
  ExpectProfiles(avi, {{"DivX", nullptr, 0, 0, 0, 2500, 0, nullptr, 0, 0, {1}},
                       {"Digital Video (DV) for European television systems (PAL)",
                        nullptr,
                        1,
                        720,
                        576,
                        2500,
                        0,
                        kPcm,
                        48000,
                        0,
                        {0}},
                       {"Digital Video (DV) for American television systems (NTSC)",
                        nullptr,
                        1,
                        720,
                        480,
                        -2997,
                        0,
                        kPcm,
                        48000,
                        0,
                        {0}}});
  CWMVTargetHandler wmv;
  ExpectProfiles(wmv, {{"Fair quality (320 x 240)", nullptr, 1, 320, 240, 0, 0, nullptr, 0, 0, {}},
                       {"High quality (640 x 480)", nullptr, 1, 640, 480, 0, 0, nullptr, 0, 0, {}},
                       {"Best quality (720 x 576)", nullptr, 1, 720, 576, 0, 0, nullptr, 0, 0, {}}});
  CWaveTargetHandler wave;
  // The two Wave profiles differ, apart from the name, only in the sample rate: 0 keeps the
  // source's, 44100 makes sound for an audio CD.
  ExpectProfiles(wave, {{"Computer playback", nullptr, 0, 0, 0, 0, 0, nullptr, 0, 0, {}},
                        {"Audio CD compatible audio", nullptr, 0, 0, 0, 0, 0, nullptr, 44100, 0, {}}});

  struct Names {
    CTargetHandler* h;
    const char* ext;
    const char* display;
    // The audio count comes first here, so "2, 1" for MPEG-2 means two sound encoders and one
    // picture encoder.
    int audio_encoders, video_encoders;
  };
  const Names names[] = {{&mpeg2, "mpeg", "MPEG-2", 2, 1},
                         {&avi, "avi", "AVI - Audio Video Interleaved", 1, 1},
                         {&wmv, "wmv", "Windows Media Video (WMV)", 1, 1},
                         {&wave, "wav", "Wave Audio (WAV)", 1, 0}};
  for (const Names& n : names) {
    EXPECT_EQ(n.ext, utf16_to_utf8(n.h->GetFileExtension()));
    EXPECT_EQ(n.display, utf16_to_utf8(n.h->GetDisplayName()));
    EXPECT_EQ(n.audio_encoders, n.h->GetAudioEncoderCount());
    EXPECT_EQ(n.video_encoders, n.h->GetVideoEncoderCount());
    CString message = u"untouched", link;
    // The AVI handler starts on the DivX profile, where the answer depends on what is registered
    // on the machine, so it is left out.
    if (n.h != &avi) {
      EXPECT_EQ(S_OK, n.h->CheckComponents(&message, &link));
    }
    EXPECT_EQ(u"untouched", message);
  }
}

// Encoder names can depend on the selected profile: AVI answers with AAC and DivX for profile 0,
// and with PCM and DV for the other two. So each row selects its profile before it asks.
TEST(FormatTablesTest, EncodersAreNamedFromTheStringTable) {
  struct Case {
    CTargetHandler* h;
    int profile;
    bool audio;
    int index;
    const char* name;
    const char16_t* clsid;  // nullptr: zero
  };
  CMPEG2TargetHandler mpeg2;
  CAVITargetHandler avi;
  CWMVTargetHandler wmv;
  CWaveTargetHandler wave;
  const Case cases[] = {
      {&mpeg2, 0, true, 0, "MPEG-1 Layer 2 Audio Encoder", kMpa},
      {&mpeg2, 0, true, 1, "Linear PCM Audio (uncompressed audio)", kPcm},
      {&mpeg2, 0, false, 0, "MPEG-2 Video Encoder", kMp2v},
      {&avi, 0, true, 0, "AAC Encoder (Advanced Audio Coding)", nullptr},
      {&avi, 0, false, 0, "DivX Encoder", nullptr},
      {&avi, 1, true, 0, "Linear PCM Audio (uncompressed audio)", nullptr},
      {&avi, 2, false, 0, "DV Encoder (Digital Video)", nullptr},
      {&wmv, 0, true, 0, "Windows Media Audio Encoder (WMA)", nullptr},
      {&wmv, 0, false, 0, "Windows Media Video Encoder (WMV)", nullptr},
      {&wave, 0, true, 0, "Linear PCM Audio (uncompressed audio)", nullptr},
  };
  for (const Case& c : cases) {
    c.h->SelectProfile(c.profile);
    CString name;
    // The id starts out as all ones so that an expected zero proves the call wrote it, and did not
    // merely leave the variable alone.
    GUID clsid = Guid(u"{11111111-1111-1111-1111-111111111111}");
    if (c.audio)
      c.h->GetAudioEncoder(c.index, &name, &clsid);
    else
      c.h->GetVideoEncoder(c.index, &name, &clsid);
    EXPECT_EQ(c.name, utf16_to_utf8(name));
    EXPECT_EQ(c.clsid ? Guid(c.clsid) : GUID{}, clsid) << c.name;
  }
  CString name = u"unchanged";
  GUID clsid{};
  // MPEG-2 has sound encoders 0 and 1, so 2 is just outside. Wave has no picture encoder at all,
  // so even index 0 is.
  mpeg2.GetAudioEncoder(2, &name, &clsid);
  wave.GetVideoEncoder(0, &name, &clsid);
  EXPECT_EQ(u"unchanged", name) << "an index outside the list leaves the outputs alone";
}

TEST(FormatTablesTest, OfferedValuesFollowTheFormatAndItsEncoder) {
  // Layer 2 offers its 14 rates; PCM none; back to Layer 2, the 14 again.
  CMPEG2TargetHandler mpeg2;
  std::vector<int> rates;
  mpeg2.GetAudioBitRates(rates);
  EXPECT_EQ((std::vector<int>{32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}), rates);
  // The list follows the encoder currently set, not the profile it came from, so changing this one
  // field is enough to empty it.
  mpeg2.CurrentAudio().encoder = Guid(kPcm);
  rates.clear();
  mpeg2.GetAudioBitRates(rates);
  EXPECT_TRUE(rates.empty());
  mpeg2.CurrentAudio().encoder = Guid(kMpa);
  mpeg2.GetAudioBitRates(rates);
  EXPECT_EQ(14u, rates.size());
  // Selecting a Blu-ray profile brings in its PCM encoder, which replaces the Layer 2 id set by
  // hand above.
  mpeg2.SelectProfile(3);
  rates.clear();
  mpeg2.GetAudioBitRates(rates);
  EXPECT_TRUE(rates.empty()) << "the Blu-ray profiles write PCM";

  // AVI: the base sizes for DivX, the profile's own for DV; no rates; bit rates 0 to 0.
  CAVITargetHandler avi;
  std::vector<std::pair<int, int>> sizes;
  avi.GetFrameSizes(sizes);
  EXPECT_EQ(10u, sizes.size());
  // Profile 2 is NTSC DV, whose format allows a single frame size, so the ten sizes offered for
  // DivX shrink to its own 720 x 480.
  avi.SelectProfile(2);
  sizes.clear();
  avi.GetFrameSizes(sizes);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{720, 480}}), sizes);
  rates.clear();
  avi.GetFrameRates(rates);
  avi.GetSampleRates(rates);
  EXPECT_TRUE(rates.empty());
  // Starting at -1 shows that both limits are really written as 0.
  int lo = -1, hi = -1;
  avi.GetVideoBitRateRange(&lo, &hi);
  EXPECT_EQ(0, lo);
  EXPECT_EQ(0, hi);

  // WMV and Wave keep the base values.
  CWMVTargetHandler wmv;
  CWaveTargetHandler wave;
  // The casts give both pointers the same type, which the braced list needs for the loop variable.
  for (CTargetHandler* h : {static_cast<CTargetHandler*>(&wmv), static_cast<CTargetHandler*>(&wave)}) {
    rates.clear();
    h->GetSampleRates(rates);
    EXPECT_EQ((std::vector<int>{0, 16000, 22050, 32000, 44100, 48000, 96000}), rates);
    rates.clear();
    h->GetAudioBitRates(rates);
    EXPECT_EQ(std::vector<int>{0}, rates);
    h->GetVideoBitRateRange(&lo, &hi);
    EXPECT_EQ(192, lo);
    EXPECT_EQ(30000, hi);
  }
}

// A rate between two entries goes down: 200 gives entry 9, which is 192, and 191 gives entry 8,
// which is 160. Below the lowest rate, 32, the answer is 0, and above the highest, 384, it is 13.
TEST(FormatTablesTest, Layer2RateIsThePositionOfTheHighestRateNotAbove) {
  const std::pair<int, int> cases[] = {{200, 9}, {500, 13}, {192, 9}, {191, 8}, {0, 0},
                                       {32, 0},  {47, 0},   {48, 1},  {384, 13}};
  for (auto [kbps, index] : cases) EXPECT_EQ(index, CMPEG2TargetHandler::Layer2BitRateIndex(kbps)) << kbps;
}

TEST(FormatTablesTest, ElementaryStreamsAreTheFilesOfTheBluRayProfiles) {
  CMPEG2TargetHandler mpeg2;
  std::vector<CString> files;
  // Profile 0 writes one program stream, so the path comes back unchanged as the only file.
  mpeg2.GetOutputFiles(u"/v/clip.mpeg", files);
  EXPECT_EQ(std::vector<CString>{u"/v/clip.mpeg"}, files);
  mpeg2.SelectProfile(4);
  files.clear();
  // Only the extension after the last dot of the file name is replaced, so the dot in the folder
  // "/v.d" and the number in the name stay as they are.
  mpeg2.GetOutputFiles(u"/v.d/clip (2).mpeg", files);
  EXPECT_EQ((std::vector<CString>{u"/v.d/clip (2).mpv", u"/v.d/clip (2).wav"}), files);
  // The extension of the sound file follows the current encoder: "wav" for PCM and "mpa" for Layer
  // 2. The picture stays "mpv".
  mpeg2.CurrentAudio().encoder = Guid(kMpa);
  files.clear();
  mpeg2.GetOutputFiles(u"C:\\v\\clip.mpeg", files);
  EXPECT_EQ((std::vector<CString>{u"C:\\v\\clip.mpv", u"C:\\v\\clip.mpa"}), files);
}

}  // namespace
