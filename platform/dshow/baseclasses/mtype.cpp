/*
 * Manages the memory and the reference that a DirectShow media type holds: a format block from
 * CoTaskMemAlloc, and pUnk. CMediaType wraps the plain structure and leaves copying and cleanup to
 * the free functions at the end, which also serve callers holding a bare AM_MEDIA_TYPE. A copy
 * gets a format block of its own, so cbFormat and pbFormat have to change together.
 */
#include "mtype.h"

#include <cstring>

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* type) {
  InitMediaType();
  majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr) {
  // Set frees the old contents first, so the fields must be zeroed before it runs or FreeMediaType
  // would act on stray pointers.
  InitMediaType();
  HRESULT hr = Set(rt);
  // Written only on failure, so the caller has to preset it to a success code.
  if (phr && FAILED(hr)) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& rt, HRESULT* phr) : AM_MEDIA_TYPE() {
  InitMediaType();
  HRESULT hr = Set(rt);
  if (phr && FAILED(hr)) *phr = hr;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const CMediaType& rt) {
  Set(rt);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rt) {
  Set(rt);
  return *this;
}

// Sample size, flags and pUnk take no part in equality. The lengths are compared before the bytes,
// which keeps memcmp inside both blocks.
bool CMediaType::operator==(const CMediaType& rt) const {
  return IsEqualGUID(majortype, rt.majortype) && IsEqualGUID(subtype, rt.subtype) &&
         IsEqualGUID(formattype, rt.formattype) && cbFormat == rt.cbFormat &&
         (cbFormat == 0 || std::memcmp(pbFormat, rt.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const CMediaType& rt) { return Set(static_cast<const AM_MEDIA_TYPE&>(rt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rt) {
  // Without this test, self-assignment would free the block it is about to copy.
  if (&rt == this) return S_OK;
  FreeMediaType(*this);
  HRESULT hr = CopyMediaType(this, &rt);
  if (FAILED(hr)) return E_OUTOFMEMORY;
  return S_OK;
}

void CMediaType::SetSampleSize(ULONG sz) {
  if (sz == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
  }
}

BOOL CMediaType::SetFormat(const BYTE* pformat, ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return TRUE;
  }
  if (!AllocFormatBuffer(length)) return FALSE;
  std::memcpy(pbFormat, pformat, length);
  return TRUE;
}

void CMediaType::ResetFormatBuffer() {
  if (pbFormat) CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  if (cbFormat == length) return pbFormat;
  BYTE* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
  // On failure the old block and its length stay as they were.
  if (!p) return nullptr;
  if (pbFormat) CoTaskMemFree(pbFormat);
  pbFormat = p;
  cbFormat = length;
  return p;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (cbFormat == length) return pbFormat;
  BYTE* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!p) return nullptr;
  if (pbFormat) {
    // Growing from 40 to 88 bytes copies 40 and leaves the last 48 uninitialised; shrinking cuts
    // off the tail.
    std::memcpy(p, pbFormat, cbFormat < length ? cbFormat : length);
    CoTaskMemFree(pbFormat);
  }
  pbFormat = p;
  cbFormat = length;
  return p;
}

// Overwrites the pointers without freeing them, so it suits only an object that holds nothing yet.
void CMediaType::InitMediaType() {
  std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
  lSampleSize = 1;
  bFixedSizeSamples = TRUE;
}

BOOL CMediaType::IsPartiallySpecified() const {
  return IsEqualGUID(majortype, GUID_NULL) || IsEqualGUID(formattype, GUID_NULL);
}

// A GUID_NULL field in p matches anything. The format block is compared only if p names a format
// type.
BOOL CMediaType::MatchesPartial(const CMediaType* p) const {
  if (!IsEqualGUID(p->majortype, GUID_NULL) && !IsEqualGUID(majortype, p->majortype)) return FALSE;
  if (!IsEqualGUID(p->subtype, GUID_NULL) && !IsEqualGUID(subtype, p->subtype)) return FALSE;
  if (!IsEqualGUID(p->formattype, GUID_NULL)) {
    if (!IsEqualGUID(formattype, p->formattype)) return FALSE;
    if (cbFormat != p->cbFormat) return FALSE;
    if (cbFormat && std::memcmp(pbFormat, p->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}

void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat) {
    CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
  }
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

// Overwrites dst without freeing it, so the caller must have emptied it.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src) {
  *dst = *src;
  if (src->cbFormat != 0 && src->pbFormat) {
    dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
    if (!dst->pbFormat) {
      dst->cbFormat = 0;
      // No reference was taken yet, so the copied pointer is cleared to keep a later FreeMediaType
      // from releasing the source's reference.
      dst->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
  } else {
    dst->pbFormat = nullptr;
    dst->cbFormat = 0;
  }
  if (dst->pUnk) dst->pUnk->AddRef();
  return S_OK;
}

// The caller owns the result and gives it back through DeleteMediaType.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src) {
  auto* p = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!p) return nullptr;
  if (FAILED(CopyMediaType(p, src))) {
    CoTaskMemFree(p);
    return nullptr;
  }
  return p;
}
