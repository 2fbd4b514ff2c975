// The metadata reader's class and interface, as clients of the Dravit server see them.
#pragma once

#include "com/bstr.h"
#include "com/safearray.h"
#include "com/unknown.h"
#include "com/variant.h"

DEFINE_GUID(LIBID_DravitLib, 0x6C928E37, 0xAD5A, 0x47C4, 0xB3, 0x8B, 0x92, 0xA4, 0x5E, 0x42, 0xA8, 0x48);
DEFINE_GUID(CLSID_MetaReader, 0x1A142553, 0xC7DE, 0x4C38, 0x80, 0xE7, 0xCF, 0xA6, 0xCD, 0xF5, 0xF2, 0x0D);
DEFINE_GUID(IID_IMetaReader, 0xC771CC0B, 0xBF97, 0x41B5, 0xBB, 0x81, 0x00, 0x95, 0x6A, 0x9B, 0xB9, 0x28);
DEFINE_GUID(APPID_Dravit, 0xD72D4078, 0x51A7, 0x4C5A, 0xA7, 0x9E, 0x05, 0x08, 0x21, 0x04, 0x6B, 0xC5);

// Dispatch identifiers of the operations.
enum : DISPID {
  // Late-bound clients pass these numbers to Invoke, and find_method looks for an exact match, so
  // an existing operation has to keep its number.
  DISPID_MR_LoadFile = 1,
  DISPID_MR_GetStreamLength = 2,
  DISPID_MR_GetVideoFormat = 3,
  DISPID_MR_GetThumbNail = 4,
  DISPID_MR_GetStreamTypes = 5,
  DISPID_MR_GetAudioFormat = 6,
  DISPID_MR_GetVideoFrameRate = 7,
};

// The order of declaration fixes the vtable slots, which start after the seven of IDispatch.
// GetFuncDesc works out each slot from the row number in kMethods, so both lists need the same
// order: LoadFile is slot 7, GetVideoFrameRate slot 13.
struct IMetaReader : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE LoadFile(BSTR bstrFilePath) = 0;
  // The table marks this value as the return value, so a late-bound caller passes no argument and
  // reads it from the result.
  virtual HRESULT STDMETHODCALLTYPE GetStreamLength(double* pfLengthInSeconds) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVideoFormat(SHORT* pnFrameWidth, SHORT* pnFrameHeight) = 0;
  // ppsaBuffer: a ThumbnailDib, a VT_UI1 vector with lower bound 0: 40-byte BITMAPINFOHEADER, then pixels.
  virtual HRESULT STDMETHODCALLTYPE GetThumbNail(double fPositionInSeconds, SHORT nThumbWidth,
                                                 SHORT nThumbHeight, SAFEARRAY** ppsaBuffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamTypes(VARIANT_BOOL* pvbHasVideo, VARIANT_BOOL* pvbHasAudio) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAudioFormat(LONG* pnSamplesPerSec, SHORT* pnChannels,
                                                   SHORT* pnBitsPerSample) = 0;
  // Described as a plain out parameter, so a late-bound caller has to pass a reference.
  virtual HRESULT STDMETHODCALLTYPE GetVideoFrameRate(double* pfFrameRate) = 0;
};
