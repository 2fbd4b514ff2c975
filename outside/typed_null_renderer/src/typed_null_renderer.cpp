// The typed null renderer over the media framework's base classes.
#include "typed_null_renderer/typed_null_renderer.h"

#include <dshow/streams.h>

#include "com/factory.h"

namespace typed_null_renderer {
namespace {

class Renderer;

class InputPin : public CBaseInputPin {
 public:
  InputPin(Renderer* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  STDMETHODIMP Receive(IMediaSample*) override { return S_OK; }

 private:
  Renderer* renderer_;
};

class Renderer : public CBaseFilter, public ITypedNullRenderer {
 public:
  explicit Renderer(LPUNKNOWN outer, HRESULT* phr)
      : CBaseFilter("Typed Null Renderer", outer, &lock_, CLSID_TypedNullRenderer, phr),
        pin_(this, &lock_, phr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_ITypedNullRenderer) return GetInterface(static_cast<ITypedNullRenderer*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

  STDMETHODIMP SetAcceptedType(REFGUID major, REFGUID subtype) override {
    CAutoLock l(&lock_);
    major_ = major;
    subtype_ = subtype;
    typed_ = true;
    return S_OK;
  }
  bool Accepts(const CMediaType& mt) {
    CAutoLock l(&lock_);
    return typed_ && mt.majortype == major_ && (subtype_ == GUID_NULL || mt.subtype == subtype_);
  }

 private:
  CCritSec lock_;
  InputPin pin_;
  GUID major_ = GUID_NULL, subtype_ = GUID_NULL;
  bool typed_ = false;
};

InputPin::InputPin(Renderer* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("Typed null renderer input", filter, lock, phr, u"In"), renderer_(filter) {}

HRESULT InputPin::CheckMediaType(const CMediaType* pmt) {
  return pmt && renderer_->Accepts(*pmt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

CUnknown* create_instance(LPUNKNOWN outer, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* r = new Renderer(outer, &hr);
  if (phr) *phr = hr;
  return r;
}

}  // namespace

HRESULT register_class(DWORD* cookie) {
  auto* factory = new com::ClassFactory(CLSID_TypedNullRenderer, &create_instance);
  factory->AddRef();
  const HRESULT hr = CoRegisterClassObject(CLSID_TypedNullRenderer, static_cast<IClassFactory*>(factory),
                                           CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie);
  factory->Release();
  return hr;
}

}  // namespace typed_null_renderer
