// The parts of the iTunes automation server that Sandrel calls: the application object, its
// library playlist, adding a file and updating the connected player.
#pragma once

#include <com/unknown.h>
#include <com/variant.h>

// {DC0C2640-1415-4644-875C-6F4D769839BA}
DEFINE_GUID(CLSID_iTunesApp, 0xDC0C2640, 0x1415, 0x4644, 0x87, 0x5C, 0x6F, 0x4D, 0x76, 0x98, 0x39, 0xBA);
// {9DD6680B-3EDC-40DB-A771-E6FE4832E34A}
DEFINE_GUID(IID_IiTunes, 0x9DD6680B, 0x3EDC, 0x40DB, 0xA7, 0x71, 0xE6, 0xFE, 0x48, 0x32, 0xE3, 0x4A);
// {3D5E072F-2A77-4B17-9E73-E03B77CCCCA9}
DEFINE_GUID(IID_IITLibraryPlaylist, 0x3D5E072F, 0x2A77, 0x4B17, 0x9E, 0x73, 0xE0, 0x3B, 0x77, 0xCC, 0xCC,
            0xA9);
// {206479C9-FE32-4F9B-A18A-475AC939B479}
DEFINE_GUID(IID_IITOperationStatus, 0x206479C9, 0xFE32, 0x4F9B, 0xA1, 0x8A, 0x47, 0x5A, 0xC9, 0x39, 0xB4,
            0x79);

// What an import is doing; the caller may release it unread.
struct IITOperationStatus : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_InProgress(VARIANT_BOOL* in_progress) = 0;
};

struct IITLibraryPlaylist : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE AddFile(BSTR path, IITOperationStatus** status) = 0;
};

struct IiTunes : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_LibraryPlaylist(IITLibraryPlaylist** playlist) = 0;
  // Synchronises the connected player with the library.
  virtual HRESULT STDMETHODCALLTYPE UpdateIPod() = 0;
};
