// The editing services' media detector (IMediaDet): the audio and video streams of a media file,
// their media types, lengths and frame rates, and frame grabs as packed 24-bit bitmaps.
#pragma once

#include "dshow/strmif.h"

DEFINE_GUID(CLSID_MediaDet, 0x65BD0711, 0x24D2, 0x4FF7, 0x93, 0x24, 0xED, 0x2E, 0x5D, 0x3A, 0xBA, 0xFA);
DEFINE_GUID(IID_IMediaDet, 0x65BD0710, 0x24D2, 0x4FF7, 0x93, 0x24, 0xED, 0x2E, 0x5D, 0x3A, 0xBA, 0xFA);

struct IMediaDet : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Filter(IUnknown** pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Filter(IUnknown* newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_OutputStreams(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentStream(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_CurrentStream(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StreamType(GUID* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StreamTypeB(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StreamLength(double* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Filename(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Filename(BSTR newVal) = 0;
  // pBuffer null: *pBufferSize receives the size of header and pixels. Otherwise the picture at
  // StreamTime (seconds) of the current stream, scaled to Width x Height, bottom-up BGR rows padded
  // to four bytes, after a 40-byte BITMAPINFOHEADER.
  virtual HRESULT STDMETHODCALLTYPE GetBitmapBits(double StreamTime, LONG* pBufferSize, char* pBuffer,
                                                  LONG Width, LONG Height) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteBitmapBits(double StreamTime, LONG Width, LONG Height,
                                                    BSTR Filename) = 0;
  // The caller frees the format block (FreeMediaType).
  virtual HRESULT STDMETHODCALLTYPE get_StreamMediaType(AM_MEDIA_TYPE* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSampleGrabber(IUnknown** ppVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_FrameRate(double* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnterBitmapGrabMode(double SecondsToSeek) = 0;
};

namespace mediadet {
// A new detector with one reference.
HRESULT create(IMediaDet** out);
// Makes CLSID_MediaDet creatable in this process (CoRegisterClassObject); cookie for revoking.
HRESULT register_class(DWORD* cookie);
}  // namespace mediadet
