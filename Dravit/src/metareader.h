// CMetaReader: IMetaReader over the platform's media detector, with a graph of its own that finds a
// video stream the detector cannot see.
#pragma once

#include "com/comptr.h"
#include "dravit/metareader.h"
#include "dshow/strmif.h"
#include "mediadet/mediadet.h"
#include "typed_null_renderer/typed_null_renderer.h"

#include <string>

// Calls share the detector's current stream and the fallback type, so the order of calls affects
// the answers. The class takes no lock of its own.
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

  // Meant to run once, straight after construction: it zeroes m_fallback without freeing what it
  // may hold.
  HRESULT FinalConstruct();

 private:
  // A null type only tests whether video can be connected. Otherwise pass an empty record, as its
  // contents are overwritten, not freed.
  HRESULT BuildFallbackGraph(AM_MEDIA_TYPE* type);
  // The index counts from zero among matching pins. On success the caller owns the reference in
  // pin; on failure it is null.
  static HRESULT FindPin(IBaseFilter* filter, PIN_DIRECTION dir, REFGUID major, IPin** pin, int index);
  static HRESULT PinOffersType(IPin* pin, REFGUID major, REFGUID subtype);
  bool fallback_is_video() const;

  // Null before the first successful load and after a file that could not be opened.
  ComPtr<IMediaDet> m_detector;
  // Null if the control could not be created.
  ComPtr<IAMPluginControl> m_plugins;
  std::u16string m_path;
  // All zero unless GetStreamTypes had to look for video itself; LoadFile clears it.
  AM_MEDIA_TYPE m_fallback{};
};
