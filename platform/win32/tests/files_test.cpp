// Files, folders, paths, special folders, profile strings and modules.
#include "win32/windows.h"

#include "suite_test/test_env.h"

#include <gtest/gtest.h>
#include <suite_test/files.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::u16string w(const std::string& s) { return win32::utf8_to_utf16(s); }

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = suite_test::make_temp_dir("files"); }
  std::string dir_;
};

TEST_F(Win32Files, DispositionsFollowWin32) {
  struct Case {
    DWORD disposition;
    bool exists_before;
    bool opens;
    DWORD error;     // last error after the call
    bool truncated;  // an existing file's content is gone
  };
  const Case cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, false},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, false},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, false},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, true},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, false},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, false},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, false},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, false},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, false},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir_ + "/case" + std::to_string(n++);
    if (c.exists_before) std::ofstream(path) << "old";
    HANDLE h = CreateFileW(w(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD err = GetLastError();
    SCOPED_TRACE(path);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(err, c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (c.exists_before && c.opens) {
      EXPECT_EQ(suite_test::read_file(path), c.truncated ? "" : "old");
    }
  }
  // A missing folder is "path not found".
  HANDLE h = CreateFileA((dir_ + "/nofolder/x").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Win32Files, ReadWriteSeekAndSizeWithBothSeparators) {
  std::string winpath = dir_ + "\\sub\\data.bin";
  ASSERT_TRUE(CreateDirectoryA((dir_ + "\\sub").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA((dir_ + "/sub").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  HANDLE h = CreateFileA(winpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, "hello world", 11, &done, nullptr));
  EXPECT_EQ(done, 11u);
  DWORD high = 99;
  EXPECT_EQ(GetFileSize(h, &high), 11u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(done, 5u);
  EXPECT_STREQ(buf, "world");
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));  // end of file: success, nothing read
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
  EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  LARGE_INTEGER far, pos;
  far.QuadPart = 5000000000LL;  // beyond 32 bits
  EXPECT_TRUE(SetFilePointerEx(h, far, &pos, FILE_BEGIN));
  EXPECT_EQ(pos.QuadPart, far.QuadPart);
  LONG hi = 0;
  EXPECT_EQ(SetFilePointer(h, 5, &hi, FILE_BEGIN), 5u);
  EXPECT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size;
  EXPECT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 5);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(suite_test::read_file(dir_ + "/sub/data.bin"), "hello");
  EXPECT_EQ(GetFileAttributesA(winpath.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesA((dir_ + "\\sub").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesA((dir_ + "\\none").c_str()), INVALID_FILE_ATTRIBUTES);
  // A folder cannot be opened as a file.
  EXPECT_EQ(CreateFileA(dir_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Win32Files, NoBufferingUsesDirectIoWhereAvailableAndFallsBack) {
  std::string path = dir_ + "/direct.bin";
  // What the file system does: O_DIRECT at all, and whether it refuses an unaligned write.
  int probe = ::open((dir_ + "/probe").c_str(), O_CREAT | O_WRONLY | O_DIRECT, 0666);
  bool fs_direct = probe >= 0;
  bool fs_refuses_unaligned = fs_direct && ::write(probe, "abc", 3) < 0 && errno == EINVAL;
  if (probe >= 0) ::close(probe);
  const DWORD sector = 4096;
  void* aligned = nullptr;
  ASSERT_EQ(posix_memalign(&aligned, sector, 2 * sector), 0);
  std::memset(aligned, 'A', 2 * sector);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(win32::file_is_unbuffered(h), fs_direct);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, aligned, 2 * sector, &done, nullptr));
  EXPECT_EQ(done, 2 * sector);
  EXPECT_EQ(win32::file_is_unbuffered(h), fs_direct);
  // An unaligned tail: the file system refuses it unbuffered, the handle falls back and writes it.
  EXPECT_TRUE(WriteFile(h, "tail", 4, &done, nullptr));
  EXPECT_EQ(done, 4u);
  if (fs_refuses_unaligned) {
    EXPECT_FALSE(win32::file_is_unbuffered(h));
  }
  CloseHandle(h);
  std::string data = suite_test::read_file(path);
  ASSERT_EQ(data.size(), 2 * sector + 4);
  EXPECT_EQ(data.substr(0, 2 * sector), std::string(2 * sector, 'A'));
  EXPECT_EQ(data.substr(2 * sector), "tail");
  // A file system that refuses O_DIRECT at open gives a buffered handle that works.
  setenv("SUITE_FILE_REFUSE_DIRECT", "1", 1);
  h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING, nullptr);
  unsetenv("SUITE_FILE_REFUSE_DIRECT");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(win32::file_is_unbuffered(h));
  EXPECT_TRUE(WriteFile(h, aligned, sector, &done, nullptr));
  CloseHandle(h);
  EXPECT_EQ(suite_test::read_file(path), std::string(sector, 'A'));
  free(aligned);
  DWORD spc = 0, bps = 0, nfc = 0, tnc = 0;
  EXPECT_TRUE(GetDiskFreeSpaceA(dir_.c_str(), &spc, &bps, &nfc, &tnc));
  EXPECT_GT(bps, 0u);
  EXPECT_EQ(bps & (bps - 1), 0u);  // a power of two
}

TEST_F(Win32Files, DeleteOnCloseRemovesTheFileAtTheLastClose) {
  std::string path = dir_ + "/side.md0";
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done;
  EXPECT_TRUE(WriteFile(h, "x", 1, &done, nullptr));
  HANDLE dup = nullptr;
  ASSERT_TRUE(
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(path));  // still open through the duplicate
  CloseHandle(dup);
  EXPECT_FALSE(fs::exists(path));
  // Without the flag the file stays.
  h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(Win32Files, MoveCopyDeleteAndListing) {
  std::ofstream(dir_ + "/a.MP4") << "1";
  std::ofstream(dir_ + "/b.mp4") << "22";
  std::ofstream(dir_ + "/c.txt") << "333";
  std::string base = dir_ + "\\";
  EXPECT_TRUE(CopyFileA((base + "a.MP4").c_str(), (base + "d.mp4").c_str(), TRUE));
  EXPECT_FALSE(CopyFileA((base + "a.MP4").c_str(), (base + "d.mp4").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_FALSE(MoveFileA((base + "c.txt").c_str(), (base + "b.mp4").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExA((base + "c.txt").c_str(), (base + "e.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(MoveFileExW(w(base + "e.txt").c_str(), w(base + "b.mp4").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(suite_test::read_file(dir_ + "/b.mp4"), "333");

  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(w(base + "*.mp4").c_str(), &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::vector<std::u16string> names{fd.cFileName};
  while (FindNextFileW(f, &fd)) names.push_back(fd.cFileName);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(f));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a.MP4", u"b.mp4", u"d.mp4"}));  // case-insensitive match
  WIN32_FIND_DATAA fa;
  f = FindFirstFileA((base + "b.mp4").c_str(), &fa);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fa.nFileSizeLow, 3u);
  FindClose(f);
  EXPECT_EQ(FindFirstFileA((base + "*.avi").c_str(), &fa), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  EXPECT_TRUE(DeleteFileA((base + "a.MP4").c_str()));
  EXPECT_FALSE(DeleteFileA((base + "a.MP4").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(SHCreateDirectoryExA(nullptr, (base + "x\\y\\z").c_str(), nullptr), ERROR_SUCCESS);
  EXPECT_EQ(SHCreateDirectoryExA(nullptr, (base + "x\\y\\z").c_str(), nullptr), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(RemoveDirectoryA((base + "x").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(RemoveDirectoryA((base + "x\\y\\z").c_str()));
}

TEST_F(Win32Files, TempPathAndNames) {
  WCHAR tmp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, tmp);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(tmp[n - 1], u'/');
  EXPECT_GT(GetTempPathW(1, tmp), 1u);  // too small: the size needed
  char name[MAX_PATH];
  UINT u = GetTempFileNameA(dir_.c_str(), "avcstat", 0, name);
  EXPECT_NE(u, 0u);
  EXPECT_TRUE(fs::exists(name));
  EXPECT_EQ(fs::path(name).filename().string().substr(0, 3), "avc");
  char full[MAX_PATH];
  char* part = nullptr;
  ASSERT_GT(GetFullPathNameA((dir_ + "\\sub\\..\\file.txt").c_str(), MAX_PATH, full, &part), 0u);
  EXPECT_EQ(std::string(full), dir_ + "/file.txt");
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part, "file.txt");
}

TEST(Win32Path, ShellHelpers) {
  struct Case {
    const char16_t* in;
    const char16_t* file_name;
    const char16_t* extension;
    const char16_t* without_spec;
  };
  const Case cases[] = {
      {u"C:\\dir\\file.mp4", u"file.mp4", u".mp4", u"C:\\dir"},
      {u"/home/u/movie.part.m2ts", u"movie.part.m2ts", u".m2ts", u"/home/u"},
      {u"dir/sub\\name", u"name", u"", u"dir/sub"},
      {u"noext.", u"noext.", u".", u""},
      {u"/file", u"file", u"", u"/"},
      {u"C:\\file", u"file", u"", u"C:\\"},
      {u"a.b\\c", u"c", u"", u"a.b"},
      {u"folder\\", u"folder\\", u"", u"folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win32::utf16_to_utf8(c.in));
    EXPECT_EQ(std::u16string(PathFindFileNameW(c.in)), c.file_name);
    EXPECT_EQ(std::u16string(PathFindExtensionW(c.in)), c.extension);
    WCHAR buf[MAX_PATH];
    lstrcpyW(buf, c.in);
    PathRemoveFileSpecW(buf);
    EXPECT_EQ(std::u16string(buf), c.without_spec);
  }
  WCHAR p[MAX_PATH] = u"C:\\out";
  EXPECT_TRUE(PathAppendW(p, u"\\clip.mp4"));
  EXPECT_EQ(std::u16string(p), u"C:\\out\\clip.mp4");
  EXPECT_TRUE(PathRenameExtensionW(p, u".md0"));
  EXPECT_EQ(std::u16string(p), u"C:\\out\\clip.md0");
  WCHAR q[MAX_PATH] = u"/home/u";
  PathAddBackslashW(q);
  EXPECT_EQ(std::u16string(q), u"/home/u/");  // keeps the separator the path uses
  WCHAR r[MAX_PATH];
  EXPECT_NE(PathCombineW(r, u"/a/b", u"c.txt"), nullptr);
  EXPECT_EQ(std::u16string(r), u"/a/b/c.txt");
  EXPECT_NE(PathCombineW(r, u"/a/b", u"/abs.txt"), nullptr);
  EXPECT_EQ(std::u16string(r), u"/abs.txt");
  EXPECT_FALSE(PathIsRelativeW(u"/x"));
  EXPECT_TRUE(PathIsRelativeW(u"x\\y"));
  WCHAR longp[MAX_PATH];
  std::u16string big(MAX_PATH - 2, u'a');
  lstrcpyW(longp, big.c_str());
  EXPECT_FALSE(PathAppendW(longp, u"more"));  // would overflow MAX_PATH
  EXPECT_EQ(win32::native_path(std::string_view("C:\\a\\b/c")), "C:/a/b/c");
  EXPECT_TRUE(PathFileExistsW(u"\\tmp"));
}

TEST(Win32KnownFolders, XdgFoldersAndCreation) {
  std::string home = getenv("HOME");
  std::string cfg = getenv("XDG_CONFIG_HOME");
  fs::remove(cfg + "/user-dirs.dirs");
  EXPECT_EQ(win32::known_folder_path(CSIDL_MYVIDEO), home + "/Videos");
  EXPECT_EQ(win32::known_folder_path(CSIDL_PERSONAL), home + "/Documents");
  EXPECT_EQ(win32::known_folder_path(CSIDL_MYMUSIC), home + "/Music");
  EXPECT_EQ(win32::known_folder_path(CSIDL_MYPICTURES), home + "/Pictures");
  EXPECT_EQ(win32::known_folder_path(CSIDL_DESKTOPDIRECTORY), home + "/Desktop");
  EXPECT_EQ(win32::known_folder_path(CSIDL_APPDATA), std::string(getenv("XDG_DATA_HOME")));
  EXPECT_EQ(win32::suite_config_dir(), cfg + "/sandrel-suite");
  setenv("SUITE_COMMON_APPDATA", "/opt/common", 1);
  EXPECT_EQ(win32::known_folder_path(CSIDL_COMMON_APPDATA), "/opt/common");
  unsetenv("SUITE_COMMON_APPDATA");
  // The user's own names from user-dirs.dirs.
  fs::create_directories(cfg);
  std::ofstream(cfg + "/user-dirs.dirs")
      << "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\nXDG_MUSIC_DIR=\"/srv/music\"\n";
  EXPECT_EQ(win32::known_folder_path(CSIDL_MYVIDEO), home + "/Filme");
  EXPECT_EQ(win32::known_folder_path(CSIDL_MYMUSIC), "/srv/music");
  WCHAR path[MAX_PATH];
  fs::remove_all(home + "/Filme");
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_MYVIDEO, nullptr, SHGFP_TYPE_CURRENT, path), S_FALSE);
  EXPECT_EQ(win32::utf16_to_utf8(path), home + "/Filme");
  EXPECT_FALSE(fs::exists(home + "/Filme"));
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_MYVIDEO | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path),
            S_OK);
  EXPECT_TRUE(fs::is_directory(home + "/Filme"));
  char apath[MAX_PATH];
  EXPECT_TRUE(SHGetSpecialFolderPathA(nullptr, apath, CSIDL_APPDATA, TRUE));
  EXPECT_TRUE(fs::is_directory(apath));
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7777, nullptr, 0, path), E_INVALIDARG);
  fs::remove(cfg + "/user-dirs.dirs");
}

TEST(Win32Profile, WinIniSectionsKeysAndInts) {
  std::string ini = win32::suite_config_dir() + "/win.ini";
  fs::remove(ini);
  char buf[64];
  EXPECT_EQ(GetProfileStringA("ENC_AVC", "DisplaySettings", "dflt", buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "dflt");
  EXPECT_EQ(GetProfileIntA("ENC_AVC", "DisplaySettings", 0), 0u);
  EXPECT_TRUE(WriteProfileStringA("ENC_AVC", "DisplaySettings", "1"));
  EXPECT_TRUE(WriteProfileStringW(u"M4VOUT", u"Trace", u"3"));
  EXPECT_TRUE(WriteProfileStringA("mpeg4_encoder", "CPUFeatures", " \"auto\" "));
  EXPECT_EQ(GetProfileIntW(u"enc_avc", u"displaysettings", 0), 1u);  // names ignore case
  EXPECT_EQ(GetProfileIntA("M4VOUT", "Trace", 0), 3u);
  EXPECT_EQ(GetProfileStringA("mpeg4_encoder", "CPUFeatures", "", buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "auto");  // blanks and quotes around the value are dropped
  WCHAR wbuf[8];
  EXPECT_EQ(GetProfileStringW(u"ENC_AVC", u"Missing", u"x", wbuf, 8), 1u);
  EXPECT_EQ(std::u16string(wbuf), u"x");
  // Short buffers truncate.
  EXPECT_TRUE(WriteProfileStringA("ENC_AVC", "Long", "abcdefgh"));
  EXPECT_EQ(GetProfileStringA("ENC_AVC", "Long", "", buf, 4), 3u);
  EXPECT_STREQ(buf, "abc");
  // Lists of keys and of sections.
  EXPECT_EQ(GetProfileStringA("ENC_AVC", nullptr, "", buf, sizeof buf),
            std::strlen("DisplaySettings") + 1 + 5);
  EXPECT_EQ(std::memcmp(buf, "DisplaySettings\0Long\0\0", 22), 0);
  GetProfileStringA(nullptr, nullptr, "", buf, sizeof buf);
  EXPECT_STREQ(buf, "ENC_AVC");
  EXPECT_STREQ(buf + 8, "M4VOUT");
  // Deleting a key, then a section.
  EXPECT_TRUE(WriteProfileStringA("ENC_AVC", "Long", nullptr));
  EXPECT_EQ(GetProfileIntA("ENC_AVC", "Long", -1), static_cast<UINT>(-1));
  EXPECT_TRUE(WriteProfileStringA("M4VOUT", nullptr, nullptr));
  EXPECT_EQ(GetProfileIntA("M4VOUT", "Trace", 0), 0u);
  EXPECT_EQ(GetProfileIntA("ENC_AVC", "DisplaySettings", 0), 1u);
  EXPECT_EQ(suite_test::read_file(ini).find("M4VOUT"), std::string::npos);
  // Files written by hand keep their comments and layout.
  std::ofstream(ini) << "; settings\n[ENC_AVC]\nDisplaySettings = 2\n\n[Other]\nk=-5\n";
  EXPECT_EQ(GetProfileIntA("ENC_AVC", "DisplaySettings", 0), 2u);
  EXPECT_EQ(static_cast<int>(GetProfileIntA("Other", "k", 0)), -5);
  EXPECT_TRUE(WriteProfileStringA("ENC_AVC", "New", "v"));
  EXPECT_EQ(suite_test::read_file(ini),
            "; settings\n[ENC_AVC]\nDisplaySettings = 2\nNew=v\n\n[Other]\nk=-5\n");
  // Private files: a bare name lives in the configuration folder.
  EXPECT_TRUE(WritePrivateProfileStringA("MP2V Settings", "bitrate", "6000", "test.ini"));
  EXPECT_EQ(GetPrivateProfileIntA("MP2V Settings", "bitrate", 0, "test.ini"), 6000u);
  EXPECT_TRUE(fs::exists(win32::suite_config_dir() + "/test.ini"));
}

TEST(Win32Profile, TwoProcessesWritingOneSectionLoseNothing) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t kids[2];
  for (int c = 0; c < 2; ++c) {
    kids[c] = fork();
    ASSERT_GE(kids[c], 0);
    if (kids[c] == 0) {
      close(go[1]);
      char b;
      (void)!read(go[0], &b, 1);
      for (int i = 0; i < 30; ++i) {
        std::string key = (c ? "b" : "a") + std::to_string(i);
        if (!WritePrivateProfileStringA("Shared", key.c_str(), std::to_string(i).c_str(), "shared.ini"))
          _exit(1);
      }
      _exit(0);
    }
  }
  close(go[0]);
  close(go[1]);
  for (pid_t p : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(GetPrivateProfileIntA("Shared", ("a" + std::to_string(i)).c_str(), -1, "shared.ini"),
              static_cast<UINT>(i));
    EXPECT_EQ(GetPrivateProfileIntA("Shared", ("b" + std::to_string(i)).c_str(), -1, "shared.ini"),
              static_cast<UINT>(i));
  }
}

int exported_marker = 0;

TEST(Win32Module, OwnPathsAndLoading) {
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(fs::path(exe).filename(), "win32_files_test");
  WCHAR wexe[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(nullptr, wexe, MAX_PATH), n);
  EXPECT_EQ(win32::utf16_to_utf8(wexe), exe);
  WCHAR tiny[4];
  EXPECT_EQ(GetModuleFileNameW(nullptr, tiny, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(tiny[3], 0);
  // The module that holds an address: this program, and the platform library.
  EXPECT_EQ(win32::module_path_from_address(&exported_marker), exe);
  std::string lib = win32::module_path_from_address(reinterpret_cast<const void*>(&GetTickCount));
  EXPECT_NE(lib.find("platform_win32"), std::string::npos) << lib;
  HMODULE self = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&GetTickCount), &self));
  char libpath[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(self, libpath, MAX_PATH), 0u);
  EXPECT_EQ(std::string(libpath), lib);
  // Loading by path with either separator and a ".dll" name, and looking up an export.
  std::string mod = WIN32_TEST_MODULE;
  std::string winname = fs::path(mod).parent_path().string() + "\\" + fs::path(mod).stem().string() + ".dll";
  HMODULE h = LoadLibraryA(winname.c_str());
  ASSERT_NE(h, nullptr) << winname;
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(h, "win32_test_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  auto own = reinterpret_cast<const char* (*)()>(GetProcAddress(h, "win32_test_own_path"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(std::string(own()), fs::canonical(mod).string());
  char modpath[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(h, modpath, MAX_PATH), 0u);
  EXPECT_EQ(std::string(modpath), fs::canonical(mod).string());
  EXPECT_EQ(GetModuleHandleA(mod.c_str()), h);
  EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(h));
  // A bare name is found through SUITE_MODULE_PATH.
  setenv("SUITE_MODULE_PATH", fs::path(mod).parent_path().c_str(), 1);
  h = LoadLibraryW(win32::utf8_to_utf16(fs::path(mod).stem().string() + ".dll").c_str());
  unsetenv("SUITE_MODULE_PATH");
  EXPECT_NE(h, nullptr);
  if (h) FreeLibrary(h);
  EXPECT_EQ(LoadLibraryW(u"no_such_module_anywhere.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
