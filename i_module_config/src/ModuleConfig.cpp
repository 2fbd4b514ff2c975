/*
 * Keeps a module's parameters and moves their values between callers, the module and storage.
 * SetValue normally only stages a value; CommitChanges hands the ids of the changed parameters to
 * ApplyParams in one call, clears their flags if that succeeds, and tells the callbacks. Load and
 * ResetToDefaults stage values the same way, while RevertChanges puts the value in effect back
 * over the staged one. Settings are stored either as one binary stream made by Save or as registry
 * values named after the parameters. Both forms carry a settings version that CheckSettingsVersion
 * must accept before stored values are used.
 */
#include "ModuleConfig.h"

#include <com/comptr.h>

#include <algorithm>
#include <new>

#include "ModulePersist.h"

namespace ModuleConfig {

namespace {

// One entry of a settings stream as read, before anything is applied.
struct StreamEntry {
  GUID id;
  // Owned by the entry: it may hold a text or an interface reference, which clear_entries
  // releases.
  VARIANT value;
  BOOL visible;
};

// VARIANT has no destructor, so emptying the vector alone would leak what the values hold.
void clear_entries(std::vector<StreamEntry>& entries) {
  for (StreamEntry& e : entries) VariantClear(&e.value);
  entries.clear();
}

}  // namespace

// The class id is kept as a pointer, so the CLSID must outlive this object; with null, GetClassID
// reports GUID_NULL.
CModuleConfig::CModuleConfig(const CLSID* clsid, LONG settingsVersion)
    : m_pClassID(clsid), m_bDirty(0), m_nSettingsVersion(settingsVersion) {}

CModuleConfig::~CModuleConfig() {
  // Parameters go whatever their reference count: references handed out die with the filter.
  for (CBaseParam* p : m_Params) delete p;
  m_Params.clear();
  m_Callbacks.clear();
}

BOOL CModuleConfig::IsParamTransient(const GUID*) { return FALSE; }

// Ownership passes to the list, whose entries the destructor deletes; the caller must not delete
// the parameter. Ids are not compared here, and of two parameters with the same id FindParam
// returns the one added first.
HRESULT CModuleConfig::AddParam(CBaseParam* param) {
  if (!param) return E_POINTER;
  m_Params.push_back(param);
  return S_OK;
}

CBaseParam* CModuleConfig::FindParam(const GUID* pParamID) const {
  if (!pParamID) return nullptr;
  for (CBaseParam* p : m_Params)
    if (p->ParamID() == *pParamID) return p;
  return nullptr;
}

HRESULT CModuleConfig::NotifyCallbacks(LONG count, const GUID* ids) {
  // A callback may remove itself while it is told.
  const std::vector<IModuleCallback*> callbacks = m_Callbacks;
  for (IModuleCallback* cb : callbacks)
    if (cb) cb->OnParamsChanged(count, ids);
  return S_OK;
}

HRESULT CModuleConfig::SetValidValues(const GUID* pParamID, LONG count, VARIANT* values, BSTR* names) {
  if (!pParamID) return E_POINTER;
  CBaseParam* p = FindParam(pParamID);
  if (!p) return E_UNEXPECTED;
  return p->SetValidValues(count, values, names);
}

// ---- IPersist, IPersistStream ----

STDMETHODIMP CModuleConfig::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = m_pClassID ? *m_pClassID : GUID_NULL;
  return S_OK;
}

STDMETHODIMP CModuleConfig::IsDirty() { return m_bDirty ? S_OK : S_FALSE; }

// An upper bound: transient parameters are counted here although Save leaves them out.
STDMETHODIMP CModuleConfig::GetSizeMax(ULARGE_INTEGER* pcbSize) {
  if (!pcbSize) return E_POINTER;
  // The header that Save writes: a 16-byte GUID, then the version and the entry count as 32-bit
  // integers, 16 + 4 + 4 = 24.
  DWORD size = 24;
  for (CBaseParam* p : m_Params)
    if (!p->IsReadOnly()) size += p->GetPersistSize();
  pcbSize->QuadPart = size;
  return S_OK;
}

