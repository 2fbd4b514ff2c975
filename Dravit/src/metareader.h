// CMetaReader: IMetaReader over the platform's media detector, with a graph of its own that finds a
// video stream the detector cannot see.
#pragma once

#include "dravit/metareader.h"
#include "dshow/strmif.h"
#include "mediadet/mediadet.h"

#include <string>

DEFINE_GUID(CLSID_TypedNullRenderer, 0xD54CE642, 0x6ABA, 0x4C17, 0xAA, 0x17, 0xD7, 0x12, 0xE9, 0xAE, 0x80,
            0x36);
DEFINE_GUID(IID_ITypedNullRenderer, 0xE8AABCBF, 0x4EEF, 0x429A, 0xBA, 0x13, 0x28, 0x80, 0x57, 0x8C, 0xB3,
            0x12);

// The outside null renderer that accepts the media types it is told to.
struct ITypedNullRenderer : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetAcceptedType(REFGUID majortype, REFGUID subtype) = 0;
};

class CMetaReader final : public CUnknown, public IMetaReader {
 public:
  // Runs the construction steps (preferred decoders); never fails.
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);
  CMetaReader(LPUNKNOWN outer);
  ~CMetaReader() override;
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
  STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                             DISPID* rgDispId) override;
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  // IMetaReader
  STDMETHODIMP LoadFile(BSTR bstrFilePath) override;
  STDMETHODIMP GetStreamLength(double* pfLengthInSeconds) override;
  STDMETHODIMP GetVideoFormat(SHORT* pnFrameWidth, SHORT* pnFrameHeight) override;
  STDMETHODIMP GetThumbNail(double fPositionInSeconds, SHORT nThumbWidth, SHORT nThumbHeight,
                            SAFEARRAY** ppsaBuffer) override;
  STDMETHODIMP GetStreamTypes(VARIANT_BOOL* pvbHasVideo, VARIANT_BOOL* pvbHasAudio) override;
  STDMETHODIMP GetAudioFormat(LONG* pnSamplesPerSec, SHORT* pnChannels, SHORT* pnBitsPerSample) override;
  STDMETHODIMP GetVideoFrameRate(double* pfFrameRate) override;

  HRESULT FinalConstruct();

 private:
  HRESULT BuildFallbackGraph(AM_MEDIA_TYPE* type);
  static HRESULT FindPin(IBaseFilter* filter, PIN_DIRECTION dir, REFGUID major, IPin** pin, int index);
  static HRESULT PinOffersType(IPin* pin, REFGUID major, REFGUID subtype);
  bool fallback_is_video() const;

  IMediaDet* m_detector = nullptr;
  IAMPluginControl* m_plugins = nullptr;
  std::u16string m_path;
  AM_MEDIA_TYPE m_fallback{};
};
