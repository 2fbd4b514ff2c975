// The engine without media: output naming, item names and kinds, the command line, the registry
// values and the decoder pack's exclusion list, the preferred decoders, devices by name, and the
// output formats' tables.
#include <ffmpeg_filters/ids.h>
#include <mpeg4_decoder_filter/ids.h>
#include <gtest/gtest.h>

#include <dshow/comptr.h>
#include <dshow/strmif.h>
#include <sandrel/computer_devices.h>
#include <sandrel/kestrin_app.h>
#include <sandrel/kestrin_doc.h>
#include <sandrel/media_kind.h>
#include <sandrel/mpeg4_handlers.h>
#include <sandrel/task.h>
#include <suite_test/test_env.h>
#include <win32/registry.h>
#include <win32/strings.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "testfilters.h"
#include <sandrel_test/transfer_fixture.h>

using namespace sandrel;
using win32::utf16_to_utf8;
using win32::utf8_to_utf16;

namespace {

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// caller goes on. A file already at the path is truncated first.
void Touch(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }
// Reading through streambuf iterators keeps whitespace and line ends. A path that cannot be opened
// gives an empty string, so in the naming test a file that was deleted or emptied no longer equals
// its "keep ..." text.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// True for a folder as well as a file, since only the success of stat counts; the desktop check
// further down relies on that.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// GoogleTest builds a new fixture object for each test, so the recorded messages and counts start
// fresh. Documents and apps made in a test body take ui and power and are destroyed before them.
class EngineTest : public ::testing::Test {
 protected:
  // SUCCEEDED also accepts S_FALSE, COM's answer on a thread that is already initialized. That
  // matters because nothing here uninitializes between tests.
  void SetUp() override { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  sandrel_test::FakeUi ui;
  sandrel_test::FakePower power;
};

// MakeOutputPath joins the folder, the task's item name and the given extension, and puts a number
// from 2 upwards before the extension when the plain name is taken. It only picks a name; the
// contents compared at the end show that no existing file was changed.
TEST_F(EngineTest, OutputNamesTakeTheFirstFreeNumberAndTouchNoFile) {
  CKestrinDoc doc(ui, power);
  // The static casts check nothing, so the identity has to belong to a source and the kind
  // argument has to be 1 for a target.
  auto* source = static_cast<CSourceDevice*>(doc.FindDeviceById(CKestrinDoc::kComputerSource));
  auto* target = static_cast<CTargetDevice*>(doc.FindDeviceByName(u"My Computer", 1));
  // This task is never queued and its source path is never opened. It is here to supply the name
  // "clip", which becomes the stem of each expected output.
  CTranscodeTask task(source, target, u"clip", u"/x/clip.avi", false);
  struct Case {
    std::vector<std::string> existing;
    std::string expected;
  };
  // Gaps are filled: with "clip.mp4" and "clip (3).mp4" present, number 2 is the first free one. A
  // lone "clip (2).mp4" leaves the plain name free, and "clip.mov" does not count because its
  // extension differs.
  const Case cases[] = {
      {{}, "clip.mp4"},
      {{"clip.mp4"}, "clip (2).mp4"},
      {{"clip.mp4", "clip (2).mp4"}, "clip (3).mp4"},
      {{"clip (2).mp4"}, "clip.mp4"},
      {{"clip.mp4", "clip (3).mp4"}, "clip (2).mp4"},
      {{"clip.mov"}, "clip.mp4"},
  };
  for (const Case& c : cases) {
    // Each row needs a folder of its own, or files left by an earlier row would occupy names and
    // shift the expected number.
    std::string dir = suite_test::make_temp_dir("names");
    // Each file's content carries its own name, so an overwritten file and two swapped files would
    // both show in the comparison below.
    for (const std::string& f : c.existing) Touch(dir + "/" + f, "keep " + f);
    CString path = CTargetDevice::MakeOutputPath(utf8_to_utf16(dir), &task, u"mp4");
    EXPECT_EQ(dir + "/" + c.expected, utf16_to_utf8(path));
    for (const std::string& f : c.existing) EXPECT_EQ("keep " + f, Slurp(dir + "/" + f));
  }
}

// ItemNameOf keeps what follows the last slash or backslash and drops only the last extension:
// "/a\\b/my.holiday.avi" gives "my.holiday.avi" and then "my.holiday". A URL is cut in the same
// way.
TEST_F(EngineTest, ItemNamesSplitAtEitherSeparatorAndKindsComeFromTheExtension) {
  EXPECT_EQ(u"clip", ItemNameOf(u"/home/u/clip.mp4"));
  EXPECT_EQ(u"clip", ItemNameOf(u"C:\\Videos\\clip.mp4"));
  EXPECT_EQ(u"my.holiday", ItemNameOf(u"/a\\b/my.holiday.avi"));
  EXPECT_EQ(u"noext", ItemNameOf(u"/a/noext"));
  EXPECT_EQ(u"clip", ItemNameOf(u"http://127.0.0.1:8000/clip.mp4"));
  struct Case {
    const char16_t* path;
    MediaKind kind;
  };
  // Only the last extension counts, in any case, so "a.mp4.txt" is no media. A dot in a folder
  // name is not an extension, and neither a bare ".mp4" nor a trailing dot names a kind.
  const Case cases[] = {
      {u"/v/a.mp4", kVideoFile}, {u"/v/A.MP4", kVideoFile},    {u"/v/a.ts", kVideoFile},
      {u"/v/a.mp3", kAudioFile}, {u"/v/a.M4A", kAudioFile},    {u"/v/a.mkv", kNotMedia},
      {u"/v/noext", kNotMedia},  {u"/v.d/noext", kNotMedia},   {u".mp4", kNotMedia},
      {u"/v/a.", kNotMedia},     {u"/v/a.mp4.txt", kNotMedia},
  };
  for (const Case& c : cases) EXPECT_EQ(c.kind, GetFileKind(c.path)) << utf16_to_utf8(c.path);
}

// ParseCommandLine sorts the arguments into one device name, the files in their given order, and
// switches that leave no trace in either. An argument that lands in the wrong group fails one of
// the two comparisons.
TEST_F(EngineTest, CommandLineTakesSendToFromEitherSwitchFormAndKeepsFiles) {
  const std::string dir = suite_test::make_temp_dir("cmd");
  Touch(dir + "/a.mp4", "x");
  struct Case {
    std::vector<std::string> args;
    std::string send_to;
    std::vector<std::string> files;
  };
  // The device name is everything after "sendto=", spaces included, and the switch may stand
  // before or after the files. A word after a dash is dropped when unknown, while an unknown word
  // after a slash is kept as a path; "/P" and "/Embedding" are known and disappear.
  const Case cases[] = {
      {{"/sendto=My Computer", dir + "/a.mp4", "b.avi"}, "My Computer", {dir + "/a.mp4", "b.avi"}},
      {{"-sendto=My Computer", "b.avi"}, "My Computer", {"b.avi"}},
      {{"b.avi", "/sendto=Cell Phone"}, "Cell Phone", {"b.avi"}},
      {{"/xsendto=My Computer"}, "My Computer", {}},  // "sendto=" anywhere in the switch
      {{"-nosuchswitch", "c.mp4"}, "", {"c.mp4"}},
      // After a slash only the program's own switches are switches: any other word is a path, even
      // of a file that is not there (it is reported when its transfer fails).
      {{"/nosuchswitch", "/missing.mp4", "/P", "/Embedding"}, "", {"/nosuchswitch", "/missing.mp4"}},
      {{"/missing/dir/d.mp4"}, "", {"/missing/dir/d.mp4"}},  // a path, though its folder is missing
      {{}, "", {}},
  };
  for (const Case& c : cases) {
    // Parsing fills members of info, so each row starts with a new object; otherwise the files of
    // one row would still be there in the next.
    CExCommandLineInfo info;
    std::vector<CString> args;
    for (auto& a : c.args) args.push_back(utf8_to_utf16(a));
    info.ParseCommandLine(args);
    EXPECT_EQ(c.send_to, utf16_to_utf8(info.send_to));
    std::vector<std::string> files;
    for (auto& f : info.files) files.push_back(utf16_to_utf8(f));
    EXPECT_EQ(c.files, files);
  }
}

// A name alone does not settle a device: "My Computer" exists as kind 0, the source, and as kind
// 1, the target. The lookup by identity must return the same object as the lookup by name and
// kind.
TEST_F(EngineTest, DevicesAreFoundByExactNameAndKindAndByIdentity) {
  CKestrinDoc doc(ui, power);
  CBaseDevice* target = doc.FindDeviceByName(u"My Computer", 1);
  ASSERT_NE(nullptr, target);
  EXPECT_EQ(1, target->GetKind());
  CBaseDevice* source = doc.FindDeviceByName(u"My Computer", 0);
  ASSERT_NE(nullptr, source);
  EXPECT_EQ(source, doc.FindDeviceById(CKestrinDoc::kComputerSource));
  // The comparison neither folds case nor trims, so a wrong capital or a trailing space finds
  // nothing and gives null.
  EXPECT_EQ(nullptr, doc.FindDeviceByName(u"my computer", 1));
  EXPECT_EQ(nullptr, doc.FindDeviceByName(u"My Computer ", 1));
  CBaseDevice* dvd = doc.FindDeviceById(CKestrinDoc::kVideoDvdTarget);
  ASSERT_NE(nullptr, dvd);
  EXPECT_EQ(dvd, doc.FindDeviceByName(u"Video DVD", 1));
  EXPECT_EQ(nullptr, doc.FindDeviceById(GUID{}));
  // SendTo goes by the same exact name. When no device has it, the call returns false and leaves
  // the queue and the task_lists count as they were.
  EXPECT_FALSE(doc.SendTo(u"my computer", {u"/x/a.mp4"}));
  EXPECT_TRUE(doc.GetQueue().empty());
  EXPECT_EQ(0, ui.task_lists);
}

// The fifteen devices in the order of the device bars, each with its name, kind, identity and picture.
TEST_F(EngineTest, TheDocumentCreatesItsFifteenDevicesInBarOrder) {
  // Six sources come first, then nine targets. My Computer, Video DVD, Audio CD and Sony PSP occur
  // in both kinds with the same picture, and their identities are what tells the two apart.
  struct Want {
    const char* name;
    int kind;
    const char* id;
    UINT bitmap;
  } const want[] = {
      {"My Computer", 0, "ACDB2735-47A1-42EA-BCBC-2B144CF8B670", 312},
      {"Video DVD", 0, "AAF47919-1B26-4B40-825C-4C194B13AB9E", 353},
      {"YouTube", 0, "644A43C1-7682-498A-BA9F-B96B8786B7E3", 356},
      {"Slide Show", 0, "9F187A1B-D326-4F54-BCFB-5A4AD54C7602", 387},
      {"Audio CD", 0, "F455A046-D0D1-4431-82C9-80C9F86ECDE3", 352},
      {"Sony PSP", 0, "C58E9DC5-BAAA-4DB3-99BC-9B764E1C9AF1", 340},
      {"My Computer", 1, "5DDE9C23-5AA0-4EC4-85B6-3B63DBD51B46", 312},
      {"Video DVD", 1, "0C35DAEC-D568-4809-B69E-9233D5D06DE6", 353},
      {"Blu-Ray Video", 1, "F297F89C-3B72-4C22-A26F-42EF885424F4", 367},
      {"Audio CD", 1, "089D1B11-EDAC-4743-B026-40E83591E275", 352},
      {"Netbook", 1, "0E94312A-5B2A-4226-80FD-773843C159B0", 399},
      {"Cell Phone", 1, "DB3C1B2A-77FD-4D2C-88F8-68A3F3D3FE8E", 320},
      {"Sony PSP", 1, "8BDC3001-5C12-4264-B316-08A7BE17F775", 340},
      {"Apple iPod", 1, "D39C35EB-B174-4827-982D-8C8D0AA4BA43", 319},
      {"Apple iPhone", 1, "B81A5614-E2B1-460E-B42D-5B4017E0034F", 371},
  };
  auto text = [](const GUID& g) {
    // The printed form has 32 hex digits and 4 hyphens, so 37 bytes with the terminator fit in the
    // buffer.
    char out[40];
    std::snprintf(out, sizeof out, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::string(out);
  };
  CKestrinDoc doc(ui, power);
  // This has to be an ASSERT: the loop indexes both lists by the same i, and a shorter device list
  // would be read past its end.
  ASSERT_EQ(std::size(want), doc.GetDevices().size());
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    CBaseDevice* d = doc.GetDevices()[i];
    EXPECT_EQ(want[i].name, utf16_to_utf8(d->GetName()));
    EXPECT_EQ(want[i].kind, d->GetKind());
    EXPECT_EQ(want[i].id, text(d->GetId()));
    EXPECT_EQ(want[i].bitmap, d->GetBitmapId());
    // Looking each device up by its own identity also shows that no two share one, because the
    // lookup could return only one of them.
    EXPECT_EQ(d, doc.FindDeviceById(d->GetId()));
    EXPECT_NE(nullptr, d->GetPage()) << "every device comes with its page";
  }
}

// AddTasks goes through the list in order, reports a file it cannot take and carries on with the
// rest. Nothing here creates the paths, so this outcome does not depend on the files being there.
TEST_F(EngineTest, UnsupportedFilesAreReportedAndTheOthersQueued) {
  CKestrinDoc doc(ui, power);
  auto* source = static_cast<CSourceDevice*>(doc.FindDeviceById(CKestrinDoc::kComputerSource));
  auto* target = static_cast<CTargetDevice*>(doc.FindDeviceByName(u"My Computer", 1));
  std::vector<CString> files = {u"/v/noext", u"/v/a.mp4", u"/v/b.mp3"};
  doc.AddTasks(source, &files, target);
  ASSERT_EQ(2u, doc.GetQueue().size());
  ASSERT_EQ(1u, ui.messages.size());
  EXPECT_EQ("The format of /v/noext is not supported.", ui.messages[0]);
  auto* video = dynamic_cast<CTranscodeTask*>(doc.GetQueue()[0]);
  auto* audio = dynamic_cast<CTranscodeTask*>(doc.GetQueue()[1]);
  ASSERT_TRUE(video && audio);
  EXPECT_FALSE(video->IsAudioItem());
  EXPECT_TRUE(audio->IsAudioItem());
  EXPECT_EQ(u"Transferring a", video->GetDescription());
  // The refused file never became a task, yet it counts as failed: one failure beside two queued
  // transfers.
  EXPECT_EQ(1, doc.GetFailedCount());

  // Without a file list the page's marked files are taken and unmarked.
  auto* page = static_cast<CFolderPage*>(source->GetPage());
  page->SetMarkedFiles({u"/v/c.avi"});
  // A null list tells AddTasks to ask the source's page. The queue grows from 2 to 3, and the
  // marks are used up, so a second call would not send the same file again.
  doc.AddTasks(source, nullptr, target);
  EXPECT_EQ(3u, doc.GetQueue().size());
  std::vector<CString> marked;
  page->GetSelectedFiles(marked);
  EXPECT_TRUE(marked.empty());
}

TEST_F(EngineTest, VideoSystemIsNtscOnlyForThatWordInAnyCase) {
  struct Case {
    const char16_t* value;  // null: no value
    int system;
  };
  // The whole value must be the word NTSC, in any case. A trailing space, an empty string, another
  // word and a missing value all give 0.
  const Case cases[] = {{nullptr, 0}, {u"NTSC", 1}, {u"ntsc", 1}, {u"PAL", 0}, {u"", 0}, {u"NTSC ", 0}};
  for (const Case& c : cases) {
    // Removing the key before each row keeps the previous row's value out, and it is what makes
    // the row without a value possible.
    RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Ubrex Digital Media\\Sandrel\\Devices");
    if (c.value) CKestrinApp::WriteProfileString(u"Devices", u"Video System", c.value);
    EXPECT_EQ(c.system, CTargetDevice::GetVideoSystem()) << (c.value ? utf16_to_utf8(c.value) : "none");
  }
  EXPECT_EQ(u"PAL", CKestrinApp::GetProfileString(u"Devices", u"Missing", u"PAL"));
}

TEST_F(EngineTest, DecoderPackExclusionListGetsTheProgramOnce) {
  const CString own = CKestrinApp::OwnFileName();
  // OwnFileName gives the name of the running test program, and the expected lists below are built
  // from it. Giving the test binary another name therefore means changing this line.
  ASSERT_EQ(u"sandrel_engine_test", own);
  struct Case {
    const char16_t* before;  // null: no value
    const char16_t* after;   // null: still no value
  };
  // The program's entry goes at the end with a semicolon of its own, so the list becomes
  // "other.exe;sandrel_engine_test;".
  const CString appended = u"other.exe;" + own + u";";
  const CString already = u"a.exe;" + own + u";b.exe;";
  // Only a list that has entries and lacks the program is changed. A missing value stays missing,
  // an empty one stays empty, and a program found in the middle of the list is not added a second
  // time.
  const Case cases[] = {
      {nullptr, nullptr},
      {u"", u""},
      {u"other.exe;", appended.c_str()},
      {already.c_str(), already.c_str()},
  };
  for (const Case& c : cases) {
    RegDeleteTreeW(HKEY_CURRENT_USER, CKestrinApp::kDecoderPackKey);
    if (c.before) {
      // This object lives only inside the block, so it is gone before the app opens the same key.
      CRegistry reg;
      ASSERT_EQ(0, reg.Open(CKestrinApp::kDecoderPackKey, false));
      reg.SetString(u"blacklist", c.before);
    }
    CKestrinApp app(ui, power);
    app.AddToDecoderPackExclusions();
    CRegistry reg;
    ASSERT_EQ(0, reg.Open(CKestrinApp::kDecoderPackKey, true));
    EXPECT_EQ(c.after ? CString(c.after) : CString(u"<none>"), reg.GetString(u"blacklist", u"<none>"));
  }
}

// GetString looks at the stored type: a REG_DWORD is treated like a missing value and the caller's
// default comes back. The text value at the end shows that the same open key still reads strings.
TEST_F(EngineTest, RegistryStringOfANumberGivesTheDefault) {
  CRegistry reg;
  ASSERT_EQ(0, reg.Open(u"Software\\Test\\Values", false));
  DWORD n = 7;
  HKEY key = nullptr;
  // RegOpenKeyExW opens existing keys only, so it depends on the reg.Open above. The raw API is
  // used to store a number, since SetString writes text.
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\Values", 0, KEY_ALL_ACCESS, &key));
  RegSetValueExW(key, u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof(n));
  RegCloseKey(key);
  EXPECT_EQ(u"fallback", reg.GetString(u"Number", u"fallback"));
  reg.SetString(u"Text", u"value");
  EXPECT_EQ(u"value", reg.GetString(u"Text", u"fallback"));
}

TEST_F(EngineTest, PreferredDecodersReadBackThroughThePluginControl) {
  // The runtime module has to be registered first, because both the app and this test need
  // CLSID_PluginControl to be creatable.
  ASSERT_TRUE(dshow_test::RegisterModule(std::string(SUITE_MODULE_DIR) + "/dshow_runtime.so"));
  CKestrinApp app(ui, power);
  app.SetPreferredDecoders();
  const GUID mpeg2 = CLSID_OutsideMpeg2Decoder;
  const GUID mpeg4 = CLSID_Mpeg4Decoder;
  const GUID avc = CLSID_OutsideAvcDecoder;
  struct Case {
    GUID subtype;
    GUID decoder;
  };
  const Case cases[] = {
      {MEDIASUBTYPE_MPEG1Video, mpeg2}, {MEDIASUBTYPE_MPEG2_VIDEO, mpeg2}, {MEDIASUBTYPE_MPEG1Packet, mpeg2},
      {MEDIASUBTYPE_MMES, mpeg2},       {MEDIASUBTYPE_dx50, mpeg4},        {MEDIASUBTYPE_divx, mpeg4},
      {MEDIASUBTYPE_DIVX, mpeg4},       {MEDIASUBTYPE_xvid, mpeg4},        {MEDIASUBTYPE_mp4v, mpeg4},
      {MEDIASUBTYPE_mp4s, mpeg4},       {MEDIASUBTYPE_H263, mpeg4},        {MEDIASUBTYPE_H264, avc},
      {MEDIASUBTYPE_AVC1, avc},         {MEDIASUBTYPE_avc1, avc},          {MEDIASUBTYPE_VSSH, avc},
      {MEDIASUBTYPE_X264, avc},
  };
  // The preferences are read through a control created here, not through the app, so they must
  // hold beyond the object that set them.
  ComPtr<IAMPluginControl> control;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_PluginControl, nullptr, CLSCTX_INPROC_SERVER, IID_IAMPluginControl,
                                   control.put_void()));
  for (const Case& c : cases) {
    CLSID got{};
    EXPECT_EQ(S_OK, control->GetPreferredClsid(c.subtype, &got));
    EXPECT_EQ(c.decoder, got);
  }
  // Lower-case "xvid" only: the upper-case code is not in the list.
  CLSID got{};
  EXPECT_EQ(S_FALSE, control->GetPreferredClsid(MEDIASUBTYPE_XVID, &got));
  // Sixteen subtypes: "H264" is set twice but kept once.
  GUID sub;
  // The index runs until the first answer other than S_OK, so n ends as the number of entries.
  // Sixteen equals the rows of cases, which leaves no room for a preference missing from that
  // table.
  DWORD n = 0;
  while (control->GetPreferredClsidByIndex(n, &sub, &got) == S_OK) ++n;
  EXPECT_EQ(16u, n);
}

