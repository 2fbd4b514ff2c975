// The task allocator and global memory blocks.
#pragma once

#include "win32/types.h"

// The task allocator: blocks handed between objects and their callers (freed by the receiver).
// CoTaskMemAlloc(0) returns a valid block; CoTaskMemFree(nullptr) does nothing.
PLATFORM_API LPVOID CoTaskMemAlloc(SIZE_T cb);
PLATFORM_API LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
PLATFORM_API void CoTaskMemFree(LPVOID pv);

// Global memory. Every block is a handle (also GMEM_FIXED ones): GlobalLock gives its address,
// which stays valid until GlobalUnlock; GlobalReAlloc may move the data but keeps the handle.
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_NODISCARD 0x0020
#define GMEM_ZEROINIT 0x0040
#define GMEM_MODIFY 0x0080
#define GMEM_SHARE 0x2000
#define GMEM_DDESHARE 0x2000
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

PLATFORM_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// Grown bytes are zero-filled with GMEM_ZEROINIT. Fails (null, ERROR_NOT_LOCKED is not used) when
// the block is locked and would have to move.
PLATFORM_API HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
// Returns null on success, the handle when it is not a global memory block.
PLATFORM_API HGLOBAL GlobalFree(HGLOBAL hMem);
PLATFORM_API LPVOID GlobalLock(HGLOBAL hMem);
// FALSE once the lock count is back at zero (as on Windows).
PLATFORM_API BOOL GlobalUnlock(HGLOBAL hMem);
PLATFORM_API SIZE_T GlobalSize(HGLOBAL hMem);
