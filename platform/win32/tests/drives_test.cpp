// The drive map: letters, drive types, volume labels, drive paths and the raw drive handle's
// control codes over folders and disc images.
#include "win32/drives.h"
#include "win32/windows.h"

#include "suite_test/test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

void write_zeros(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(bytes, '\0');
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

class Win32Drives : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = suite_test::make_temp_dir("drives");
    map_ = dir_ + "/drives.map";
    setenv("SUITE_DRIVE_MAP", map_.c_str(), 1);
  }
  void TearDown() override { unsetenv("SUITE_DRIVE_MAP"); }
  // A three-track audio image: 300, 450 and 200 sectors (the second track starts 4 s in).
  std::string MakeAudioImage(const char* first_mode = "AUDIO") {
    write_zeros(dir_ + "/disc.bin", 950 * 2352);
    std::string cue = "FILE \"disc.bin\" BINARY\n  TRACK 01 " + std::string(first_mode) +
                      "\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:04:00\n"
                      "  TRACK 03 AUDIO\n    INDEX 01 00:10:00\n";
    write_text(dir_ + "/disc.cue", cue);
    return dir_ + "/disc.cue";
  }
  HANDLE Open(const char16_t* name) {
    return CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  std::string dir_, map_;
};

TEST_F(Win32Drives, MapFileGivesLettersTypesAndLabels) {
  std::filesystem::create_directories(dir_ + "/movie");
  std::filesystem::create_directories(dir_ + "/stick");
  write_text(map_,
             "# test drives\n"
             "E: optical " +
                 dir_ +
                 "/movie MOVIE\n"
                 "G: optical -\n"
                 "\n"
                 "f: removable " +
                 dir_ +
                 "/stick My Stick\n"
                 "H: fixed " +
                 dir_ +
                 "\n"
                 "K: floppy " +
                 dir_ +
                 "\n"  // unknown type: ignored
                 "E: fixed " +
                 dir_ + "\n");  // a letter's first line counts
  EXPECT_EQ(GetLogicalDrives(), (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7));
  struct Case {
    const char16_t* root;
    UINT type;
    bool has_volume;
    const char16_t* label;
  };
  const Case cases[] = {
      {u"E:\\", DRIVE_CDROM, true, u"MOVIE"},        {u"G:\\", DRIVE_CDROM, false, u""},
      {u"F:\\", DRIVE_REMOVABLE, true, u"My Stick"}, {u"H:", DRIVE_FIXED, true, u""},
      {u"C:\\", DRIVE_NO_ROOT_DIR, false, u""},      {u"K:\\", DRIVE_NO_ROOT_DIR, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win32::utf16_to_utf8(c.root));
    EXPECT_EQ(GetDriveTypeW(c.root), c.type);
    WCHAR label[64] = u"unchanged";
    BOOL ok = GetVolumeInformationW(c.root, label, 64, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(ok != FALSE, c.has_volume);
    if (c.has_volume) {
      EXPECT_EQ(std::u16string(label), c.label);
    }
  }
  SetLastError(0);
  EXPECT_FALSE(GetVolumeInformationW(u"G:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  // A label that does not fit is refused, not cut.
  WCHAR small[4];
  EXPECT_FALSE(GetVolumeInformationW(u"E:\\", small, 4, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_CDROM));
}

TEST_F(Win32Drives, PathsOnAFolderDriveNameItsFiles) {
  std::filesystem::create_directories(dir_ + "/movie/VIDEO_TS");
  write_text(dir_ + "/movie/VIDEO_TS/VIDEO_TS.IFO", "ifo");
  write_text(map_, "E: optical " + dir_ + "/movie MOVIE\nG: optical -\n");
  EXPECT_EQ(win32::native_path(std::string_view("E:\\VIDEO_TS\\VIDEO_TS.IFO")),
            dir_ + "/movie/VIDEO_TS/VIDEO_TS.IFO");
  EXPECT_EQ(win32::native_path(std::string_view("e:\\")), dir_ + "/movie/");
  // Letters without a folder behind them stay as they are.
  EXPECT_EQ(win32::native_path(std::string_view("G:\\x")), "G:/x");
  EXPECT_EQ(win32::native_path(std::string_view("C:\\a\\b")), "C:/a/b");
  HANDLE f = CreateFileW(u"E:\\VIDEO_TS\\VIDEO_TS.IFO", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  char buf[8] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(f, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "ifo");
  CloseHandle(f);
  EXPECT_EQ(win32::drive_letter_of("\\\\.\\e:"), 'E');
  EXPECT_EQ(win32::drive_letter_of("G:"), 'G');
  EXPECT_EQ(win32::drive_letter_of("GG:"), 0);
}

TEST_F(Win32Drives, TableOfContentsOfACueImage) {
  const std::string cue = MakeAudioImage();
  write_text(map_, "D: optical " + cue + "\n");
  HANDLE h = Open(u"\\\\.\\D:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PREVENT_MEDIA_REMOVAL lock{1};
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_MEDIA_REMOVAL, &lock, sizeof lock, nullptr, 0, &n, nullptr));
  CDROM_TOC toc;
  std::memset(&toc, 0xEE, sizeof toc);
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_CDROM_READ_TOC, nullptr, 0, &toc, sizeof toc, &n, nullptr));
  EXPECT_EQ(toc.FirstTrack, 1);
  EXPECT_EQ(toc.LastTrack, 3);
  EXPECT_EQ((toc.Length[0] << 8) | toc.Length[1], 2 + 4 * 8);
  EXPECT_EQ(n, 4u + 4 * 8);
  // Addresses count the 150-frame lead-in: sector 0 is 00:02:00.
  const int expect[4][4] = {{1, 0, 2, 0}, {2, 0, 6, 0}, {3, 0, 12, 0}, {0xAA, 0, 14, 50}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(toc.TrackData[i].TrackNumber, expect[i][0]);
    EXPECT_EQ(toc.TrackData[i].Address[1], expect[i][1]);
    EXPECT_EQ(toc.TrackData[i].Address[2], expect[i][2]);
    EXPECT_EQ(toc.TrackData[i].Address[3], expect[i][3]);
    EXPECT_EQ(toc.TrackData[i].Control & 4, 0);
  }
  lock.PreventMediaRemoval = 0;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_MEDIA_REMOVAL, &lock, sizeof lock, nullptr, 0, &n, nullptr));
  // A buffer shorter than the table is refused; so are unknown codes.
  UCHAR short_buf[100];
  EXPECT_FALSE(
      DeviceIoControl(h, IOCTL_CDROM_READ_TOC, nullptr, 0, short_buf, sizeof short_buf, &n, nullptr));
  EXPECT_FALSE(DeviceIoControl(h, 0x2D1400, nullptr, 0, &toc, sizeof toc, &n, nullptr));
  CloseHandle(h);
}