// ---- output formats ----

GUID Guid(const char16_t* text) {
  // A text that does not parse leaves the value zeroed and fails the test. EXPECT is needed here
  // because ASSERT cannot be used in a function that returns a value.
  GUID g{};
  EXPECT_TRUE(SUCCEEDED(CLSIDFromString(text, &g)));
  return g;
}

// The rate is in hundredths of a frame per second: 2500 is 25 frames, and -2997 is the form used
// for 30000/1001. Rate 0 asks for no conversion. In the tables here, mode 0 goes with zero width
// and height.
struct ProfileRow {
  const char* name;
  int mode, width, height, rate, video_kbps, sample_rate, audio_kbps;
  int preset, file_format, compatibility;
  bool avc;  // else the MPEG-4 Part 2 encoder (or the null renderer for M4A)
};

// Rows and profiles are matched by position, so the order of a format's list is checked too. A
// failed ASSERT leaves only this helper; the calling test goes on with its next format.
void ExpectProfiles(CTargetHandler& h, const std::vector<ProfileRow>& rows) {
  ASSERT_EQ(rows.size(), h.GetProfiles().size());
  const GUID avc = Guid(u"{160F2530-4020-4B38-B1C6-E79B646CD7FC}");
  for (size_t i = 0; i < rows.size(); ++i) {
    const CTargetProfile& p = *h.GetProfiles()[i];
    const ProfileRow& r = rows[i];
    EXPECT_EQ(r.name, utf16_to_utf8(p.name));
    EXPECT_EQ(r.avc, p.video.encoder == avc) << r.name;
    EXPECT_EQ(r.mode, p.video.size_mode) << r.name;
    EXPECT_EQ(r.width, p.video.width) << r.name;
    EXPECT_EQ(r.height, p.video.height) << r.name;
    EXPECT_EQ(r.rate, p.video.frame_rate) << r.name;
    EXPECT_EQ(r.video_kbps, p.video.bit_rate) << r.name;
    EXPECT_EQ(r.sample_rate, p.audio.sample_rate) << r.name;
    EXPECT_EQ(r.audio_kbps, p.audio.bit_rate) << r.name;
    // The three values below are read straight from the profile's raw bytes, so the size must be
    // exactly three 32-bit integers before the cast.
    ASSERT_EQ(12, p.extra_size);
    const int32_t* extra = reinterpret_cast<const int32_t*>(p.extra);
    EXPECT_EQ(r.preset, extra[0]) << r.name;
    EXPECT_EQ(r.file_format, extra[1]) << r.name;
    EXPECT_EQ(r.compatibility, extra[2]) << r.name;
  }
}

