// CMediaType: an AM_MEDIA_TYPE that owns its format block.
#pragma once

#include <dshow/strmif.h>

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* majortype);
  CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr = nullptr);
  CMediaType(const CMediaType& rt, HRESULT* phr = nullptr);
  ~CMediaType();

  CMediaType& operator=(const CMediaType& rt);
  CMediaType& operator=(const AM_MEDIA_TYPE& rt);
  bool operator==(const CMediaType& rt) const;
  bool operator!=(const CMediaType& rt) const { return !(*this == rt); }

  HRESULT Set(const CMediaType& rt);
  HRESULT Set(const AM_MEDIA_TYPE& rt);
  BOOL IsValid() const { return !IsEqualGUID(majortype, GUID_NULL); }

  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* p) { majortype = *p; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* p) { subtype = *p; }
  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }
  void SetSampleSize(ULONG sz);
  void SetVariableSize() { bFixedSizeSamples = FALSE; }
  void SetTemporalCompression(BOOL b) { bTemporalCompression = b; }

  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* p) { formattype = *p; }
  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // Replaces the format block by a copy of the given bytes.
  BOOL SetFormat(const BYTE* pFormat, ULONG length);
  void ResetFormatBuffer();
  // Makes the format block `length` bytes long (keeping what fits); null on failure.
  BYTE* AllocFormatBuffer(ULONG length);
  BYTE* ReallocFormatBuffer(ULONG length);
  void InitMediaType();
  // Major type, subtype and format type equal, and the format blocks equal.
  BOOL MatchesPartial(const CMediaType* ppartial) const;
  BOOL IsPartiallySpecified() const;
};

// Helpers over plain AM_MEDIA_TYPE records (task-allocated blocks).
void FreeMediaType(AM_MEDIA_TYPE& mt);
void DeleteMediaType(AM_MEDIA_TYPE* pmt);
HRESULT CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc);
