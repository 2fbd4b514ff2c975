// The video DVD source over a dvdauthor-made VIDEO_TS in a mapped drive: the drive list, reading
// the disc, tasks named by the volume label, the trim positions, and titles transferred to MP4
// through the computer target (length, audio stream, trim).
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <sandrel/computer_devices.h>
#include <sandrel/dvd_source_device.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <suite_test/test_env.h>
#include <win32/strings.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

#include <sandrel_test/transfer_fixture.h>

using namespace sandrel;
using namespace sandrel_test;
using win32::utf16_to_utf8;
using win32::utf8_to_utf16;

namespace {

// The folder holding VIDEO_TS, made once per process.
const std::string& Disc() {
  static const std::string disc = [] {
    const std::string dir = NewFolder("dvd");
    std::string log;
    if (Shell("sh " SUITE_SOURCE_DIR "/tests/support/dvd/make_video_dvd.sh " + dir + " 2>&1", &log)) {
      ADD_FAILURE() << log;
      return std::string();
    }
    return dir;
  }();
  return disc;
}

// lsdvd's length of a title (its number on the disc), in seconds.
double LsdvdLength(int title) {
  std::string xml;
  Shell("lsdvd -t " + std::to_string(title) + " -Ox " + Disc() + " 2>/dev/null", &xml);
  std::smatch m;
  if (!std::regex_search(xml, m, std::regex("<length>([0-9.]+)</length>"))) return -1;
  return std::stod(m[1]);
}

double Duration(const std::string& path) {
  std::string out;
  Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'", &out);
  return out.empty() ? -1 : std::stod(out);
}

double MeanVolume(const std::string& path) {
  std::string out;
  Shell("ffmpeg -nostdin -v info -i '" + path + "' -map 0:a:0 -af volumedetect -f null - 2>&1", &out);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("mean_volume: (-?[0-9.]+|-inf) dB"))) return 1000;
  return m[1] == "-inf" ? -1000 : std::stod(m[1]);
}

// The luma of one picture, decoded by ffmpeg at `seconds` of the output (after the filters).
std::vector<uint8_t> Luma(const std::string& input, double seconds, const std::string& filters, int* width) {
  const std::string out = NewFolder("luma") + "/y.raw";
  std::string probe;
  Shell("ffprobe -v error -select_streams v:0 -show_entries stream=width -of csv=p=0 '" + input + "'",
        &probe);
  *width = probe.empty() ? 0 : std::stoi(probe);
  Shell("ffmpeg -nostdin -v error -i '" + input + "' " + filters + " -ss " + std::to_string(seconds) +
        " -frames:v 1 -f rawvideo -pix_fmt gray -y '" + out + "'");
  std::ifstream in(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Mean absolute difference and PSNR of two lumas over the pixels `inside` picks.
struct Difference {
  double mean = 0, psnr = 0;
};
Difference Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width,
                   const std::function<bool(int, int)>& inside) {
  double sum = 0, sq = 0;
  int n = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const int x = static_cast<int>(i) % width, y = static_cast<int>(i) / width;
    if (!inside(x, y)) continue;
    const double d = static_cast<double>(a[i]) - b[i];
    sum += std::abs(d);
    sq += d * d;
    ++n;
  }
  if (n == 0) return {};
  const double mse = sq / n;
  return {sum / n, mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse)};
}

class DvdDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string missing;
    ASSERT_TRUE(RegisterTransferModules(&missing)) << missing;
    ASSERT_FALSE(Disc().empty());
    // E holds the disc, G is empty; A to C are never offered, F is no optical drive.
    const std::string map = NewFolder("map") + "/drives";
    std::ofstream(map) << "A: optical " << Disc() << " FLOPPY\nC: optical " << Disc()
                       << " SYSTEM\nE: optical " << Disc() << " MOVIE\nF: removable " << Disc()
                       << " STICK\nG: optical -\n";
    setenv("SUITE_DRIVE_MAP", map.c_str(), 1);
  }
  void SetUp() override { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }

  CVideoDVDSrcDev* Dvd(CKestrinDoc& doc) {
    return static_cast<CVideoDVDSrcDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdSource));
  }

  FakeUi ui;
  FakePower power;
};