TEST_F(Win32Drives, DataTracksIsoImagesAndEmptyDrives) {
  const std::string cue = MakeAudioImage("MODE1/2352");
  // An ISO image: one data track, its label from the volume descriptor.
  std::string iso(20 * 2048, '\0');
  iso[16 * 2048] = 1;
  iso.replace(16 * 2048 + 1, 5, "CD001");
  iso.replace(16 * 2048 + 40, 32, std::string("HOLIDAY") + std::string(25, ' '));
  write_text(dir_ + "/disc.iso", iso);
  std::filesystem::create_directories(dir_ + "/folder");
  write_text(map_, "D: optical " + cue + "\nE: optical " + dir_ + "/disc.iso\nF: optical -\nG: optical " +
                       dir_ + "/folder\n");
  CDROM_TOC toc;
  DWORD n = 0;
  HANDLE d = Open(u"\\\\.\\D:");
  ASSERT_TRUE(DeviceIoControl(d, IOCTL_CDROM_READ_TOC, nullptr, 0, &toc, sizeof toc, &n, nullptr));
  EXPECT_EQ(toc.TrackData[0].Control & 4, 4);
  EXPECT_EQ(toc.TrackData[1].Control & 4, 0);
  CloseHandle(d);

  HANDLE e = Open(u"\\\\.\\E:");
  ASSERT_TRUE(DeviceIoControl(e, IOCTL_CDROM_READ_TOC, nullptr, 0, &toc, sizeof toc, &n, nullptr));
  EXPECT_EQ(toc.FirstTrack, 1);
  EXPECT_EQ(toc.LastTrack, 1);
  EXPECT_EQ(toc.TrackData[0].Control & 4, 4);
  EXPECT_EQ(toc.TrackData[1].TrackNumber, 0xAA);
  EXPECT_EQ(toc.TrackData[1].Address[3], 20);  // 20 sectors + 150 = 00:02:20
  CloseHandle(e);
  WCHAR label[40];
  ASSERT_TRUE(GetVolumeInformationW(u"E:\\", label, 40, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(std::u16string(label), u"HOLIDAY");

  // An empty drive opens (the tray can be locked) but has no table of contents.
  HANDLE f = Open(u"\\\\.\\F:");
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  PREVENT_MEDIA_REMOVAL lock{1};
  EXPECT_TRUE(DeviceIoControl(f, IOCTL_STORAGE_MEDIA_REMOVAL, &lock, sizeof lock, nullptr, 0, &n, nullptr));
  EXPECT_FALSE(DeviceIoControl(f, IOCTL_CDROM_READ_TOC, nullptr, 0, &toc, sizeof toc, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  CloseHandle(f);
  HANDLE g = Open(u"\\\\.\\G:");
  EXPECT_FALSE(DeviceIoControl(g, IOCTL_CDROM_READ_TOC, nullptr, 0, &toc, sizeof toc, &n, nullptr));
  CloseHandle(g);

  // A letter without a drive does not open.
  EXPECT_EQ(Open(u"\\\\.\\Q:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Win32Drives, WithoutAMapFileOnlyOpticalAndRemovableDrivesFromDOn) {
  unsetenv("SUITE_DRIVE_MAP");
  for (const win32::DriveInfo& d : win32::drive_list()) {
    EXPECT_GE(d.letter, 'D');
    EXPECT_TRUE(d.type == DRIVE_CDROM || d.type == DRIVE_REMOVABLE);
  }
  EXPECT_EQ(GetLogicalDrives() & 0x7u, 0u);
}

}  // namespace
