/*
 * Implements the task allocator directly on the C heap, and the Global functions on handles that
 * are pointers to a GlobalBlock. The block keeps the data pointer apart from the handle, so the
 * data can move when it grows while the handle stays the same. The live handles are kept in a set
 * guarded by g_lock, and a handle is looked up there before it is used.
 */
#include "com/memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

// malloc(0) may return null, which a caller would take for lack of memory.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

namespace {

struct GlobalBlock {
  void* data;
  SIZE_T size;      // what GlobalSize reports
  SIZE_T capacity;  // bytes allocated; grows geometrically so that growing streams stay linear
  LONG locks;
  UINT flags;
};

// Handles handed out and not yet freed, so that a stray pointer is refused rather than used.
std::mutex g_lock;
std::unordered_set<GlobalBlock*>& blocks() {
  static std::unordered_set<GlobalBlock*> set;
  return set;
}

// The caller must hold g_lock. The pointer is only compared, not followed, until it is found in
// the set.
GlobalBlock* find_block(HGLOBAL h) {
  auto* b = static_cast<GlobalBlock*>(h);
  return blocks().count(b) ? b : nullptr;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  void* data =
      (uFlags & GMEM_ZEROINIT) ? std::calloc(dwBytes ? dwBytes : 1, 1) : std::malloc(dwBytes ? dwBytes : 1);
  if (!data) return nullptr;
  auto* b = new (std::nothrow) GlobalBlock{data, dwBytes, dwBytes ? dwBytes : 1, 0, uFlags};
  if (!b) {
    std::free(data);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  blocks().insert(b);
  return b;
}

HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
  std::lock_guard<std::mutex> guard(g_lock);
  GlobalBlock* b = find_block(hMem);
  if (!b) return nullptr;
  // With GMEM_MODIFY only the movable flag changes; dwBytes is ignored.
  if (uFlags & GMEM_MODIFY) {
    b->flags = (b->flags & ~GMEM_MOVEABLE) | (uFlags & GMEM_MOVEABLE);
    return b;
  }
  if (dwBytes > b->capacity) {
    if (b->locks > 0) return nullptr;  // a locked block must not move
    // From a capacity of 100, a request for 120 allocates 150, while one for 400 allocates exactly
    // 400. Shrinking keeps the capacity, so a locked block can still grow within it.
    SIZE_T grown = b->capacity + b->capacity / 2;
    if (grown < dwBytes) grown = dwBytes;
    void* data = std::realloc(b->data, grown);
    if (!data) return nullptr;
    b->data = data;
    b->capacity = grown;
  }
  // Clears from the old size, not the old capacity, since bytes left over from an earlier shrink
  // may lie between.
  if (dwBytes > b->size && (uFlags & GMEM_ZEROINIT))
    std::memset(static_cast<BYTE*>(b->data) + b->size, 0, dwBytes - b->size);
  b->size = dwBytes;
  return b;
}

// Returns null on success and the handle itself when it is not known.
HGLOBAL GlobalFree(HGLOBAL hMem) {
  if (!hMem) return nullptr;
  std::lock_guard<std::mutex> guard(g_lock);
  GlobalBlock* b = find_block(hMem);
  if (!b) return hMem;
  blocks().erase(b);
  std::free(b->data);
  delete b;
  return nullptr;
}

LPVOID GlobalLock(HGLOBAL hMem) {
  std::lock_guard<std::mutex> guard(g_lock);
  GlobalBlock* b = find_block(hMem);
  if (!b) return nullptr;
  ++b->locks;
  return b->data;
}

// TRUE means that the block is still locked; FALSE covers the last unlock as well as an unknown or
// unlocked handle.
BOOL GlobalUnlock(HGLOBAL hMem) {
  std::lock_guard<std::mutex> guard(g_lock);
  GlobalBlock* b = find_block(hMem);
  if (!b || b->locks == 0) return FALSE;
  return --b->locks > 0 ? TRUE : FALSE;
}

SIZE_T GlobalSize(HGLOBAL hMem) {
  std::lock_guard<std::mutex> guard(g_lock);
  GlobalBlock* b = find_block(hMem);
  return b ? b->size : 0;
}
