// The shell's special folders, mapped to the XDG folders:
//   CSIDL_PERSONAL      documents    XDG_DOCUMENTS_DIR (~/Documents)
//   CSIDL_MYVIDEO       videos       XDG_VIDEOS_DIR (~/Videos)
//   CSIDL_MYMUSIC       music        XDG_MUSIC_DIR (~/Music)
//   CSIDL_MYPICTURES    pictures     XDG_PICTURES_DIR (~/Pictures)
//   CSIDL_DESKTOP(DIRECTORY) desktop XDG_DESKTOP_DIR (~/Desktop)
//   CSIDL_APPDATA, CSIDL_LOCAL_APPDATA  $XDG_DATA_HOME (~/.local/share)
//   CSIDL_COMMON_APPDATA  $SUITE_COMMON_APPDATA, else the first folder of $XDG_DATA_DIRS
//                         (/usr/local/share)
//   CSIDL_PROFILE       $HOME
// The user folders come from $XDG_CONFIG_HOME/user-dirs.dirs when it names them.
#pragma once

#include "win32/types.h"

#include <string>

#define CSIDL_DESKTOP 0x0000
#define CSIDL_PERSONAL 0x0005
#define CSIDL_MYDOCUMENTS CSIDL_PERSONAL
#define CSIDL_MYMUSIC 0x000d
#define CSIDL_MYVIDEO 0x000e
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_MYPICTURES 0x0027
#define CSIDL_PROFILE 0x0028
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// pszPath receives at most MAX_PATH characters. With CSIDL_FLAG_CREATE the folder is created with
// its parents; without it a missing folder still gives its path, with S_FALSE.
PLATFORM_API HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags,
                                             LPWSTR pszPath);
PLATFORM_API HRESULT WINAPI SHGetFolderPathA(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags,
                                             LPSTR pszPath);
PLATFORM_API BOOL WINAPI SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);
PLATFORM_API BOOL WINAPI SHGetSpecialFolderPathA(HWND hwnd, LPSTR pszPath, int csidl, BOOL fCreate);

namespace win32 {
// The folder of a CSIDL (flags ignored), UTF-8, without a trailing separator; empty when unknown.
PLATFORM_API std::string known_folder_path(int csidl);
// The user's configuration folder of the suite: $XDG_CONFIG_HOME/sandrel-suite.
PLATFORM_API std::string suite_config_dir();
}  // namespace win32
