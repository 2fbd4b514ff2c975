// The typed null renderer over the media framework's base classes: a renderer with one input pin
// "In" that accepts only the media type it was told to (any type until then) and drops what it
// receives.
#include "typed_null_renderer/typed_null_renderer.h"

#include <dshow/streams.h>

#include "com/factory.h"

namespace typed_null_renderer {
namespace {

class CTypedNullRenderer;

class CNullInputPin : public CRenderedInputPin {
 public:
  CNullInputPin(CTypedNullRenderer* f, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;

 private:
  CTypedNullRenderer* owner_;
};

// Holds the accepted type and the single pin. The pin asks back through Accepts whenever a
// connection proposes a type, so the type rule lives here and the pin keeps no copy of it.
class CTypedNullRenderer : public CBaseFilter, public ITypedNullRenderer, public IAMFilterMiscFlags {
 public:
  CTypedNullRenderer(LPUNKNOWN pUnk, HRESULT* phr)
      : CBaseFilter("Typed Null Renderer", pUnk, &lock_, CLSID_TypedNullRenderer, phr),
        pin_(this, &lock_, phr) {}
  ~CTypedNullRenderer() override {
    // Runs before the members are destroyed, so the seeking helper is let go while the pin it was
    // given still exists.
    if (seeking_) seeking_->Release();
  }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ITypedNullRenderer) return GetInterface(static_cast<ITypedNullRenderer*>(this), ppv);
    if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
      CAutoLock l(&lock_);
      // Made at the first request for either seeking interface and reused afterwards. The lock
      // keeps two simultaneous requests from creating two helpers and losing one reference.
      if (!seeking_) {
        HRESULT hr = CreatePosPassThru(GetOwner(), TRUE, &pin_, &seeking_);
        if (FAILED(hr)) return hr;
      }
      return seeking_->QueryInterface(riid, ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  // Both values change under one lock, so Accepts cannot see a new major type with an old subtype.
  // An existing connection is not checked again here.
  STDMETHODIMP SetAcceptedType(REFGUID major, REFGUID subtype) override {
    CAutoLock l(&lock_);
    major_ = major;
    subtype_ = subtype;
    return S_OK;
  }
  bool Accepts(const CMediaType& mt) {
    CAutoLock l(&lock_);
    // A null major type skips this test and leaves the decision to the subtype. If both are null,
    // as at the start, every type passes.
    if (major_ != GUID_NULL && mt.majortype != major_) return false;
    return subtype_ == GUID_NULL || mt.subtype == subtype_;
  }

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

 private:
  CCritSec lock_;
  CNullInputPin pin_;
  // An owned reference, null until seeking is first asked for; the destructor releases it.
  IUnknown* seeking_ = nullptr;
  GUID major_ = GUID_NULL;
  GUID subtype_ = GUID_NULL;
};

// Only stores the pointer, because the filter's constructor is still running at this point and its
// later members are not yet set.
CNullInputPin::CNullInputPin(CTypedNullRenderer* f, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("Typed null renderer input", f, lock, phr, u"In"), owner_(f) {}

HRESULT CNullInputPin::CheckMediaType(const CMediaType* mt) {
  return owner_->Accepts(*mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

}  // namespace

CUnknown* create_instance(LPUNKNOWN outer, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* r = new CTypedNullRenderer(outer, &hr);
  // The constructor's result goes out separately from the object, which is returned in either
  // case.
  if (phr) *phr = hr;
  return r;
}

HRESULT register_class(DWORD* cookie) {
  auto* factory = new com::ClassFactory(CLSID_TypedNullRenderer, &create_instance);
  // Holds the factory during registration. The Release below gives up this reference whether or
  // not registration worked; after success the class table's own reference keeps the factory
  // alive.
  factory->AddRef();
  const HRESULT hr = CoRegisterClassObject(CLSID_TypedNullRenderer, static_cast<IClassFactory*>(factory),
                                           CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie);
  factory->Release();
  return hr;
}

}  // namespace typed_null_renderer
