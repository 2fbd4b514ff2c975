// Drive letters: the drive map (which letters exist, what kind of drive each is and what is in
// it), the drive queries and the raw drive handles ("\\.\X:") whose control codes lock the tray
// and read an audio disc's table of contents.
//
// The map comes from the file named by SUITE_DRIVE_MAP when it is set, one drive a line:
//   X: TYPE PATH [LABEL]
// TYPE is optical, removable or fixed; PATH a folder, an ISO image or a .cue file ("-" for an
// empty drive; double quotes around a PATH with spaces). Without it the optical and removable
// drives of /sys/block are lettered from D on, with their mount points from /proc/mounts, and C:
// is the root folder.
#pragma once

#include "win32/file.h"
#include "win32/types.h"

#include <string>
#include <vector>

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

#define IOCTL_STORAGE_MEDIA_REMOVAL 0x2D4804
#define IOCTL_STORAGE_EJECT_MEDIA 0x2D4808
#define IOCTL_STORAGE_CHECK_VERIFY2 0x2D0800
#define IOCTL_CDROM_READ_TOC 0x24000
#define MAXIMUM_NUMBER_TRACKS 100

struct PREVENT_MEDIA_REMOVAL {
  BOOLEAN PreventMediaRemoval;
};

// One entry of a table of contents; Address[1..3] are minutes, seconds and frames (the address
// counts the 150 frames of the lead-in gap).
struct TRACK_DATA {
  UCHAR Reserved;
  UCHAR Control : 4;
  UCHAR Adr : 4;
  UCHAR TrackNumber;
  UCHAR Reserved1;
  UCHAR Address[4];
};

// 804 bytes: the big-endian length of what follows it, the first and last track numbers, and the
// entries of the tracks followed by the lead-out (track number 0xAA).
struct CDROM_TOC {
  UCHAR Length[2];
  UCHAR FirstTrack;
  UCHAR LastTrack;
  TRACK_DATA TrackData[MAXIMUM_NUMBER_TRACKS];
};
static_assert(sizeof(CDROM_TOC) == 804, "CDROM_TOC is 804 bytes");

// Bit n set for each drive letter 'A' + n that exists.
PLATFORM_API DWORD WINAPI GetLogicalDrives();
// DRIVE_NO_ROOT_DIR for a letter without a drive.
PLATFORM_API UINT WINAPI GetDriveTypeW(LPCWSTR lpRootPathName);
PLATFORM_API UINT WINAPI GetDriveTypeA(LPCSTR lpRootPathName);
// Fails with ERROR_NOT_READY for an empty drive.
PLATFORM_API BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer,
                                               DWORD nVolumeNameSize, LPDWORD lpVolumeSerialNumber,
                                               LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                                               LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);
PLATFORM_API BOOL WINAPI GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer,
                                               DWORD nVolumeNameSize, LPDWORD lpVolumeSerialNumber,
                                               LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                                               LPSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);
// Serves IOCTL_STORAGE_MEDIA_REMOVAL, IOCTL_CDROM_READ_TOC, IOCTL_STORAGE_EJECT_MEDIA (a real
// drive's tray opens; a mapped drive has no tray) and IOCTL_STORAGE_CHECK_VERIFY2 (a real drive
// reports a disc; a mapped drive has a medium while the drive map's path for it exists: no file
// means no medium) on a drive handle.
PLATFORM_API BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                         DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                         LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);

namespace win32 {

struct DriveInfo {
  char letter = 0;  // 'A'..'Z'
  UINT type = DRIVE_UNKNOWN;
  // What is in the drive: a folder, an ISO image, a .cue file or a device node; empty for an
  // empty drive.
  std::string source;
  // The folder the drive's root shows (the folder itself, or a mount point); empty when the
  // contents are not a folder.
  std::string root;
  std::string label;
  bool has_label = false;
};

// The drives in letter order.
PLATFORM_API std::vector<DriveInfo> drive_list();
// The drive of a letter (either case); false when there is none.
PLATFORM_API bool find_drive(char letter, DriveInfo* info);
// A path as a map line writes it: in double quotes, with \" for a quote and \\ for a backslash.
PLATFORM_API std::string drive_map_path(std::string_view path);
// The cue sheet to give libcdio for a .cue image. libcdio reads the data from the sheet's own name
// with "bin" for "cue", whatever its FILE line names; a one-file sheet naming another file is given
// as a private copy (removed at exit) beside a link to that file. Sheets of several files come back
// as they are. Empty, with the reason in `error`, when the file the sheet names is missing.
PLATFORM_API std::string cue_sheet_for_libcdio(const std::string& cue, std::string* error);
// The drive letter of "X:", "X:\..." or "\\.\X:", or 0.
PLATFORM_API char drive_letter_of(std::string_view path);

}  // namespace win32