STDMETHODIMP CModuleConfig::Save(IStream* pStm, BOOL) {
  if (!pStm) return E_POINTER;
  CVariantStream out(pStm);
  out.WriteGUID(GUID_SettingsStream);
  out.WriteInt32(m_nSettingsVersion);

  struct Saved {
    CBaseParam* param;
    VARIANT value;
  };
  // The entry count precedes the entries in the stream, and it is known only once each parameter
  // has been asked for its value. The values are therefore collected first and written afterwards.
  std::vector<Saved> saved;
  for (CBaseParam* p : m_Params) {
    if (p->IsReadOnly() || IsParamTransient(&p->ParamID())) continue;
    VARIANT v;
    VariantInit(&v);
    v.llVal = 0;
    // TRUE asks for the value in effect, so a text that is staged but not committed is not saved.
    // A parameter that cannot give a value, such as an interface parameter holding null, is left
    // out of the count as well.
    if (FAILED(p->GetValue(&v, TRUE))) continue;
    if (v.vt == VT_VOID || v.vt == VT_PTR || v.vt == VT_UINT_PTR) {
      VariantClear(&v);
      continue;
    }
    saved.push_back({p, v});
  }
  out.WriteInt32(static_cast<LONG>(saved.size()));
  for (Saved& s : saved) {
    out.WriteGUID(s.param->ParamID());
    out.WriteVariant(s.value);
    out.WriteFlag(s.param->IsVisible());
    VariantClear(&s.value);
  }
  // A stream that refused bytes holds a truncated copy: the caller must not keep it.
  return out.WriteStatus();
}

STDMETHODIMP CModuleConfig::Load(IStream* pStm) {
  if (!pStm) return E_POINTER;
  CVariantStream in(pStm);
  // Reads must follow the order in which Save writes: tag, version, count, then id, value and
  // visibility for each entry.
  GUID tag;
  LONG version;
  if (!in.ReadGUID(&tag) || !in.ReadInt32(&version)) return E_FAIL;
  if (tag != GUID_SettingsStream) return E_FAIL;
  // CheckSettingsVersion takes no argument and judges the member, so the stored version has to be
  // put there first. Each failure from here on must restore the old number.
  const LONG oldVersion = m_nSettingsVersion;
  m_nSettingsVersion = version;
  if (CheckSettingsVersion() != S_OK) {
    m_nSettingsVersion = oldVersion;
    return E_FAIL;
  }

  // Everything is read and checked before any value is applied: a damaged stream changes nothing.
  LONG count;
  std::vector<StreamEntry> entries;
  // The count serves only as a loop limit and no memory is reserved from it, so a damaged, huge
  // count ends at the first read that fails. A negative one is rejected at once.
  bool ok = in.ReadInt32(&count) && count >= 0;
  for (LONG i = 0; ok && i < count; ++i) {
    StreamEntry e{};
    if (!in.ReadGUID(&e.id) || !in.ReadVariant(&e.value)) {
      ok = false;
      break;
    }
    if (!in.ReadFlag(&e.visible)) {
      VariantClear(&e.value);
      ok = false;
      break;
    }
    // The copy is bitwise and takes over the value's contents; e must not be cleared after this.
    entries.push_back(e);
  }
  if (!ok) {
    clear_entries(entries);
    m_nSettingsVersion = oldVersion;
    return E_FAIL;
  }

  for (StreamEntry& e : entries) {
    CBaseParam* p = FindParam(&e.id);
    // An id this module does not have is skipped, so a stream with extra parameters still loads.
    if (!p) continue;
    // A value the parameter refuses is dropped; the rest still loads.
    if (e.value.vt != VT_EMPTY) p->SetValue(&e.value, FALSE);
    p->StoreVisible(e.visible);
  }
  clear_entries(entries);
  // The loop above only staged values; this hands them to ApplyParams together, so the module sees
  // one change instead of one for each entry.
  CommitChanges(nullptr);
  return S_OK;
}

