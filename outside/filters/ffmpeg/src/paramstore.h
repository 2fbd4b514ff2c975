// The settings interface of an outside filter: a fixed set of parameters, each a typed value that
// SetValue stages and CommitChanges puts into effect, telling the registered callbacks which
// parameters changed. The settings are not persisted: the stream and registry forms answer
// E_NOTIMPL rather than claim a save or load that did not happen.
#pragma once

#include <IModuleConfig.h>
#include <dshow/streams.h>

#include <algorithm>
#include <vector>

namespace ffstandin {

// The default is a LONG, so a VT_R8 parameter can only start at a whole number. Any other type is
// stored through lVal and must be one that this member can represent.
struct ParamDef {
  GUID id;
  VARTYPE type;
  LONG default_value;
};

// Lives inside another COM object and shares its identity and lifetime. Each parameter holds a
// value in effect and a staged one; readers see only the first until CommitChanges moves the
// second over it. The lock guards the parameters and the callback list.
class CParamStore : public IModuleConfig {
 public:
  CParamStore(IUnknown* owner, REFCLSID clsid, std::vector<ParamDef> defs) : owner_(owner), clsid_(clsid) {
    for (const ParamDef& s : defs) {
      // Copied into the vector as plain bytes, which is sound because a number owns no memory.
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
  // Reference counts and interface queries go to the owner, so this object never deletes itself.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }

  // IPersist(Stream): nothing is kept.
  STDMETHODIMP GetClassID(CLSID* c) override {
    if (!c) return E_POINTER;
    *c = clsid_;
    return S_OK;
  }
  // Staged values do not count as dirty, since there is nowhere to save them.
  STDMETHODIMP IsDirty() override { return S_FALSE; }
  STDMETHODIMP Load(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP Save(IStream*, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override {
    if (size) size->QuadPart = 0;
    return E_NOTIMPL;
  }

  STDMETHODIMP SetValue(const GUID* id, VARIANT* v) override {
    if (!id || !v) return E_POINTER;
    CAutoLock l(&lock_);
    Param* p = Find(*id);
    if (!p) return E_INVALIDARG;
    VARIANT converted;
    VariantInit(&converted);
    // Converts to the declared type, so a string "5" set on a VT_I4 parameter is staged as the
    // number 5. On failure an earlier staged value stays as it was.
    HRESULT hr = VariantChangeType(&converted, v, 0, p->def.type);
    if (FAILED(hr)) return hr;
    VariantClear(&p->staged);
    // Ownership passes with this plain copy, so converted must not be cleared afterwards.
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
    // Returns the value in effect, even while a newer one is staged.
    return VariantCopy(v, &p->value);
  }
  STDMETHODIMP GetParamConfig(const GUID*, IParamConfig**) override { return E_NOTIMPL; }
  STDMETHODIMP HasParam(const GUID* id) override {
    if (!id) return E_POINTER;
    CAutoLock l(&lock_);
    return Find(*id) ? S_OK : S_FALSE;
  }
  // Only stages the defaults; they take effect at CommitChanges, which then reports every
  // parameter as changed, even those already at their default.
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
    // On entry *count is the room in ids, on return the number written: with five parameters and a
    // count of 3, three are written.
    LONG n = 0;
    for (; n < *count && n < static_cast<LONG>(params_.size()); ++n)
      ids[n] = params_[static_cast<size_t>(n)].def.id;
    *count = n;
    return S_OK;
  }
  STDMETHODIMP CommitChanges(VARIANT* reason) override {
    if (reason) VariantInit(reason);
    std::vector<GUID> changed;
    std::vector<IModuleCallback*> callbacks;
    {
      CAutoLock l(&lock_);
      for (Param& p : params_) {
        if (!p.pending) continue;
        VariantClear(&p.value);
        p.value = p.staged;
        // VariantInit, not VariantClear: value now owns the contents, and clearing would free them
        // under it.
        VariantInit(&p.staged);
        p.pending = false;
        changed.push_back(p.def.id);
      }
      // A copy, so that the list can be walked after the lock is released.
      callbacks = callbacks_;
    }
    // Outside the lock: a callback may read the new values.
    if (!changed.empty())
      for (IModuleCallback* cb : callbacks)
        cb->OnParamsChanged(static_cast<LONG>(changed.size()), changed.data());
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
  STDMETHODIMP SaveToRegistry(HKEY, LPCWSTR, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP LoadFromRegistry(HKEY, LPCWSTR, BOOL) override { return E_NOTIMPL; }
  // As the suite's own settings library: callbacks are not reference-counted; the host removes
  // its callback before releasing it.
  STDMETHODIMP AddCallback(IModuleCallback* cb) override {
    if (!cb) return E_POINTER;
    CAutoLock l(&lock_);
    // Duplicates are kept: a callback added twice is called twice per commit and needs two
    // removals.
    callbacks_.push_back(cb);
    return S_OK;
  }
  STDMETHODIMP RemoveCallback(IModuleCallback* cb) override {
    CAutoLock l(&lock_);
    const auto it = std::find(callbacks_.begin(), callbacks_.end(), cb);
    if (it == callbacks_.end()) return S_FALSE;
    callbacks_.erase(it);
    return S_OK;
  }

 private:
  struct Param {
    ParamDef def;
    VARIANT value;
    // Meaningful only while pending is true; otherwise it is empty.
    VARIANT staged;
    bool pending;
  };
  // The caller must hold lock_. The pointer stays valid because params_ does not grow after
  // construction.
  Param* Find(const GUID& id) {
    for (Param& p : params_)
      if (p.def.id == id) return &p;
    return nullptr;
  }
  // Not reference-counted here, so the owner must outlive this object.
  IUnknown* owner_;
  CLSID clsid_;
  CCritSec lock_;
  std::vector<Param> params_;
  std::vector<IModuleCallback*> callbacks_;
};

}  // namespace ffstandin