TEST_F(EngineTest, Mpeg4FamilyTablesAreTheFormatsOwn) {
  CMPEG4TargetHandler mp4;
  // To read a row, take the iPod: mode 1, 320 x 240, no rate conversion, 600 kbit/s picture, 44100
  // Hz and 128 kbit/s sound, then preset 15, file format 0, compatibility 3, and the AVC encoder.
  ExpectProfiles(mp4, {{"Computer playback (AVC / H.264 encoder)", 0, 0, 0, 0, 4000, 0, 128, 2, 0, 0, true},
                       {"Sony PSP", 2, 320, 240, -2997, 700, 48000, 128, 10, 0, 2, true},
                       {"Apple iPod", 1, 320, 240, 0, 600, 44100, 128, 15, 0, 3, true},
                       {"Apple iPhone", 1, 480, 360, 0, 970, 44100, 128, 0, 0, 3, true},
                       {"Sony Playstation 3", 2, 1920, 1080, 2400, 15000, 0, 160, 5, 0, 0, true},
                       {"Optimized for Netbooks", 2, 1024, 576, 0, 3000, 0, 128, 2, 0, 0, true}});
  CFLVTargetHandler flv;
  ExpectProfiles(flv, {{"Low resolution web content", 1, 320, 240, 0, 400, 22050, 64, 2, 0, 5, true},
                       {"High resolution web content", 1, 640, 480, 0, 872, 44100, 128, 2, 0, 5, true}});
  C3GPTargetHandler gp;
  ExpectProfiles(gp, {{"Low resolution video (H.263 encoder - 128 x 96)", 1, 128, 96, 2500, 256, 22050, 32,
                       33, 2, 0, false},
                      {"Medium resolution video (H.263 encoder - 176 x 144)", 1, 176, 144, 2500, 284, 22050,
                       32, 33, 2, 0, false},
                      {"High resolution video (H.263 encoder - 352 x 288)", 1, 352, 288, 2500, 384, 22050, 32,
                       33, 2, 0, false},
                      {"Low resolution video (AVC / H.264 encoder - 128 x 96)", 1, 128, 96, 1500, 200, 22050,
                       32, 2, 2, 0, true},
                      {"Medium resolution  video (AVC / H.264 encoder - 176 x 144)", 1, 176, 144, 1500, 300,
                       22050, 32, 2, 2, 0, true},
                      {"High resolution AVC / H.264 video (AVC / H.264 encoder - 320 x 240)", 1, 320, 240,
                       1500, 300, 22050, 32, 2, 2, 0, true}});
  CQuickTimeTargetHandler mov;
  ExpectProfiles(mov, {{"Computer playback", 0, 0, 0, 0, 4000, 0, 128, 0, 0, 4, true}});
  CM4ATargetHandler m4a;
  ExpectProfiles(m4a, {{"Computer playback", 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, false}});

  struct Names {
    CTargetHandler* h;
    const char* ext;
    const char* display;
    int video_encoders;
  };
  const Names names[] = {{&mp4, "mp4", "MPEG-4", 2},
                         {&flv, "flv", "FLV - Flash Video", 1},
                         {&gp, "3gp", "3GP - 3GPP Video", 2},
                         {&mov, "mov", "MOV - Apple QuickTime Video", 1},
                         {&m4a, "m4a", "MPEG-4 Audio, Advanced Audio Coding (AAC)", 0}};
  for (const Names& n : names) {
    EXPECT_EQ(n.ext, utf16_to_utf8(n.h->GetFileExtension()));
    EXPECT_EQ(n.display, utf16_to_utf8(n.h->GetDisplayName()));
    EXPECT_EQ(n.video_encoders, n.h->GetVideoEncoderCount());
    EXPECT_EQ(1, n.h->GetAudioEncoderCount());
    std::vector<int> rates;
    n.h->GetAudioBitRates(rates);
    // All five formats offer the same number of AAC rates, which is why 27 is the highest index
    // AacBitRateIndex returns further down.
    EXPECT_EQ(28u, rates.size());
  }
  CString name = u"unchanged";
  GUID clsid{};
  // QuickTime has a single picture encoder, so index 1 is the first one outside its list.
  mov.GetVideoEncoder(1, &name, &clsid);
  EXPECT_EQ(u"unchanged", name) << "an index outside the list leaves the outputs alone";
  mp4.GetVideoEncoder(0, &name, &clsid);
  EXPECT_EQ(u"AVC Encoder (Advanced Video Coding / H.264)", name);
  EXPECT_EQ(Guid(u"{160F2530-4020-4B38-B1C6-E79B646CD7FC}"), clsid);
  mp4.GetVideoEncoder(1, &name, &clsid);
  EXPECT_EQ(u"MPEG-4 Part 2 Encoder", name);
  EXPECT_EQ(Guid(u"{5294B79E-9E25-4205-80A5-C6898294329A}"), clsid);
  EXPECT_EQ(Guid(u"{5294B79E-9E25-4205-80A5-C6898294329A}"), gp.GetProfiles()[0]->video.encoder);
  EXPECT_EQ(Guid(u"{D54CE642-6ABA-4C17-AA17-D712E9AE8036}"), m4a.GetProfiles()[0]->video.encoder);
  mp4.GetAudioEncoder(0, &name, &clsid);
  EXPECT_EQ(u"AAC Encoder (Advanced Audio Coding)", name);
  EXPECT_EQ(Guid(u"{3584BA08-5B83-4E6A-BC91-4586972AE239}"), clsid);

  std::vector<std::pair<int, int>> sizes;
  mp4.GetFrameSizes(sizes);
  EXPECT_EQ(10u, sizes.size());
  EXPECT_EQ((std::pair<int, int>{1440, 720}), sizes[7]);
  sizes.clear();
  gp.GetFrameSizes(sizes);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{128, 96}, {176, 144}, {320, 240}, {352, 288}}), sizes);
  std::vector<int> rates;
  gp.GetFrameRates(rates);
  // These are 11, 15 and 25 frames per second. The MPEG-4 list below also starts with 0, so
  // keeping the source's rate can be chosen there but not for 3GP.
  EXPECT_EQ((std::vector<int>{1100, 1500, 2500}), rates);
  rates.clear();
  mp4.GetFrameRates(rates);
  EXPECT_EQ((std::vector<int>{0, 2400, 2500, -2997, 3000}), rates);
  int lo = 0, hi = 0;
  // The bit rates of the six 3GP profiles, 200 to 384, lie inside this range.
  gp.GetVideoBitRateRange(&lo, &hi);
  EXPECT_EQ(64, lo);
  EXPECT_EQ(1024, hi);
}

