/*
 * Implements one-dimensional automation arrays as two heap blocks: a descriptor with the element
 * type kept in front of it, and the element data. SafeArrayCreate builds both zeroed, the element
 * calls turn a caller's index into a slot through index_of, and copy_element and free_elements
 * look after owned strings, objects and VARIANTs. Slots that hold nothing are zero, which reads as
 * a null pointer or VT_EMPTY, so cleanup can run over a partly filled array. A lock count in the
 * descriptor makes SafeArrayDestroy and SafeArrayRedim refuse while it is above zero.
 */
#include "com/safearray.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The element type is kept in front of the descriptor, where automation keeps it.
struct Block {
  VARTYPE vt;
  SAFEARRAY sa;
};

// Steps back from the public pointer to the Block around it. This holds only for descriptors
// allocated by SafeArrayCreate; a SAFEARRAY built any other way has no Block in front of it.
Block* block_of(SAFEARRAY* psa) {
  return reinterpret_cast<Block*>(reinterpret_cast<BYTE*>(psa) - offsetof(Block, sa));
}

// Zero marks a type that cannot be an element; SafeArrayCreate refuses it.
ULONG element_size(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

USHORT features_of(VARTYPE vt) {
  USHORT f = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) f |= FADF_BSTR;
  if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
  if (vt == VT_VARIANT) f |= FADF_VARIANT;
  return f;
}

// The index counts from zero, with the lower bound already taken off. No range check happens here,
// so callers must pass an index from index_of or a loop bounded by cElements.
BYTE* element(SAFEARRAY* psa, ULONG index) {
  return static_cast<BYTE*>(psa->pvData) + size_t(index) * psa->cbElements;
}

// Releases what the slots from first up to, but not including, end own. Zeroing them afterwards
// means a second pass over the same slots finds nothing to release.
void free_elements(SAFEARRAY* psa, ULONG first, ULONG end) {
  const VARTYPE vt = block_of(psa)->vt;
  for (ULONG k = first; k < end; ++k) {
    BYTE* e = element(psa, k);
    if (vt == VT_BSTR) {
      BSTR b;
      std::memcpy(&b, e, sizeof b);
      SysFreeString(b);
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      IUnknown* u;
      std::memcpy(&u, e, sizeof u);
      if (u) u->Release();
    } else if (vt == VT_VARIANT) {
      VariantClear(reinterpret_cast<VARIANT*>(e));
    }
  }
  std::memset(element(psa, first), 0, size_t(end - first) * psa->cbElements);
}

// Copies one element value from src into the zeroed or freed slot dst.
HRESULT copy_element(VARTYPE vt, void* dst, const void* src) {
  if (vt == VT_BSTR) {
    BSTR b;
    std::memcpy(&b, src, sizeof b);
    BSTR c = nullptr;
    if (b) {
      // Copying by byte length keeps embedded null characters and an odd number of bytes.
      c = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(b), SysStringByteLen(b));
      if (!c) return E_OUTOFMEMORY;
    }
    std::memcpy(dst, &c, sizeof c);
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    IUnknown* u;
    std::memcpy(&u, src, sizeof u);
    if (u) u->AddRef();
    std::memcpy(dst, &u, sizeof u);
  } else if (vt == VT_VARIANT) {
    // VariantCopy clears its destination first, so dst needs a valid type word before the call.
    VariantInit(static_cast<VARIANT*>(dst));
    return VariantCopy(static_cast<VARIANT*>(dst), static_cast<const VARIANT*>(src));
  } else {
    std::memcpy(dst, src, element_size(vt));
  }
  return S_OK;
}