TEST_F(DvdDeviceTest, SecondDeviceListsOpticalDrivesFromD) {
  CKestrinDoc doc(ui, power);
  ASSERT_GE(doc.GetDevices().size(), 2u);
  EXPECT_EQ(doc.GetDevices()[1], Dvd(doc));
  CVideoDVDSrcDev* dvd = Dvd(doc);
  EXPECT_EQ(utf16_to_utf8(dvd->GetName()), "Video DVD");
  EXPECT_EQ(dvd->GetKind(), 0);
  ASSERT_EQ(dvd->GetDriveList().size(), 2u);
  EXPECT_EQ(utf16_to_utf8(dvd->GetDriveList()[0]), "E: (MOVIE)");
  EXPECT_EQ(utf16_to_utf8(dvd->GetDriveList()[1]), "G: (no disc)");
  EXPECT_EQ(utf16_to_utf8(dvd->GetSelectedDrive()), "E:");
  dvd->SetSelectedIndex(2);
  EXPECT_EQ(dvd->GetSelectedDrive(), u"");
}

TEST_F(DvdDeviceTest, ReadDiscThenTasksNamedByTheLabel) {
  CKestrinDoc doc(ui, power);
  CVideoDVDSrcDev* dvd = Dvd(doc);
  // Nothing is read before it is asked for.
  EXPECT_TRUE(dvd->GetTitles().empty());
  ASSERT_TRUE(dvd->ReadDisc());
  EXPECT_EQ(dvd->GetVideoTsFolder(), u"E:\\VIDEO_TS");
  ASSERT_EQ(dvd->GetTitleSets().size(), 2u);
  ASSERT_EQ(dvd->GetTitles().size(), 3u);
  EXPECT_EQ(utf16_to_utf8(dvd->GetTitles()[0]->GetVobFile()), "E:\\VIDEO_TS\\VTS_01_?.VOB");
  EXPECT_EQ(utf16_to_utf8(dvd->GetTitles()[2]->GetVobFile()), "E:\\VIDEO_TS\\VTS_02_?.VOB");
  EXPECT_EQ(ui.wait_depth, 0);

  // A selection outside the list reads nothing and keeps the titles.
  dvd->SetSelectedIndex(5);
  EXPECT_FALSE(dvd->ReadDisc());
  EXPECT_EQ(dvd->GetTitles().size(), 3u);
  // The empty drive has no titles.
  dvd->SetSelectedIndex(1);
  EXPECT_TRUE(dvd->ReadDisc());
  EXPECT_TRUE(dvd->GetTitles().empty());
  dvd->SetSelectedIndex(0);
  ASSERT_TRUE(dvd->ReadDisc());

  auto* target = static_cast<CTargetDevice*>(doc.FindDeviceByName(u"My Computer", 1));
  dvd->GetTitlePage()->SetChecked({0, 2});
  EXPECT_EQ(dvd->GetSelectedDuration(), 130 + 8);
  std::vector<ITask*> tasks;
  EXPECT_TRUE(dvd->CreateTasks(tasks, target, nullptr));
  ASSERT_EQ(tasks.size(), 2u);
  auto* first = static_cast<CTranscodeTask*>(tasks[0]);
  auto* third = static_cast<CTranscodeTask*>(tasks[1]);
  EXPECT_EQ(utf16_to_utf8(first->GetItemName()), "MOVIE - Title 1");
  EXPECT_EQ(utf16_to_utf8(third->GetItemName()), "MOVIE - Title 3");
  EXPECT_EQ(third->GetSourceLocation(), dvd->GetTitles()[2]->Format());
  EXPECT_FALSE(third->IsAudioItem());
  for (ITask* t : tasks) delete t;

  // The checks are gone; with none checked the user is asked and the selected ones go.
  dvd->GetTitlePage()->SetSelected({1});
  tasks.clear();
  dvd->CreateTasks(tasks, target, nullptr);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0],
            "None of the source videos are marked for transfer. Do you wish to tranfer the selected videos?");
  // The fake answers OK, not Yes: nothing goes.
  EXPECT_TRUE(tasks.empty());
}

