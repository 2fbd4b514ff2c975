// The audio CD source over BIN/CUE images of sox tones on the drive map: drive list, track texts,
// tasks, a track sent to the Wave format, data tracks refused, and the table of contents read
// within its 804 bytes whatever its counts say.
#include <sandrel/audio_cd_source.h>
#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/task.h>
#include <sandrel_test/transfer_fixture.h>
#include <win32/drives.h>
#include <win32/strings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace sandrel;
using namespace sandrel_test;
using win32::utf16_to_utf8;
using win32::utf8_to_utf16;

namespace {

// Track 4 is the 18,000 sectors of four minutes; track 5 is the one sent.
const std::vector<int> kTracks = {150, 227, 301, 18000, 412};

const char kTransferError[] =
    "An error occured during the transfer. The source item was not transferred to the target.";

class AudioCdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(RegisterCdModules()); }
  void SetUp() override {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    map_ = NewFolder("map") + "/drives.map";
    setenv("SUITE_DRIVE_MAP", map_.c_str(), 1);
  }
  void TearDown() override {
    doc.reset();
    unsetenv("SUITE_DRIVE_MAP");
  }
  void Map(const std::string& lines) {
    std::ofstream(map_) << lines;
    doc = std::make_unique<CKestrinDoc>(ui, power);
    cd = static_cast<CAudioCDSrcDev*>(doc->FindDeviceById(CAudioCDSrcDev::kId));
  }
  static const std::string& Image() {
    static const std::string cue = MakeCdImage(NewFolder("cd"), kTracks);
    return cue;
  }
  std::string map_;
  FakeUi ui;
  FakePower power;
  std::unique_ptr<CKestrinDoc> doc;
  CAudioCDSrcDev* cd = nullptr;
};

TEST_F(AudioCdTest, TheDocumentCreatesTheDeviceAfterTheOtherSourcesBeforeIt) {
  Map("");
  ASSERT_NE(cd, nullptr);
  const auto& devices = doc->GetDevices();
  auto position = [&](CBaseDevice* d) {
    return std::find(devices.begin(), devices.end(), d) - devices.begin();
  };
  // Computer source, video DVD source (once there), ..., audio CD source, ..., the targets.
  EXPECT_EQ(position(doc->FindDeviceById(CKestrinDoc::kComputerSource)), 0);
  if (CBaseDevice* dvd = doc->FindDeviceById(CKestrinDoc::kVideoDvdSource)) {
    EXPECT_LT(position(dvd), position(cd));
  }
  EXPECT_LT(position(cd), position(doc->FindDeviceByName(u"My Computer", 1)));
  EXPECT_EQ(utf16_to_utf8(cd->GetName()), "Audio CD");
  EXPECT_EQ(cd->GetKind(), 0);
  EXPECT_EQ(cd->GetBitmapId(), 352u);
}

TEST_F(AudioCdTest, OnlyOpticalDrivesFromDAreListedWithTheirLabels) {
  const std::string folder = NewFolder("movie");
  Map("A: optical " + folder + " FLOPPY\nC: optical " + folder + " SYSTEM\nE: optical " + folder +
      " MOVIE\nF: removable " + folder + " STICK\nG: optical -\n");
  EXPECT_EQ(cd->GetDrives(), (std::vector<CString>{u"E: (MOVIE)", u"G: (no disc)"}));
  EXPECT_EQ(utf16_to_utf8(cd->GetSelectedDrive()), "E:");
  cd->SetSelectedIndex(1);
  EXPECT_EQ(utf16_to_utf8(cd->GetSelectedDrive()), "G:");
  cd->SetSelectedIndex(2);
  EXPECT_EQ(cd->GetSelectedDrive(), CString());
  // An empty drive and a folder have no tracks.
  EXPECT_FALSE(cd->ReadTracks());
  cd->SetSelectedIndex(1);
  EXPECT_FALSE(cd->ReadTracks());
  EXPECT_TRUE(cd->GetTrackTexts().empty());
  cd->SetSelectedIndex(0);
  EXPECT_FALSE(cd->ReadTracks());
  EXPECT_EQ(cd->GetSelectedDuration(), 0.0);
}

TEST_F(AudioCdTest, TrackTextsDurationsAndTasks) {
  ASSERT_FALSE(Image().empty());
  Map("D: optical " + Image() + "\n");
  ASSERT_TRUE(cd->ReadTracks());
  const std::vector<CString> expect = {u"Track 1\nDuration:\t00:02", u"Track 2\nDuration:\t00:03",
                                       u"Track 3\nDuration:\t00:04", u"Track 4\nDuration:\t04:00",
                                       u"Track 5\nDuration:\t00:05"};
  EXPECT_EQ(cd->GetTrackTexts(), expect);
  // Whole seconds of every track.
  EXPECT_EQ(cd->GetSelectedDuration(), 2.0 + 3 + 4 + 240 + 5);

  cd->GetTrackPage()->SetMarkedItems({1, 4});
  auto* target = static_cast<CTargetDevice*>(doc->FindDeviceByName(u"My Computer", 1));
  std::vector<ITask*> tasks;
  EXPECT_TRUE(cd->CreateTasks(tasks, target, nullptr));
  ASSERT_EQ(tasks.size(), 2u);
  auto* second = static_cast<CTranscodeTask*>(tasks[0]);
  auto* fifth = static_cast<CTranscodeTask*>(tasks[1]);
  EXPECT_EQ(utf16_to_utf8(second->GetItemName()), "Audio CD - Track 2");
  EXPECT_EQ(utf16_to_utf8(second->GetSourceLocation()), "D:1");
  EXPECT_EQ(utf16_to_utf8(fifth->GetItemName()), "Audio CD - Track 5");
  EXPECT_EQ(utf16_to_utf8(fifth->GetSourceLocation()), "D:4");
  EXPECT_TRUE(fifth->IsAudioItem());
  for (ITask* t : tasks) delete t;
}

