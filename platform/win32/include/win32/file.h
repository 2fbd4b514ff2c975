// Files and folders. Paths are UTF-8 (A) or UTF-16 (W) and may use '\' or '/' as separators.
#pragma once

#include "win32/handle.h"

#include <string>

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

// Dispositions.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

// Flags. FILE_FLAG_NO_BUFFERING opens with O_DIRECT; where the file system refuses it (at open
// or on a write) the handle falls back to buffered I/O. FILE_FLAG_WRITE_THROUGH syncs every write.
// FILE_FLAG_DELETE_ON_CLOSE removes the file when its last handle is closed.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

PLATFORM_API HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                       LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                       DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                       HANDLE hTemplateFile);
PLATFORM_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                       LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                       DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                       HANDLE hTemplateFile);
// With an OVERLAPPED the transfer happens at its offset, synchronously.
PLATFORM_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                  LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
PLATFORM_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                   LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
PLATFORM_API DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                                         DWORD dwMoveMethod);
PLATFORM_API BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                          LARGE_INTEGER* lpNewFilePointer, DWORD dwMoveMethod);
PLATFORM_API DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
PLATFORM_API BOOL WINAPI GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize);
PLATFORM_API BOOL WINAPI SetEndOfFile(HANDLE hFile);
PLATFORM_API BOOL WINAPI FlushFileBuffers(HANDLE hFile);
PLATFORM_API BOOL WINAPI GetFileTime(HANDLE hFile, FILETIME* lpCreationTime, FILETIME* lpLastAccessTime,
                                     FILETIME* lpLastWriteTime);

PLATFORM_API BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
PLATFORM_API BOOL WINAPI DeleteFileA(LPCSTR lpFileName);
// Fails with ERROR_ALREADY_EXISTS when the target exists.
PLATFORM_API BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
PLATFORM_API BOOL WINAPI MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName);
PLATFORM_API BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
PLATFORM_API BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
PLATFORM_API BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
PLATFORM_API BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
PLATFORM_API BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
PLATFORM_API BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
PLATFORM_API BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName);
PLATFORM_API BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName);
// Creates the folder with every missing parent; ERROR_ALREADY_EXISTS when it was there.
PLATFORM_API int WINAPI SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES* psa);
PLATFORM_API int WINAPI SHCreateDirectoryExA(HWND hwnd, LPCSTR pszPath, const SECURITY_ATTRIBUTES* psa);
PLATFORM_API DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
PLATFORM_API DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName);

// The temporary folder ($TMPDIR or /tmp) with a trailing separator.
PLATFORM_API DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
PLATFORM_API DWORD WINAPI GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
// Creates a unique empty file "<prefix up to 3><hex>.tmp" in the folder (uUnique 0).
PLATFORM_API UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                                          LPWSTR lpTempFileName);
PLATFORM_API UINT WINAPI GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique,
                                          LPSTR lpTempFileName);
PLATFORM_API DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
PLATFORM_API DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
PLATFORM_API DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                                           LPWSTR* lpFilePart);
PLATFORM_API DWORD WINAPI GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer,
                                           LPSTR* lpFilePart);

// Free space of the volume holding the folder (null: the current folder).
PLATFORM_API BOOL WINAPI GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                                           LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                                           LPDWORD lpTotalNumberOfClusters);
PLATFORM_API BOOL WINAPI GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster,
                                           LPDWORD lpBytesPerSector, LPDWORD lpNumberOfFreeClusters,
                                           LPDWORD lpTotalNumberOfClusters);
PLATFORM_API BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName,
                                             ULARGE_INTEGER* lpFreeBytesAvailableToCaller,
                                             ULARGE_INTEGER* lpTotalNumberOfBytes,
                                             ULARGE_INTEGER* lpTotalNumberOfFreeBytes);
PLATFORM_API BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR lpDirectoryName,
                                             ULARGE_INTEGER* lpFreeBytesAvailableToCaller,
                                             ULARGE_INTEGER* lpTotalNumberOfBytes,
                                             ULARGE_INTEGER* lpTotalNumberOfFreeBytes);

// ---- Folder listing ("*" and "?" wildcards in the last component) ----
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

// Entries in name order, "." and ".." included as on Windows.
PLATFORM_API HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
PLATFORM_API HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
PLATFORM_API BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
PLATFORM_API BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
PLATFORM_API BOOL WINAPI FindClose(HANDLE hFindFile);

namespace win32 {
// True when the handle's writes currently bypass the page cache (O_DIRECT).
PLATFORM_API bool file_is_unbuffered(HANDLE file);
// The file's path as opened (native form).
PLATFORM_API std::string file_path(HANDLE file);

// Atomically replaces a file: writes a temporary file beside it ("<path>.tmp-..."), syncs it and
// renames it over the target, so a crash at any moment leaves the old or the new file. Returns 0
// or an errno (the old file untouched, no temporary left). When held_fd is given it receives an
// open descriptor of the new file (the caller closes it).
PLATFORM_API int replace_file(const std::string& path, const std::string& data, int* held_fd = nullptr);
// Removes the temporaries of "<folder>/<file>" that writers killed before their rename left; call
// it only under the file's lock, when no other writer can be using one.
PLATFORM_API void remove_stale_temps(const std::string& folder, const std::string& file);
// An exclusive lock on "<path>" held until the object dies (flock on a separate lock file).
class PLATFORM_API FileLock {
 public:
  explicit FileLock(const std::string& lock_path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  int error() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};
}  // namespace win32
