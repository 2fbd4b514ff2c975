// The settings interface of an outside filter: a fixed set of parameters, each a typed value that
// SetValue stages and CommitChanges puts into effect. Enough for hosts that configure the filter
// through IModuleConfig; nothing is persisted.
#pragma once

#include <IModuleConfig.h>
#include <dshow/streams.h>

#include <vector>

namespace ffstandin {

struct ParamDef {
  GUID id;
  VARTYPE type;
  LONG default_value;
};

class CParamStore : public IModuleConfig {
 public:
  CParamStore(IUnknown* owner, REFCLSID clsid, std::vector<ParamDef> defs) : owner_(owner), clsid_(clsid) {
    for (const ParamDef& s : defs) {
      Param p{s, {}, {}, false};
      VariantInit(&p.value);
      VariantInit(&p.staged);
      p.value.vt = s.type;
      if (s.type == VT_R8)
        p.value.dblVal = s.default_value;
      else
        p.value.lVal = s.default_value;
      params_.push_back(p);
    }
  }
  virtual ~CParamStore() {
    for (Param& p : params_) {
      VariantClear(&p.value);
      VariantClear(&p.staged);
    }
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }

  // IPersist(Stream): nothing is kept.
  STDMETHODIMP GetClassID(CLSID* c) override {
    if (!c) return E_POINTER;
    *c = clsid_;
    return S_OK;
  }
  STDMETHODIMP IsDirty() override { return S_FALSE; }
  STDMETHODIMP Load(IStream*) override { return S_OK; }
  STDMETHODIMP Save(IStream*, BOOL) override { return S_OK; }
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    size->QuadPart = 0;
    return S_OK;
  }

  STDMETHODIMP SetValue(const GUID* id, VARIANT* v) override {
    if (!id || !v) return E_POINTER;
    CAutoLock l(&lock_);
    Param* p = Find(*id);
    if (!p) return E_INVALIDARG;
    VARIANT converted;
    VariantInit(&converted);
    HRESULT hr = VariantChangeType(&converted, v, 0, p->def.type);
    if (FAILED(hr)) return hr;
    VariantClear(&p->staged);
    p->staged = converted;
    p->pending = true;
    return S_OK;
  }
  STDMETHODIMP GetValue(const GUID* id, VARIANT* v) override {
    if (!id || !v) return E_POINTER;
    CAutoLock l(&lock_);
    Param* p = Find(*id);
    if (!p) return E_INVALIDARG;
    VariantInit(v);
    return VariantCopy(v, &p->value);
  }
  STDMETHODIMP GetParamConfig(const GUID*, IParamConfig**) override { return E_NOTIMPL; }
  STDMETHODIMP HasParam(const GUID* id) override {
    if (!id) return E_POINTER;
    CAutoLock l(&lock_);
    return Find(*id) ? S_OK : S_FALSE;
  }
  STDMETHODIMP ResetToDefaults() override {
    CAutoLock l(&lock_);
    for (Param& p : params_) {
      VariantClear(&p.staged);
      p.staged.vt = p.def.type;
      if (p.def.type == VT_R8)
        p.staged.dblVal = p.def.default_value;
      else
        p.staged.lVal = p.def.default_value;
      p.pending = true;
    }
    return S_OK;
  }
  STDMETHODIMP EnumParamIDs(LONG* count, GUID* ids) override {
    if (!count) return E_POINTER;
    CAutoLock l(&lock_);
    if (!ids) {
      *count = static_cast<LONG>(params_.size());
      return S_FALSE;
    }
    LONG n = 0;
    for (; n < *count && n < static_cast<LONG>(params_.size()); ++n)
      ids[n] = params_[static_cast<size_t>(n)].def.id;
    *count = n;
    return S_OK;
  }
  STDMETHODIMP CommitChanges(VARIANT* reason) override {
    if (reason) VariantInit(reason);
    CAutoLock l(&lock_);
    for (Param& p : params_) {
      if (!p.pending) continue;
      VariantClear(&p.value);
      p.value = p.staged;
      VariantInit(&p.staged);
      p.pending = false;
    }
    return S_OK;
  }
  STDMETHODIMP RevertChanges() override {
    CAutoLock l(&lock_);
    for (Param& p : params_) {
      VariantClear(&p.staged);
      p.pending = false;
    }
    return S_OK;
  }
  STDMETHODIMP SaveToRegistry(HKEY, LPCWSTR, BOOL) override { return S_OK; }
  STDMETHODIMP LoadFromRegistry(HKEY, LPCWSTR, BOOL) override { return S_OK; }
  STDMETHODIMP AddCallback(IModuleCallback*) override { return S_OK; }
  STDMETHODIMP RemoveCallback(IModuleCallback*) override { return S_OK; }

 private:
  struct Param {
    ParamDef def;
    VARIANT value;
    VARIANT staged;
    bool pending;
  };
  Param* Find(const GUID& id) {
    for (Param& p : params_)
      if (p.def.id == id) return &p;
    return nullptr;
  }
  IUnknown* owner_;
  CLSID clsid_;
  CCritSec lock_;
  std::vector<Param> params_;
};

}  // namespace ffstandin