TEST_F(AudioCdTest, ATrackSentToTheWaveFormatHoldsTheImagesBytes) {
  ASSERT_FALSE(Image().empty());
  Map("D: optical " + Image() + "\n");
  auto* computer = static_cast<CComputerTgtDev*>(doc->FindDeviceByName(u"My Computer", 1));
  const std::string folder = NewFolder("target");
  computer->GetFolderPage()->ShowFolder(utf8_to_utf16(folder));
  computer->SelectHandler(7);  // Wave
  computer->GetSelectedHandler()->SelectProfile(0);
  ASSERT_TRUE(cd->ReadTracks());
  cd->GetTrackPage()->SetMarkedItems({4});
  doc->AddTasks(cd, nullptr, computer);
  ASSERT_TRUE(RunQueue(*doc));
  ASSERT_TRUE(ui.errors.empty()) << ui.errors[0];
  const std::string wav = folder + "/Audio CD - Track 5.wav";
  ASSERT_TRUE(std::filesystem::exists(wav));
  const int start = 150 + 227 + 301 + 18000;
  std::string ours, reference;
  ASSERT_EQ(0, Shell("tail -c +45 '" + wav + "' | md5sum", &ours));
  const std::string bin = std::filesystem::path(Image()).parent_path().string() + "/disc.bin";
  ASSERT_EQ(0, Shell("dd if='" + bin + "' bs=2352 skip=" + std::to_string(start) +
                         " count=412 2>/dev/null | md5sum",
                     &reference));
  EXPECT_EQ(ours, reference);
  EXPECT_EQ(std::filesystem::file_size(wav), 44u + 412u * 2352u);
}

TEST_F(AudioCdTest, ADataTrackIsListedButItsTransferFails) {
  const std::string cue = MakeCdImage(NewFolder("mixed"), {300, 150}, 1, true);
  ASSERT_FALSE(cue.empty());
  Map("D: optical " + cue + "\n");
  ASSERT_TRUE(cd->ReadTracks());
  EXPECT_EQ(cd->GetTrackTexts().size(), 2u);
  auto* computer = static_cast<CComputerTgtDev*>(doc->FindDeviceByName(u"My Computer", 1));
  const std::string folder = NewFolder("target");
  computer->GetFolderPage()->ShowFolder(utf8_to_utf16(folder));
  computer->SelectHandler(7);
  computer->GetSelectedHandler()->SelectProfile(0);
  cd->GetTrackPage()->SetMarkedItems({0});
  doc->AddTasks(cd, nullptr, computer);
  ASSERT_TRUE(RunQueue(*doc));
  ASSERT_EQ(ui.errors.size(), 1u);
  // The message stands first; the line below it names the track as the task list does.
  EXPECT_EQ(ui.errors[0].substr(0, sizeof kTransferError), std::string(kTransferError) + "\n");
  EXPECT_NE(ui.errors[0].find("cannot read 'Audio CD - Track 1'"), std::string::npos) << ui.errors[0];
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no output of the data track is left";
  EXPECT_EQ(doc->GetFailedCount(), 1);
}