TEST_F(DvdDeviceTest, TrimPositionsNeverRunBackwards) {
  struct Case {
    LONGLONG start, stop;
    bool positioned;
    LONGLONG graph_start, graph_stop;
  };
  const Case cases[] = {
      {-1, -1, false, 0, 0},
      {600000000, -1, false, 0, 0},
      {600000000, 1200000000, true, 600000000, 1200000000},
      // Only a stop: from the start of the title.
      {-1, 1200000000, true, 0, 1200000000},
      // A stop before the start: the two swapped.
      {1200000000, 600000000, true, 600000000, 1200000000},
  };
  for (const Case& c : cases) {
    CTitleInfo title;
    title.start_time = c.start;
    title.stop_time = c.stop;
    LONGLONG start = -7, stop = -7;
    EXPECT_EQ(CVideoDVDSrcDev::GetTrimPositions(title, &start, &stop), c.positioned)
        << c.start << " " << c.stop;
    if (!c.positioned) continue;
    EXPECT_EQ(start, c.graph_start);
    EXPECT_EQ(stop, c.graph_stop);
  }
}

// Runs the titles at those positions, as changed by `edit`, to MP4; the output files in order.
std::vector<std::string> Transfer(CKestrinDoc& doc, FakeUi& ui, const std::vector<int>& items,
                                  const std::function<void(CTitleInfo&)>& edit, bool expect_errors = false) {
  auto* dvd = static_cast<CVideoDVDSrcDev*>(doc.FindDeviceById(CKestrinDoc::kVideoDvdSource));
  auto* computer = static_cast<CComputerTgtDev*>(doc.FindDeviceByName(u"My Computer", 1));
  const std::string folder = NewFolder("out");
  computer->GetFolderPage()->ShowFolder(utf8_to_utf16(folder));
  computer->SelectHandler(1);  // MPEG-4
  if (!dvd->ReadDisc()) return {};
  for (int n : items) edit(*dvd->GetTitles()[static_cast<size_t>(n)]);
  dvd->GetTitlePage()->SetChecked(items);
  doc.AddTasks(dvd, nullptr, computer);
  if (!RunQueue(doc)) return {};
  if (!expect_errors) EXPECT_TRUE(ui.errors.empty()) << ui.errors[0];
  std::vector<std::string> outputs;
  for (int n : items) outputs.push_back(folder + "/MOVIE - Title " + std::to_string(n + 1) + ".mp4");
  return outputs;
}

TEST_F(DvdDeviceTest, TitlesTheSourceCannotReadFailTheTransfer) {
  // The title's VOB file cut to half its sectors, in a folder of its own.
  const std::string cut = NewFolder("cut");
  const std::string vob = Disc() + "/VIDEO_TS/VTS_02_1.VOB";
  const long long sectors =
      static_cast<long long>(std::ifstream(vob, std::ios::ate | std::ios::binary).tellg()) / 2048;
  ASSERT_EQ(
      Shell("head -c " + std::to_string(sectors / 2 * 2048) + " '" + vob + "' > '" + cut + "/VTS_02_1.VOB'"),
      0);
  struct Case {
    const char* what;
    std::function<void(CTitleInfo&)> edit;
    std::string reason;  // when the reason names the file
  };
  const Case cases[] = {
      {"no VOB files", [](CTitleInfo& t) { t.vob_file = u"E:\\VIDEO_TS\\VTS_07_?.VOB"; },
       "'E:\\VIDEO_TS\\VTS_07_1.VOB': no such file"},
      {"a range past the files",
       [](CTitleInfo& t) {
         t.ranges.push_back({t.ranges.back().last, 90000000});
       },
       "'E:\\VIDEO_TS\\VTS_02_1.VOB' ends at sector " + std::to_string(sectors) +
           " of the title set, but the title runs to sector 90000000: the file is cut short or a VOB file "
           "is missing"},
      {"a truncated VOB file", [&](CTitleInfo& t) { t.vob_file = utf8_to_utf16(cut + "/VTS_02_?.VOB"); },
       "'" + cut + "/VTS_02_1.VOB' ends at sector " + std::to_string(sectors / 2) +
           " of the title set, but the title runs to sector " + std::to_string(sectors - 1) +
           ": the file is cut short or a VOB file is missing"},
      {"no such audio stream", [](CTitleInfo& t) { t.audio = 2; }, ""},
  };
  for (const Case& c : cases) {
    FakeUi failing;
    CKestrinDoc doc(failing, power);
    const auto outputs = Transfer(doc, failing, {2}, c.edit, true);
    ASSERT_EQ(outputs.size(), 1u) << c.what;
    ASSERT_EQ(failing.errors.size(), 1u) << c.what;
    // The message, then the line that names the title as the task list does, not its descriptor.
    EXPECT_EQ(failing.errors[0].rfind(
                  "An error occured during the transfer. The source item was not transferred to the target.\n"
                  "cannot read 'MOVIE - Title ",
                  0),
              0u)
        << c.what << ": " << failing.errors[0];
    if (!c.reason.empty()) {
      EXPECT_EQ(failing.errors[0].substr(failing.errors[0].find('\n') + 1),
                "cannot read 'MOVIE - Title 3': " + c.reason)
          << c.what;
    }
    EXPECT_EQ(doc.GetFailedCount(), 1) << c.what;
    EXPECT_FALSE(std::ifstream(outputs[0]).good()) << c.what << ": no output left";
  }
}