// ---- IModuleConfig ----

STDMETHODIMP CModuleConfig::SetValue(const GUID* pParamID, VARIANT* pValue) {
  if (!pParamID || !pValue) return E_POINTER;
  CBaseParam* p = FindParam(pParamID);
  if (!p) return E_UNEXPECTED;
  return p->SetValue(pValue, FALSE);
}

STDMETHODIMP CModuleConfig::GetValue(const GUID* pParamID, VARIANT* pValue) {
  if (!pParamID || !pValue) return E_POINTER;
  // The old contents are overwritten, not released: the caller must clear a VARIANT that still
  // owns something. On failure it gets VT_EMPTY back.
  pValue->vt = VT_EMPTY;
  pValue->llVal = 0;
  CBaseParam* p = FindParam(pParamID);
  if (!p) return E_INVALIDARG;
  return p->GetValue(pValue, TRUE);
}

STDMETHODIMP CModuleConfig::GetParamConfig(const GUID* pParamID, IParamConfig** pValue) {
  if (!pValue) return E_POINTER;
  CBaseParam* p = FindParam(pParamID);
  if (!p) {
    *pValue = nullptr;
    return E_INVALIDARG;
  }
  // This reference belongs to the caller, who must release it.
  p->AddRef();
  *pValue = p;
  return S_OK;
}

STDMETHODIMP CModuleConfig::HasParam(const GUID* pParamID) {
  if (!pParamID) return E_POINTER;
  return FindParam(pParamID) ? S_OK : S_FALSE;
}