HRESULT index_of(SAFEARRAY* psa, const LONG* rgIndices, ULONG* index) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  // The subtraction is done in 64 bits because the two LONGs can lie further apart than 32 bits
  // can express. With lower bound 1 and 3 elements, index 3 gives offset 2 and is accepted, while
  // index 4 gives offset 3 and is refused.
  const int64_t off = int64_t(rgIndices[0]) - psa->rgsabound[0].lLbound;
  if (off < 0 || off >= int64_t(psa->rgsabound[0].cElements)) return DISP_E_BADINDEX;
  *index = static_cast<ULONG>(off);
  return S_OK;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  const ULONG size = element_size(vt);
  if (cDims != 1 || !rgsabound || size == 0) return nullptr;
  // The product is formed in 64 bits, so a large count cannot wrap round to a small allocation.
  const uint64_t bytes = uint64_t(rgsabound[0].cElements) * size;
  if (bytes > 0x7FFFFFFFu) return nullptr;
  auto* b = static_cast<Block*>(std::calloc(1, sizeof(Block)));
  if (!b) return nullptr;
  b->vt = vt;
  SAFEARRAY* psa = &b->sa;
  // At least one byte is requested, because calloc may return null for zero bytes and an empty
  // array would then look like a failed allocation.
  psa->pvData = std::calloc(bytes ? bytes : 1, 1);
  if (!psa->pvData) {
    std::free(b);
    return nullptr;
  }
  psa->cDims = 1;
  psa->fFeatures = features_of(vt);
  psa->cbElements = size;
  psa->cLocks = 0;
  psa->rgsabound[0] = rgsabound[0];
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  // A locked array is left whole, since someone may still hold a pointer into its data.
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  free_elements(psa, 0, psa->rgsabound[0].cElements);
  std::free(psa->pvData);
  std::free(block_of(psa));
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  const VARTYPE vt = block_of(psa)->vt;
  SAFEARRAY* copy = SafeArrayCreate(vt, 1, psa->rgsabound);
  if (!copy) return E_OUTOFMEMORY;
  for (ULONG k = 0; k < psa->rgsabound[0].cElements; ++k) {
    const HRESULT hr = copy_element(vt, element(copy, k), element(psa, k));
    // Slots not yet reached are still zero, so destroying the partial copy releases just the
    // elements already copied.
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

// The lock is a count, not mutual exclusion: it blocks destroying and resizing, not access by
// others. Each successful call needs one SafeArrayUnlock.
HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks >= 0xFFFF) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  // The data pointer is handed out only under a lock, so SafeArrayRedim cannot move the block
  // until SafeArrayUnaccessData is called.
  const HRESULT hr = SafeArrayLock(psa);
  *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  *pvt = block_of(psa)->vt;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *plUbound = static_cast<LONG>(int64_t(psa->rgsabound[0].lLbound) + psa->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
  if (!ppvData) return E_INVALIDARG;
  ULONG index;
  const HRESULT hr = index_of(psa, rgIndices, &index);
  if (FAILED(hr)) return hr;
  *ppvData = element(psa, index);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!pv) return E_INVALIDARG;
  ULONG index;
  HRESULT hr = index_of(psa, rgIndices, &index);
  if (FAILED(hr)) return hr;
  // Holding the lock keeps the slot in place while the copy runs, which for objects calls out to
  // AddRef.
  hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = block_of(psa)->vt;
  if (vt == VT_VARIANT) {
    // The destination is taken as uninitialised, as callers pass fresh stack VARIANTs.
    VariantInit(static_cast<VARIANT*>(pv));
    hr = VariantCopy(static_cast<VARIANT*>(pv), reinterpret_cast<VARIANT*>(element(psa, index)));
  } else {
    hr = copy_element(vt, pv, element(psa, index));
  }
  SafeArrayUnlock(psa);
  return hr;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  ULONG index;
  HRESULT hr = index_of(psa, rgIndices, &index);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = block_of(psa)->vt;
  // For strings and objects pv is the value itself, so null is a legal element. For other types pv
  // must point to the value.
  if (!pv && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH) return E_INVALIDARG;
  hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  BYTE* slot = element(psa, index);
  if (vt == VT_VARIANT) {
    // VariantCopy releases the slot's old value itself; copy_element would reset the slot first
    // and lose it.
    hr = VariantCopy(reinterpret_cast<VARIANT*>(slot), static_cast<const VARIANT*>(pv));
  } else if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    // The value is the pointer itself.
    BYTE fresh[sizeof(void*)];
    // The copy is made before the old value is freed. If it fails the slot is unchanged, and
    // storing the very pointer the slot already holds works too.
    hr = copy_element(vt, fresh, &pv);
    if (SUCCEEDED(hr)) {
      free_elements(psa, index, index + 1);
      std::memcpy(slot, fresh, sizeof fresh);
    }
  } else {
    std::memcpy(slot, pv, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
  if (!psa || !psaboundNew) return E_INVALIDARG;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  const ULONG old_count = psa->rgsabound[0].cElements;
  const ULONG new_count = psaboundNew->cElements;
  const uint64_t bytes = uint64_t(new_count) * psa->cbElements;
  if (bytes > 0x7FFFFFFFu) return E_OUTOFMEMORY;
  // The dropped elements must be released while the old block still reaches them. As they are also
  // zeroed, the old bounds remain usable if the realloc below fails.
  if (new_count < old_count) free_elements(psa, new_count, old_count);
  void* data = std::realloc(psa->pvData, bytes ? bytes : 1);
  if (!data) return E_OUTOFMEMORY;
  // The new pointer must be stored before element() is used below, because realloc may have moved
  // the data.
  psa->pvData = data;
  if (new_count > old_count)
    std::memset(element(psa, old_count), 0, size_t(new_count - old_count) * psa->cbElements);
  psa->rgsabound[0] = *psaboundNew;
  return S_OK;
}