TEST_F(EngineTest, SelectProfileCopiesTheRowAndIgnoresIndexesOutside) {
  CMPEG4TargetHandler mp4;
  mp4.SelectProfile(1);
  EXPECT_EQ(320, mp4.CurrentVideo().width);
  EXPECT_EQ(48000, mp4.CurrentAudio().sample_rate);
  // The format has six rows, so 6 is one past the end and -1 lies before the start. Both calls
  // must leave row 1 selected with its values still current.
  mp4.SelectProfile(6);
  mp4.SelectProfile(-1);
  EXPECT_EQ(1, mp4.GetSelectedProfile());
  EXPECT_EQ(-2997, mp4.CurrentVideo().frame_rate);
}

// A rate between two entries goes up: 128 is entry 18 and 130 already gives 19. Anything above the
// top ends at the last entry, 27, and anything below the lowest gives 0. The MPEG-2 counterpart,
// Layer2BitRateIndex, goes down instead.
TEST_F(EngineTest, AacBitRateIndexIsTheFirstRateAtLeastAsHigh) {
  const std::pair<int, int> cases[] = {{130, 19}, {2000, 27}, {5, 0},     {6, 0},
                                       {128, 18}, {32, 10},   {1024, 27}, {0, 0}};
  for (auto [kbps, index] : cases) EXPECT_EQ(index, CMPEG4TargetHandler::AacBitRateIndex(kbps)) << kbps;
}