// Stages each writable parameter's default and applies all accepted ones in a single call. The
// changed flags are cleared only when ApplyParams succeeds, so after a refusal the parameters stay
// marked and a later CommitChanges offers them again.
STDMETHODIMP CModuleConfig::ResetToDefaults() {
  HRESULT hr = S_OK;
  try {
    std::vector<GUID> ids;
    std::vector<CBaseParam*> recorded;
    ids.reserve(m_Params.size());
    recorded.reserve(m_Params.size());
    for (CBaseParam* p : m_Params) {
      if (p->IsReadOnly()) continue;
      VARIANT v;
      VariantInit(&v);
      hr = p->GetDefaultValue(&v);
      // The default is checked against the parameter's own named values and range.
      if (SUCCEEDED(hr)) hr = p->SetValue(&v, FALSE);
      VariantClear(&v);
      if (FAILED(hr)) continue;
      ids.push_back(p->ParamID());
      recorded.push_back(p);
    }
    if (!recorded.empty()) {
      hr = ApplyParams(static_cast<LONG>(ids.size()), ids.data(), nullptr);
      if (SUCCEEDED(hr))
        for (CBaseParam* p : recorded) p->ClearChanged();
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

// Meant to be called twice: once to learn the count, once to fetch. With 5 parameters and room for
// 3, the count becomes 5, the array stays untouched and the result is S_FALSE.
STDMETHODIMP CModuleConfig::EnumParamIDs(LONG* pNumParams, GUID* pParamIDs) {
  if (!pNumParams) return E_POINTER;
  const LONG n = static_cast<LONG>(m_Params.size());
  if (!pParamIDs || *pNumParams < n) {
    *pNumParams = n;
    return S_FALSE;
  }
  for (LONG i = 0; i < n; ++i) pParamIDs[i] = m_Params[i]->ParamID();
  *pNumParams = n;
  return S_OK;
}

STDMETHODIMP CModuleConfig::CommitChanges(VARIANT* pReason) {
  HRESULT hr = S_OK;
  try {
    // Both id lists are built before anything is applied, because ClearChanged wipes the flags
    // that select them.
    std::vector<GUID> applyIds, notifyIds;
    std::vector<CBaseParam*> applied;
    applyIds.reserve(m_Params.size());
    notifyIds.reserve(m_Params.size());
    applied.reserve(m_Params.size());
    for (CBaseParam* p : m_Params) {
      if (!p->IsReadOnly() && p->IsChanged()) {
        applyIds.push_back(p->ParamID());
        applied.push_back(p);
      }
      // Read-only parameters are measurements: observers hear about them at every commit.
      if (p->IsChanged() || p->IsReadOnly()) notifyIds.push_back(p->ParamID());
    }
    if (!applied.empty()) {
      hr = ApplyParams(static_cast<LONG>(applyIds.size()), applyIds.data(), pReason);
      if (SUCCEEDED(hr)) {
        for (CBaseParam* p : applied) p->ClearChanged();
        // The reason is consumed only on success; after a refusal the caller still has it for
        // another attempt.
        if (pReason) VariantClear(pReason);
      }
    }
    if (!notifyIds.empty()) NotifyCallbacks(static_cast<LONG>(notifyIds.size()), notifyIds.data());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

STDMETHODIMP CModuleConfig::RevertChanges() {
  HRESULT hr = S_OK;
  try {
    std::vector<GUID> ids;
    std::vector<CBaseParam*> recorded;
    ids.reserve(m_Params.size());
    recorded.reserve(m_Params.size());
    for (CBaseParam* p : m_Params) {
      if (!p->IsChanged()) continue;
      // Set directly rather than through SetValue, which would keep the staged value pending
      // when the value in effect is an empty text or no longer among the named values.
      if (!p->IsReadOnly()) p->RevertPending();
      ids.push_back(p->ParamID());
      recorded.push_back(p);
    }
    if (!recorded.empty()) {
      // The module is told again even though the values are the ones already in effect, since
      // ApplyParams is its only notice that the staged ones are gone.
      hr = ApplyParams(static_cast<LONG>(ids.size()), ids.data(), nullptr);
      if (SUCCEEDED(hr))
        for (CBaseParam* p : recorded) p->ClearChanged();
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

STDMETHODIMP CModuleConfig::SaveToRegistry(HKEY hKeyRoot, LPCWSTR pszKeyName, BOOL bPreferReadable) {
  return bPreferReadable ? SaveToRegistryValues(hKeyRoot, pszKeyName)
                         : SaveToRegistryStream(hKeyRoot, pszKeyName);
}

STDMETHODIMP CModuleConfig::LoadFromRegistry(HKEY hKeyRoot, LPCWSTR pszKeyName, BOOL bPreferReadable) {
  return bPreferReadable ? LoadFromRegistryValues(hKeyRoot, pszKeyName)
                         : LoadFromRegistryStream(hKeyRoot, pszKeyName);
}

// No reference is taken, so a callback must be removed before it is destroyed. One added twice is
// told twice, and a single RemoveCallback drops both entries.
STDMETHODIMP CModuleConfig::AddCallback(IModuleCallback* pCallback) {
  m_Callbacks.push_back(pCallback);
  return S_OK;
}

STDMETHODIMP CModuleConfig::RemoveCallback(IModuleCallback* pCallback) {
  m_Callbacks.erase(std::remove(m_Callbacks.begin(), m_Callbacks.end(), pCallback), m_Callbacks.end());
  return S_OK;
}

// ---- Registry forms ----

HRESULT CModuleConfig::SaveToRegistryValues(HKEY hKeyRoot, LPCWSTR pszKeyName) {
  CRegistryKey key;
  const LONG opened = key.Open(hKeyRoot, pszKeyName, CRegistryKey::CreateOrOpen);
  if (opened != ERROR_SUCCESS) return HRESULT_FROM_WIN32(opened);
  // Every value is attempted; the first failure is reported.
  LONG first = key.SetDword(u"Settings Version", static_cast<DWORD>(m_nSettingsVersion));
  for (CBaseParam* p : m_Params) {
    // The name serves as the registry value name, so a nameless parameter cannot be stored in this
    // form.
    if (p->IsReadOnly() || p->Name().length() == 0 || IsParamTransient(&p->ParamID())) continue;
    VARIANT v;
    VariantInit(&v);
    if (FAILED(p->GetValue(&v, TRUE))) continue;
    const LONG e = key.WriteVariant(p->Name().c_str(), v);
    // ERROR_NOT_SUPPORTED does not count as a failure: a value the registry form cannot hold is
    // left out without failing the save.
    if (first == ERROR_SUCCESS && e != ERROR_SUCCESS && e != ERROR_NOT_SUPPORTED) first = e;
    VariantClear(&v);
  }
  return HRESULT_FROM_WIN32(first);
}

HRESULT CModuleConfig::LoadFromRegistryValues(HKEY hKeyRoot, LPCWSTR pszKeyName) {
  CRegistryKey key;
  const LONG opened = key.Open(hKeyRoot, pszKeyName, CRegistryKey::OpenExisting);
  const LONG oldVersion = m_nSettingsVersion;
  m_nSettingsVersion = 0;
  LONG versionRead = ERROR_SUCCESS;
  if (opened == ERROR_SUCCESS) {
    DWORD stored = 0;
    versionRead = key.GetDword(u"Settings Version", &stored);
    m_nSettingsVersion = static_cast<LONG>(stored);
  }
  if (opened != ERROR_SUCCESS || versionRead != ERROR_SUCCESS || FAILED(CheckSettingsVersion())) {
    // The stored settings stay where they are (another version of the filter may own them);
    // this filter keeps its own values.
    m_nSettingsVersion = oldVersion;
    return S_OK;
  }
  for (CBaseParam* p : m_Params) {
    if (p->IsReadOnly() || p->Name().length() == 0) continue;
    VARIANT v;
    VariantInit(&v);
    // v already holds the default when ReadVariant gets it, and a parameter without a default is
    // not read at all. If reading fails, the parameter keeps its current value.
    if (SUCCEEDED(p->GetDefaultValue(&v)) && key.ReadVariant(p->Name().c_str(), &v) == ERROR_SUCCESS)
      p->SetValue(&v, TRUE);
    VariantClear(&v);
  }
  // A text parameter was already applied one by one through SetValue with TRUE. Parameters that
  // ignore that flag, such as CParamUnk, are only marked as changed and reach ApplyParams here.
  return CommitChanges(nullptr);
}

HRESULT CModuleConfig::SaveToRegistryStream(HKEY hKeyRoot, LPCWSTR pszKeyName) {
  CRegistryStorage storage;
  ComPtr<IStream> stream;
  if (FAILED(storage.CreateStream(u"SaveToRegistry", stream.put()))) return E_FAIL;
  const HRESULT hr = Save(stream.get(), TRUE);
  // The stream is let go before the storage is written out.
  stream.reset();
  if (FAILED(hr)) return hr;  // what the key holds stays as it was
  // A registry error number is positive: as an HRESULT it would read as success.
  return HRESULT_FROM_WIN32(storage.SaveToRegistry(hKeyRoot, pszKeyName));
}

HRESULT CModuleConfig::LoadFromRegistryStream(HKEY hKeyRoot, LPCWSTR pszKeyName) {
  CRegistryStorage storage;
  if (const LONG rc = storage.LoadFromRegistry(hKeyRoot, pszKeyName); rc != ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(rc);
  ComPtr<IStream> stream;
  // The stream name must match the one used in SaveToRegistryStream. If there is no such stream,
  // the parameters keep their values.
  if (SUCCEEDED(storage.OpenStream(u"SaveToRegistry", stream.put()))) {
    Load(stream.get());
    stream.reset();
  }
  return CommitChanges(nullptr);
}

}  // namespace ModuleConfig