TEST_F(DvdDeviceTest, TitleTransfersAsLongAsLsdvdSays) {
  CKestrinDoc doc(ui, power);
  const auto outputs = Transfer(doc, ui, {2}, [](CTitleInfo&) {});
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(DecodeErrors(outputs[0]).empty()) << DecodeErrors(outputs[0]);
  // Title 3 of the list is the fourth of the disc (the second is under 100 sectors).
  const double expected = LsdvdLength(4);
  ASSERT_GT(expected, 7);
  EXPECT_NEAR(Duration(outputs[0]), expected, 0.5);
  const Probe p = ProbeFile(outputs[0]);
  EXPECT_EQ(p.Get(p.Stream("video") + "codec_name"), "h264");
  EXPECT_EQ(p.Get(p.Stream("audio") + "codec_name"), "aac");
}

TEST_F(DvdDeviceTest, TrimAndAudioStreamChoice) {
  CKestrinDoc doc(ui, power);
  // Stream 1 is the tone; the trim's stop comes first, as a user may set it.
  const auto tone = Transfer(doc, ui, {0}, [](CTitleInfo& t) {
    t.audio = 1;
    t.subtitles = -1;
    t.start_time = 1200000000;
    t.stop_time = 600000000;
  });
  ASSERT_EQ(tone.size(), 1u);
  EXPECT_NEAR(Duration(tone[0]), 60, 0.5);
  EXPECT_GT(MeanVolume(tone[0]), -30);
  // Pictures and sound both last the trim, to a picture (25 a second) and an AAC frame: the sound
  // of a program stream lags its pictures in the file, and once ended with them 0.6 s early.
  const Probe trimmed = ProbeFile(tone[0]);
  EXPECT_NEAR(std::stod(trimmed.Get(trimmed.Stream("video") + "duration")), 60, 1.0 / 25 + 1e-3);
  EXPECT_NEAR(std::stod(trimmed.Get(trimmed.Stream("audio") + "duration")), 60,
              1024.0 / std::stod(trimmed.Get(trimmed.Stream("audio") + "sample_rate")) + 1e-3);

  CKestrinDoc again(ui, power);
  const auto silence = Transfer(again, ui, {0}, [](CTitleInfo& t) {
    t.audio = 0;
    t.start_time = 600000000;
    t.stop_time = 1200000000;
  });
  ASSERT_EQ(silence.size(), 1u);
  EXPECT_NEAR(Duration(silence[0]), 60, 0.5);
  EXPECT_LT(MeanVolume(silence[0]), -60);

  // 15 s into the trim is 75 s into the title, inside the subtitle shown from 70 to 80 s: a box
  // from (100, 220) to (250, 250). Only there do the pictures with and without subtitles differ,
  // and there ours match ffmpeg's overlay of the same subpicture.
  int width = 0, plain_width = 0, reference_width = 0;
  const std::vector<uint8_t> with = Luma(silence[0], 15, "", &width);
  const std::vector<uint8_t> without = Luma(tone[0], 15, "", &plain_width);
  const std::vector<uint8_t> reference =
      Luma(Disc() + "/VIDEO_TS/VTS_01_1.VOB", 75, "-filter_complex '[0:v][0:s:0]overlay'", &reference_width);
  ASSERT_EQ(width, 352);
  ASSERT_EQ(with.size(), 352u * 288u);
  ASSERT_EQ(without.size(), with.size());
  ASSERT_EQ(reference.size(), with.size());
  auto box = [](int x, int y) { return x >= 100 && x <= 250 && y >= 220 && y <= 250; };
  auto far = [](int x, int y) { return x < 92 || x > 258 || y < 212 || y > 258; };
  EXPECT_GT(Compare(with, without, width, box).mean, 20);
  EXPECT_LT(Compare(with, without, width, far).mean, 3);
  EXPECT_GE(Compare(with, reference, width, box).psnr, 30);
}

}  // namespace