// An image whose data file ends before its cue sheet's tracks do (a copy cut short): the track's
// reads past the end fail, so its transfer ends with the transfer error instead of reading for
// ever, an abort returns at once, and neither leaves a file (nor a temporary one) in the target.
TEST_F(AudioCdTest, AShortImageEndsTheTransferWithAnErrorAndAnAbortReturns) {
  const std::string folder_cd = NewFolder("short");
  const std::string cue = MakeCdImage(folder_cd, {150, 3000, 150});
  ASSERT_FALSE(cue.empty());
  // The data stops 30 sectors (1 %) into the second track.
  std::filesystem::resize_file(folder_cd + "/disc.bin", (150 + 30) * 2352);
  Map("D: optical " + cue + "\n");
  auto* computer = static_cast<CComputerTgtDev*>(doc->FindDeviceByName(u"My Computer", 1));
  struct Case {
    const char* what;
    bool abort;
    size_t errors;
    int failed;  // an aborted transfer did not arrive either
  } cases[] = {{"run to its end", false, 1, 1}, {"aborted as it runs", true, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui.errors.clear();
    const std::string folder = NewFolder("target");
    computer->GetFolderPage()->ShowFolder(utf8_to_utf16(folder));
    computer->SelectHandler(7);  // Wave
    computer->GetSelectedHandler()->SelectProfile(0);
    ASSERT_TRUE(cd->ReadTracks());
    cd->GetTrackPage()->SetMarkedItems({1});
    const int failed_before = doc->GetFailedCount();
    doc->AddTasks(cd, nullptr, computer);
    if (c.abort) {
      CString status;
      float progress = 0;
      bool idle = false;
      doc->ProcessQueue(&status, &progress, &idle);  // started
      doc->AbortCurrentTask();
    }
    ASSERT_TRUE(RunQueue(*doc));
    // The read past the data may fail before the abort reaches the graph (while it starts): that
    // transfer error is then the right answer too.
    if (c.abort) {
      ASSERT_LE(ui.errors.size(), 1u);
    } else {
      ASSERT_EQ(ui.errors.size(), c.errors) << (ui.errors.empty() ? "" : ui.errors[0]);
    }
    if (!ui.errors.empty()) {
      EXPECT_EQ(ui.errors[0].substr(0, sizeof kTransferError), std::string(kTransferError) + "\n");
      EXPECT_NE(ui.errors[0].find("'Audio CD - Track 2'"), std::string::npos) << ui.errors[0];
    }
    EXPECT_EQ(doc->GetFailedCount() - failed_before, c.failed);
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << std::filesystem::directory_iterator(folder)->path();
  }
}

// ---- tables of contents as a drive may return them ----

struct TocCase {
  const char* name;
  int first, last;
  // Minutes, seconds, frames of the entries written (the rest of the 804 bytes stay zero).
  std::vector<std::array<int, 3>> entries;
  size_t returned;  // bytes the drive says it wrote
  std::vector<std::pair<int, int>> tracks;
};

void PrintTo(const TocCase& c, std::ostream* os) { *os << c.name; }

class TocParse : public ::testing::TestWithParam<TocCase> {};

TEST_P(TocParse, ReadsOnlyTheEntriesThatFit) {
  const TocCase& c = GetParam();
  // Exactly the 804 bytes on the heap: a read past them stops the test under ASan.
  std::unique_ptr<BYTE[]> toc(new BYTE[sizeof(CDROM_TOC)]);
  std::memset(toc.get(), 0, sizeof(CDROM_TOC));
  toc[2] = static_cast<BYTE>(c.first);
  toc[3] = static_cast<BYTE>(c.last);
  for (size_t i = 0; i < c.entries.size() && i < 100; ++i) {
    BYTE* e = toc.get() + 4 + i * 8;
    e[2] = static_cast<BYTE>(c.first + static_cast<int>(i));
    e[5] = static_cast<BYTE>(c.entries[i][0]);
    e[6] = static_cast<BYTE>(c.entries[i][1]);
    e[7] = static_cast<BYTE>(c.entries[i][2]);
  }
  std::vector<std::pair<int, int>> got;
  for (const CCDTrack& t : CCDDrive::ParseToc(toc.get(), c.returned)) got.emplace_back(t.start, t.length);
  EXPECT_EQ(got, c.tracks);
}

std::vector<std::array<int, 3>> Spaced(int n) {
  std::vector<std::array<int, 3>> e;
  for (int i = 0; i < n; ++i) e.push_back({i, 2, 0});
  return e;
}

std::vector<std::pair<int, int>> SpacedTracks(int n) {
  std::vector<std::pair<int, int>> t;
  for (int i = 0; i < n; ++i) t.emplace_back(i * 60 * 75, 60 * 75);
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TocParse,
    ::testing::Values(
        // The standard first address 00:02:00 is sector 0.
        TocCase{"Standard", 1, 2, {{0, 2, 0}, {1, 0, 0}, {2, 0, 0}}, 804, {{0, 4350}, {4350, 4500}}},
        // Entries start at 0 whatever the first track's number.
        TocCase{"FirstTrackThree", 3, 4, {{0, 2, 0}, {1, 0, 0}, {2, 0, 0}}, 804, {{0, 4350}, {4350, 4500}}},
        TocCase{"LastBelowFirst", 5, 2, {{0, 2, 0}, {1, 0, 0}}, 804, {}},
        TocCase{"LastAbove99", 1, 200, Spaced(100), 804, {}},
        TocCase{"FirstZero", 0, 1, {{0, 2, 0}, {1, 0, 0}}, 804, {}},
        // 99 tracks and the lead-out fill the 804 bytes exactly.
        TocCase{"NinetyNineTracks", 1, 99, Spaced(100), 804, SpacedTracks(99)},
        // More tracks than the drive wrote bytes for.
        TocCase{"ShortBuffer", 1, 3, {{0, 2, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 4 + 3 * 8, {}},
        TocCase{"HeaderOnly", 1, 1, {}, 3, {}},
        // A lead-out before the last track's start ends the list before that track.
        TocCase{"LeadOutBeforeAStart",
                1,
                3,
                {{0, 2, 0}, {1, 0, 0}, {3, 0, 0}, {2, 0, 0}},
                804,
                {{0, 4350}, {4350, 9000}}}),
    [](const ::testing::TestParamInfo<TocCase>& info) { return std::string(info.param.name); });

}  // namespace