TEST_F(EngineTest, ComputerTargetListsItsFormatsAndStartsOnTheDesktop) {
  CKestrinDoc doc(ui, power);
  auto* target = static_cast<CComputerTgtDev*>(doc.FindDeviceByName(u"My Computer", 1));
  // The vector starts with a stale entry to show that GetHandlerNames replaces the contents
  // instead of adding to them.
  std::vector<CString> names{u"stale"};
  target->GetHandlerNames(names);
  std::vector<std::string> got;
  for (auto& n : names) got.push_back(utf16_to_utf8(n));
  // This order fixes the positions that SelectHandler takes; the Format enum in formats_test.cpp
  // uses the same numbers.
  EXPECT_EQ((std::vector<std::string>{"MPEG-2", "MPEG-4", "FLV - Flash Video", "3GP - 3GPP Video",
                                      "MOV - Apple QuickTime Video", "AVI - Audio Video Interleaved",
                                      "Windows Media Video (WMV)", "Wave Audio (WAV)",
                                      "MPEG-4 Audio, Advanced Audio Coding (AAC)"}),
            got);
  EXPECT_EQ(target->GetHandlers()[0], target->GetSelectedHandler());
  EXPECT_EQ(u"mpeg", target->GetSelectedHandler()->GetFileExtension()) << "MPEG-2 comes first";
  // HOME must be set for this test, as a std::string cannot be made from a null pointer.
  EXPECT_EQ(std::string(getenv("HOME")) + "/Desktop",
            utf16_to_utf8(target->GetFolderPage()->GetFolderPath()));
  EXPECT_TRUE(Exists(std::string(getenv("HOME")) + "/Desktop"));
  // The nine formats have indexes 0 to 8. Unlike SelectProfile, which ignores an index outside its
  // list, SelectHandler then leaves nothing selected, so callers have to expect null.
  target->SelectHandler(9);
  EXPECT_EQ(nullptr, target->GetSelectedHandler());
  EXPECT_EQ(u"Untitled Volume", target->GetVolumeName());
}

TEST_F(EngineTest, FormatFillsTheStringTableConversions) {
  EXPECT_EQ(u"2 transfer(s) left\nTransferring clip",
            Format(LoadString(IDS_TRANSFERS_LEFT), {2LL, CString(u"Transferring clip")}));
  // "%%" prints a percent sign and takes no argument, so the string lands on %s and 1.5 on %.2f,
  // giving "1.50".
  EXPECT_EQ(u"a 100% b 1.50 c", Format(u"a %d%% %s %.2f c", {100LL, CString(u"b"), 1.5}));
  // A conversion with no argument left prints nothing, and the text around it stays.
  EXPECT_EQ(u"missing: ", Format(u"missing: %d", {}));
  // The placeholder includes the section signs on both sides, and each occurrence is replaced, not
  // just the first.
  EXPECT_EQ(u"Sandrel and Sandrel", ReplaceAppName(u"\u00A7APPNAME\u00A7 and \u00A7APPNAME\u00A7"));
}

}  // namespace