// The disc's label names the tasks and so the files: whatever it holds, the names stay plain file
// names and the file lands in the target folder, never beside or above it.
TEST_F(DvdDeviceTest, LabelsBecomePlainFileNames) {
  struct Case {
    const char* label;
    const char* name;  // of the task, and the output's stem
  };
  const Case cases[] = {
      {"../../x", "..X..Xx - Title 3"}, {"..", "XX - Title 3"},       {"A\\B", "AXB - Title 3"},
      {"A\tB", "AXB - Title 3"},        {"MOVIE", "MOVIE - Title 3"},
  };
  const char* saved = std::getenv("SUITE_DRIVE_MAP");
  const std::string old_map = saved ? saved : "";
  const std::string map = NewFolder("labels") + "/drives";
  for (const Case& c : cases) {
    std::ofstream(map) << "E: optical " << Disc() << " " << c.label << "\n";
    setenv("SUITE_DRIVE_MAP", map.c_str(), 1);
    CKestrinDoc doc(ui, power);
    CVideoDVDSrcDev* dvd = Dvd(doc);
    ASSERT_TRUE(dvd->ReadDisc()) << c.label;
    dvd->GetTitlePage()->SetChecked({2});
    std::vector<ITask*> tasks;
    auto* target = static_cast<CTargetDevice*>(doc.FindDeviceByName(u"My Computer", 1));
    dvd->CreateTasks(tasks, target, nullptr);
    ASSERT_EQ(tasks.size(), 1u) << c.label;
    EXPECT_EQ(utf16_to_utf8(static_cast<CTranscodeTask*>(tasks[0])->GetItemName()), c.name) << c.label;
    for (ITask* t : tasks) delete t;
  }
  // A whole transfer (one second of the title) under the hostile label.
  std::ofstream(map) << "E: optical " << Disc() << " ../../x\n";
  FakeUi quiet;
  CKestrinDoc doc(quiet, power);
  const std::string top = NewFolder("label_top");
  const std::string folder = top + "/a/b";
  std::filesystem::create_directories(folder);
  auto* computer = static_cast<CComputerTgtDev*>(doc.FindDeviceByName(u"My Computer", 1));
  computer->GetFolderPage()->ShowFolder(utf8_to_utf16(folder));
  computer->SelectHandler(1);  // MPEG-4
  CVideoDVDSrcDev* dvd = Dvd(doc);
  ASSERT_TRUE(dvd->ReadDisc());
  dvd->GetTitles()[2]->stop_time = 10000000;
  dvd->GetTitlePage()->SetChecked({2});
  doc.AddTasks(dvd, nullptr, computer);
  ASSERT_TRUE(RunQueue(doc));
  EXPECT_TRUE(quiet.errors.empty()) << quiet.errors[0];
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(top))
    if (e.is_regular_file()) written.push_back(e.path().string());
  EXPECT_EQ(written, std::vector<std::string>{folder + "/..X..Xx - Title 3.mp4"});
  if (saved)
    setenv("SUITE_DRIVE_MAP", old_map.c_str(), 1);
  else
    unsetenv("SUITE_DRIVE_MAP");
}
