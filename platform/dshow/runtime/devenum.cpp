// System device enumerator: the filters registered in a category, each as a moniker whose property
// bag holds "FriendlyName" and "CLSID" and which binds to the filter by its class identifier.
#include <dshow/devenum.h>

#include <vector>

#include "runtime.h"

namespace dshow_runtime {
namespace {

class CDevicePropertyBag : public CUnknown, public IPropertyBag {
 public:
  explicit CDevicePropertyBag(const FilterRecord& rec)
      : CUnknown("Device property bag", nullptr), rec_(rec) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IPropertyBag) return GetInterface(static_cast<IPropertyBag*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP Read(LPCOLESTR name, VARIANT* var, IErrorLog*) override {
    if (!name || !var) return E_POINTER;
    std::u16string text;
    std::u16string prop(name);
    if (prop == u"FriendlyName") {
      text = rec_.name;
    } else if (prop == u"CLSID") {
      WCHAR buf[64];
      StringFromGUID2(rec_.clsid, buf, 64);
      text = buf;
    } else {
      return E_INVALIDARG;
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text.c_str());
    if (!v.bstrVal) return E_OUTOFMEMORY;
    // The caller's VARIANT only says which type it wants (VT_EMPTY: the stored one); its value is
    // not initialised and is overwritten.
    VARTYPE want = var->vt;
    if (want == VT_EMPTY || want == VT_BSTR) {
      *var = v;
      return S_OK;
    }
    VariantInit(var);
    HRESULT hr = VariantChangeType(var, &v, 0, want);
    VariantClear(&v);
    return hr;
  }
  STDMETHODIMP Write(LPCOLESTR, VARIANT*) override { return E_FAIL; }

 private:
  FilterRecord rec_;
};

class CDeviceMoniker : public CUnknown, public IMoniker {
 public:
  explicit CDeviceMoniker(const FilterRecord& rec) : CUnknown("Device moniker", nullptr), rec_(rec) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMoniker || riid == IID_IPersistStream || riid == IID_IPersist)
      return GetInterface(static_cast<IMoniker*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // IPersist / IPersistStream
  STDMETHODIMP GetClassID(CLSID* c) override {
    if (!c) return E_POINTER;
    *c = CLSID_SystemDeviceEnum;
    return S_OK;
  }
  STDMETHODIMP IsDirty() override { return S_FALSE; }
  STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP Save(IStream*, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  // IMoniker
  STDMETHODIMP BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return CoCreateInstance(rec_.clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
  }
  STDMETHODIMP BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IPropertyBag) return E_NOINTERFACE;
    auto* bag = new CDevicePropertyBag(rec_);
    bag->NonDelegatingAddRef();
    HRESULT hr = bag->NonDelegatingQueryInterface(riid, ppv);
    bag->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP Enum(BOOL, IEnumMoniker** pp) override {
    if (pp) *pp = nullptr;
    return S_OK;
  }
  STDMETHODIMP IsEqual(IMoniker* other) override { return other == this ? S_OK : S_FALSE; }
  STDMETHODIMP Hash(DWORD* h) override {
    if (!h) return E_POINTER;
    *h = rec_.clsid.Data1;
    return S_OK;
  }
  STDMETHODIMP IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_FALSE; }
  STDMETHODIMP GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  STDMETHODIMP Inverse(IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
    if (!name) return E_POINTER;
    WCHAR cat[64], cls[64];
    StringFromGUID2(rec_.category, cat, 64);
    StringFromGUID2(rec_.clsid, cls, 64);
    std::u16string text = u"@device:sw:" + std::u16string(cat) + u"\\" + std::u16string(cls);
    return AMGetWideString(text.c_str(), name);
  }
  STDMETHODIMP ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP IsSystemMoniker(DWORD* kind) override {
    if (kind) *kind = 0;
    return S_FALSE;
  }

 private:
  FilterRecord rec_;
};

class CMonikerList : public CUnknown, public IEnumMoniker {
 public:
  explicit CMonikerList(std::vector<FilterRecord> recs)
      : CUnknown("Device moniker list", nullptr), recs_(std::move(recs)) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IEnumMoniker) return GetInterface(static_cast<IEnumMoniker*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP Next(ULONG count, IMoniker** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    ULONG n = 0;
    while (n < count && pos_ < recs_.size()) {
      auto* m = new CDeviceMoniker(recs_[pos_++]);
      m->NonDelegatingAddRef();
      out[n++] = static_cast<IMoniker*>(m);
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    pos_ += count;
    if (pos_ <= recs_.size()) return S_OK;
    pos_ = recs_.size();
    return S_FALSE;
  }
  STDMETHODIMP Reset() override {
    pos_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumMoniker** pp) override {
    if (!pp) return E_POINTER;
    auto* e = new CMonikerList(recs_);
    e->pos_ = pos_;
    e->NonDelegatingAddRef();
    *pp = e;
    return S_OK;
  }

 private:
  std::vector<FilterRecord> recs_;
  size_t pos_ = 0;
};

class CSystemDeviceEnum : public CUnknown, public ICreateDevEnum {
 public:
  CSystemDeviceEnum(LPUNKNOWN pUnk, HRESULT* phr) : CUnknown("System device enumerator", pUnk, phr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ICreateDevEnum) return GetInterface(static_cast<ICreateDevEnum*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP CreateClassEnumerator(REFCLSID category, IEnumMoniker** pp, DWORD) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    std::vector<FilterRecord> recs = ReadFilterRecords(&category);
    if (recs.empty()) return S_FALSE;
    auto* e = new CMonikerList(std::move(recs));
    e->NonDelegatingAddRef();
    *pp = e;
    return S_OK;
  }
};

}  // namespace

CUnknown* CreateSystemDeviceEnum(LPUNKNOWN pUnk, HRESULT* phr) { return new CSystemDeviceEnum(pUnk, phr); }

}  // namespace dshow_runtime
