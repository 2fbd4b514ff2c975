// The settings interface of the stand-in filters: a fixed list of integer parameters that SetValue
// stages and CommitChanges puts into effect, in the way hosts drive IModuleConfig. Nothing is
// persisted; no property pages.
#pragma once

#include <IModuleConfig.h>
#include <dshow/streams.h>

#include <vector>

namespace standins {

// One entry of a filter's fixed parameter list. The type is what SetValue converts to and what
// GetValue reports.
struct ParamDef {
  GUID id;
  VARTYPE type;  // VT_I4 or VT_UI4
  LONG default_value;
};

// Each parameter has a value in effect and a staged one. SetValue and ResetToDefaults change only
// the staged one, CommitChanges copies it over, and the filter reads the effective one through
// Value(). The object is a part of its filter and has no lifetime of its own.
class CParams : public IModuleConfig {
 public:
  CParams(IUnknown* owner, REFCLSID clsid, std::vector<ParamDef> defs) : owner_(owner), clsid_(clsid) {
    // Value and staged value both start at the default with nothing pending, so the filter can
    // work without any commit.
    for (const ParamDef& d : defs) params_.push_back(Param{d, d.default_value, d.default_value, false});
  }
  virtual ~CParams() = default;

  // The value in effect (what the filter works with).
  LONG Value(REFGUID id) {
    CAutoLock l(&lock_);
    const Param* p = Find(id);
    // An unknown id reads as 0, the same as a parameter set to 0.
    return p ? p->value : 0;
  }

  // Identity and reference count are those of the owner, so a host that holds this interface keeps
  // the whole filter alive.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }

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
    // Accepts whatever OLE can convert, such as the string "5" for a VT_I4. A failed conversion
    // leaves the staged value untouched.
    HRESULT hr = VariantChangeType(&converted, v, 0, p->def.type);
    if (FAILED(hr)) return hr;
    // For VT_UI4 this reads the same 32 bits as signed: 4294964299 is stored as -2997.
    p->staged = converted.lVal;
    p->pending = true;
    return S_OK;
  }
  STDMETHODIMP GetValue(const GUID* id, VARIANT* v) override {
    if (!id || !v) return E_POINTER;
    CAutoLock l(&lock_);
    Param* p = Find(*id);
    if (!p) return E_INVALIDARG;
    VariantInit(v);
    v->vt = p->def.type;
    // Reports the value in effect; a staged value shows up only after CommitChanges.
    v->lVal = p->value;
    return S_OK;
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
      // Defaults are only staged, so they too need CommitChanges and can be reverted.
      p.staged = p.def.default_value;
      p.pending = true;
    }
    return S_OK;
  }
  STDMETHODIMP EnumParamIDs(LONG* count, GUID* ids) override {
    if (!count) return E_POINTER;
    CAutoLock l(&lock_);
    // Without an array this is a size query: the count comes back with S_FALSE.
    if (!ids) {
      *count = static_cast<LONG>(params_.size());
      return S_FALSE;
    }
    LONG n = 0;
    // Writes no more ids than the array holds; the count then tells how many were written.
    for (; n < *count && n < static_cast<LONG>(params_.size()); ++n) ids[n] = params_[size_t(n)].def.id;
    *count = n;
    return S_OK;
  }
  STDMETHODIMP CommitChanges(VARIANT* reason) override {
    if (reason) VariantInit(reason);
    CAutoLock l(&lock_);
    for (Param& p : params_) {
      // Untouched parameters keep their value. The lock covers the whole loop, so Value() sees no
      // half-made commit between two parameters of one call.
      if (!p.pending) continue;
      p.value = p.staged;
      p.pending = false;
    }
    return S_OK;
  }
  STDMETHODIMP RevertChanges() override {
    CAutoLock l(&lock_);
    // Clearing the flag is enough, since a staged value without it is never copied.
    for (Param& p : params_) p.pending = false;
    return S_OK;
  }
  STDMETHODIMP SaveToRegistry(HKEY, LPCWSTR, BOOL) override { return S_OK; }
  STDMETHODIMP LoadFromRegistry(HKEY, LPCWSTR, BOOL) override { return S_OK; }
  STDMETHODIMP AddCallback(IModuleCallback*) override { return S_OK; }
  STDMETHODIMP RemoveCallback(IModuleCallback*) override { return S_OK; }

 private:
  struct Param {
    ParamDef def;
    LONG value;
    LONG staged;
    bool pending;
  };
  // The caller holds lock_. The pointer stays valid because the list does not change size after
  // construction.
  Param* Find(const GUID& id) {
    for (Param& p : params_)
      if (p.def.id == id) return &p;
    return nullptr;
  }
  // Held without a reference, since counting the filter from its own member would keep it alive
  // for good.
  IUnknown* owner_;
  CLSID clsid_;
  CCritSec lock_;
  std::vector<Param> params_;
};

// Answers IModuleConfig and IPersistStream of a filter with a CParams member.
#define STANDIN_ANSWER_PARAMS(riid, ppv, params)                   \
  if ((riid) == IID_IModuleConfig || (riid) == IID_IPersistStream) \
  return GetInterface(static_cast<IModuleConfig*>(&(params)), (ppv))

}  // namespace standins
