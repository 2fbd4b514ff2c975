/*
 * Implements the parameters that a CModuleConfig holds: a common base with access checks, named
 * values and an optional range, plus a text and an interface kind. A parameter does not store its
 * effective value itself but works on a field of the module through a pointer, so that field must
 * outlive it. Setting a value passes Validate first, then a text is either staged in m_Pending or
 * written to the field and applied at once through the owner, with a rollback if the module
 * refuses. An interface goes straight into the field. The changed flag tells the owner which
 * parameters its next commit must apply.
 */
#include "ModuleParams.h"

#include <com/comptr.h>

#include <algorithm>
#include <utility>

#include "ModuleConfig.h"

namespace ModuleConfig {

namespace {

// Null counts as empty text and case matters. For "abc" and "ab" the loop stops after two
// characters and compares 'c' with the terminator, giving false.
bool same_text(const WCHAR* a, const WCHAR* b) {
  if (!a) a = u"";
  if (!b) b = u"";
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// Matches a copy, so that a VARIANT the caller passed by value is never converted behind its back.
bool matches_copy(CParamLimit* entry, const VARIANT& value) {
  VARIANT v;
  VariantInit(&v);
  if (FAILED(VariantCopy(&v, &value))) return false;
  const bool hit = entry->Matches(&v);
  VariantClear(&v);
  return hit;
}

}  // namespace

// A parameter without an owner has nobody to refuse the change, so it counts as accepted.
HRESULT ApplyOne(CModuleConfig* owner, const GUID* id) {
  if (!owner) return S_OK;
  return owner->ApplyParams(1, id, nullptr);
}

// ---- Named values ----

HRESULT CParamLimit::GetName(BSTR* name) const {
  // Null means the caller does not want the name, which lets GetEntry serve requests for the value
  // alone.
  if (!name) return S_OK;
  *name = SysAllocString(m_Name.c_str() ? m_Name.c_str() : u"");
  return *name ? S_OK : E_OUTOFMEMORY;
}

CLimitImpl<WCHAR*>::CLimitImpl(const WCHAR* value, const WCHAR* name)
    : CParamLimit(name), m_Value(SysAllocString(value)) {}

CLimitImpl<WCHAR*>::~CLimitImpl() { SysFreeString(m_Value); }

HRESULT CLimitImpl<WCHAR*>::GetEntry(VARIANT* value, BSTR* name) {
  if (value) {
    // The caller owns what it receives.
    value->vt = VT_BSTR;
    value->bstrVal = m_Value ? SysAllocString(m_Value) : nullptr;
  }
  return GetName(name);
}

// Converts the caller's VARIANT in place, and it stays converted: a VT_I4 of 7 comes back as the
// text "7", whether or not it matched. Callers that must keep the original go through
// matches_copy.
bool CLimitImpl<WCHAR*>::Matches(VARIANT* value) {
  if (!value) return false;
  if (value->vt != VT_BSTR && FAILED(VariantChangeType(value, value, 0, VT_BSTR))) return false;
  return same_text(value->bstrVal, m_Value);
}

CValidValues::CValidValues() { InitializeCriticalSection(&m_Lock); }

CValidValues::~CValidValues() {
  // Clear takes the lock, so it has to run before the critical section is deleted.
  Clear();
  DeleteCriticalSection(&m_Lock);
}

// The list takes ownership of the entry and deletes it in Clear.
void CValidValues::Add(CParamLimit* entry) {
  if (!entry) return;
  EnterCriticalSection(&m_Lock);
  m_Entries.push_back(entry);
  LeaveCriticalSection(&m_Lock);
}

void CValidValues::Clear() {
  EnterCriticalSection(&m_Lock);
  for (CParamLimit* e : m_Entries) delete e;
  m_Entries.clear();
  LeaveCriticalSection(&m_Lock);
}

// The returned entry still belongs to the list and is valid only until Clear. An index outside the
// list, negative ones included, gives null.
CParamLimit* CValidValues::GetAt(LONG index) {
  EnterCriticalSection(&m_Lock);
  CParamLimit* e = index >= 0 && static_cast<size_t>(index) < m_Entries.size() ? m_Entries[index] : nullptr;
  LeaveCriticalSection(&m_Lock);
  return e;
}

LONG CValidValues::GetCount() {
  EnterCriticalSection(&m_Lock);
  const LONG n = static_cast<LONG>(m_Entries.size());
  LeaveCriticalSection(&m_Lock);
  return n;
}

bool CValidValues::Contains(VARIANT* value) {
  const LONG n = GetCount();
  for (LONG i = 0; i < n; ++i) {
    CParamLimit* e = GetAt(i);
    // The lock is not held between GetCount and GetAt, so a list that has shrunk meanwhile yields
    // null here.
    if (e && e->Matches(value)) return true;
  }
  return false;
}

// ---- CBaseParam ----

CBaseParam::CBaseParam(CModuleConfig* owner, const GUID* id, bool readOnly, const WCHAR* name, BOOL visible)
    : CUnknown("CBaseParam", nullptr),
      m_pOwner(owner),
      m_pID(id),
      m_bChanged(0),
      m_bReadOnly(readOnly ? 1 : 0),
      m_Name(name),
      m_bVisible(visible ? 1 : 0),
      m_pValidValues(nullptr),
      m_pRange(nullptr) {
  // The owner's reference.
  NonDelegatingAddRef();
}

CBaseParam::~CBaseParam() {
  delete m_pValidValues;
  delete m_pRange;
}

STDMETHODIMP CBaseParam::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IParamConfig) return GetInterface(static_cast<IParamConfig*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

DWORD CBaseParam::GetPersistSize() { return 36; }

HRESULT CBaseParam::SetValidValues(LONG, VARIANT*, BSTR*) { return E_NOTIMPL; }

// No list and an empty list mean opposite things to Validate. Without a list named values restrict
// nothing; with an empty one no value passes until entries are added. False means that the list
// could not be allocated.
bool CBaseParam::ResetValidValues(bool keep) {
  if (!keep) {
    delete m_pValidValues;
    m_pValidValues = nullptr;
    return true;
  }
  if (!m_pValidValues) m_pValidValues = new (std::nothrow) CValidValues();
  if (!m_pValidValues) return false;
  m_pValidValues->Clear();
  return true;
}

void CBaseParam::AddValidValue(CParamLimit* entry) {
  if (!entry) return;
  if (!m_pValidValues) m_pValidValues = new CValidValues();
  m_pValidValues->Add(entry);
}

void CBaseParam::SetRange(CValueValidator* range) {
  // Storing the same validator again must not delete it, as m_pRange would then point to freed
  // memory. A new one becomes owned by the parameter, and null lifts the range limit.
  if (range == m_pRange) return;
  delete m_pRange;
  m_pRange = range;
}

// With both a list and a range, the value must satisfy both. The list check may convert the
// caller's VARIANT in place, so its type can differ afterwards.
HRESULT CBaseParam::Validate(VARIANT* value) {
  if (!value) return E_POINTER;
  if (m_bReadOnly) return E_ACCESSDENIED;
  if (m_pValidValues && !m_pValidValues->Contains(value)) return E_INVALIDARG;
  if (m_pRange && !m_pRange->IsInRange(value)) return E_INVALIDARG;
  return S_OK;
}

STDMETHODIMP CBaseParam::SetVisible(BOOL bVisible) {
  m_bVisible = bVisible ? 1 : 0;
  // Visibility has no staged copy and changes at once; the flag makes the next CommitChanges
  // include a writable parameter even if its value is the same.
  m_bChanged = 1;
  // Observers get GUID_VisibilityChanged in place of the parameter's own id.
  if (m_pOwner) m_pOwner->NotifyCallbacks(1, &GUID_VisibilityChanged);
  return S_OK;
}

STDMETHODIMP CBaseParam::GetVisible(BOOL* pVisible) {
  if (!pVisible) return E_POINTER;
  *pVisible = m_bVisible;
  return S_OK;
}

// The id is kept as a pointer, so the GUID passed at construction must outlive the parameter.
STDMETHODIMP CBaseParam::GetParamID(GUID* pParamID) {
  if (!pParamID) return E_POINTER;
  *pParamID = *m_pID;
  return S_OK;
}

STDMETHODIMP CBaseParam::GetName(BSTR* pName) {
  if (!pName) return E_POINTER;
  *pName = SysAllocString(m_Name.c_str() ? m_Name.c_str() : u"");
  return *pName ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBaseParam::GetReadOnly(BOOL* pReadOnly) {
  if (!pReadOnly) return E_POINTER;
  *pReadOnly = m_bReadOnly ? TRUE : FALSE;
  return S_OK;
}

STDMETHODIMP CBaseParam::GetValidRange(VARIANT* pMinValue, VARIANT* pMaxValue, VARIANT* pDelta) {
  if (!m_pRange) return E_UNEXPECTED;
  return m_pRange->GetRange(pMinValue, pMaxValue, pDelta);
}

STDMETHODIMP CBaseParam::EnumValidValues(LONG* pNumValidValues, VARIANT* pValidValues, BSTR* pValueNames) {
  if (!pNumValidValues) return E_POINTER;
  if (!m_pValidValues) {
    *pNumValidValues = 0;
    return E_UNEXPECTED;
  }
  const LONG available = m_pValidValues->GetCount();
  // With neither array this is a query for the size; either array may also be null alone when only
  // values or only names are wanted.
  if (!pValidValues && !pValueNames) {
    *pNumValidValues = available;
    return S_FALSE;
  }
  // The caller's count is the size of its arrays; never go past it nor past the list.
  const LONG n = std::clamp<LONG>(*pNumValidValues, 0, available);
  // With 4 named values, a caller's count of 10 is cut to 4 and one of -1 becomes 0, which writes
  // nothing.
  LONG written = 0;
  for (LONG i = 0; i < n; ++i) {
    CParamLimit* e = m_pValidValues->GetAt(i);
    if (!e) break;
    e->GetEntry(pValidValues ? &pValidValues[i] : nullptr, pValueNames ? &pValueNames[i] : nullptr);
    ++written;
  }
  *pNumValidValues = written;
  return S_OK;
}

STDMETHODIMP CBaseParam::ValueToName(VARIANT value, BSTR* pName) {
  if (!pName) return E_POINTER;
  if (!m_pValidValues) return E_UNEXPECTED;
  // Searched from the end, so if several names share a value, the one added last is returned.
  for (LONG i = m_pValidValues->GetCount() - 1; i >= 0; --i) {
    CParamLimit* e = m_pValidValues->GetAt(i);
    if (e && matches_copy(e, value)) return e->GetEntry(nullptr, pName);
  }
  return E_UNEXPECTED;
}

STDMETHODIMP CBaseParam::NameToValue(BSTR name, VARIANT* pValue) {
  if (!pValue) return E_POINTER;
  if (!m_pValidValues) return E_UNEXPECTED;
  // Also searched from the end: of two entries with the same name, the later one supplies the
  // value. The comparison is case-sensitive.
  for (LONG i = m_pValidValues->GetCount() - 1; i >= 0; --i) {
    CParamLimit* e = m_pValidValues->GetAt(i);
    if (e && same_text(e->Name().c_str(), name)) return e->GetEntry(pValue, nullptr);
  }
  return E_UNEXPECTED;
}

// ---- CParamStr ----

CParamStr::CParamStr(CModuleConfig* owner, const GUID* id, bool readOnly, BSTR* field,
                     const WCHAR* defaultText, const WCHAR* name, BOOL visible)
    : CBaseParam(owner, id, readOnly, name, visible), m_pValue(field) {
  // Texts are taken as they are, not formatted.
  m_Default = defaultText;
  // Staged and effective text start out equal. The field is then overwritten without being freed,
  // so it must not own a text yet.
  m_Pending = defaultText;
  *m_pValue = SysAllocString(defaultText ? defaultText : u"");
}

CParamStr::~CParamStr() {
  SysFreeString(*m_pValue);
  *m_pValue = nullptr;
}

// Follows the text in effect, at two bytes for each character: "abc" gives 36 + 4 + 6 = 46.
DWORD CParamStr::GetPersistSize() { return 36 + 4 + 2 * SysStringLen(*m_pValue); }

HRESULT CParamStr::SetValidValues(LONG count, VARIANT* values, BSTR* names) {
  // Zero removes the restriction altogether and is handled first, so the arrays may be null then.
  if (count == 0) {
    ResetValidValues(false);
    return S_OK;
  }
  if (count < 0) return E_INVALIDARG;
  if (!values || !names) return E_POINTER;
  if (!ResetValidValues(true)) return E_OUTOFMEMORY;
  for (LONG i = 0; i < count; ++i) {
    // Values that are not texts are skipped, while names stay paired by index: for "a", a number
    // and "b", the entries are "a" with the first name and "b" with the third.
    if (values[i].vt != VT_BSTR) continue;
    m_pValidValues->Add(new CLimitImpl<WCHAR*>(values[i].bstrVal, names[i]));
  }
  return S_OK;
}

// The changed flag is left alone; RevertChanges needs it until ApplyParams has succeeded.
void CParamStr::RevertPending() { m_Pending = *m_pValue; }

STDMETHODIMP CParamStr::SetValue(VARIANT* pValue, BOOL bSetAndCommit) {
  HRESULT hr = Validate(pValue);
  if (FAILED(hr)) return hr;
  // Checked after Validate on purpose of order: a number that matched a named text has become a
  // text by now, whereas without a list it is still a number and fails here.
  if (pValue->vt != VT_BSTR) return E_FAIL;
  // Null or empty text reports success but neither stages nor applies anything.
  if (!pValue->bstrVal || !pValue->bstrVal[0]) return S_OK;
  if (!bSetAndCommit) {
    m_Pending = pValue->bstrVal;
    m_bChanged = 1;
    return S_OK;
  }
  // The backup is made before the field is touched, so that undoing a refused change needs no
  // allocation and cannot fail for lack of memory.
  BSTR old = SysAllocString(*m_pValue ? *m_pValue : u"");
  if (!old) return E_OUTOFMEMORY;
  const Veltrane::BaseUtils::vxstring oldPending = m_Pending;
  if (!SysReAllocString(m_pValue, pValue->bstrVal)) {
    SysFreeString(old);
    return E_FAIL;
  }
  // ApplyOne passes only the id, so field and staged text must both hold the new value before the
  // call. With "a" in effect and "b" staged, a refused "c" leaves "a" in effect and "b" still
  // staged.
  m_Pending = *m_pValue;
  hr = ApplyOne(m_pOwner, m_pID);
  if (FAILED(hr)) {
    // The filter refused the text: the old one stays in effect.
    SysFreeString(*m_pValue);
    *m_pValue = old;
    m_Pending = oldPending;
    return hr;
  }
  SysFreeString(old);
  m_bChanged = 0;
  return hr;
}

STDMETHODIMP CParamStr::GetValue(VARIANT* pValue, BOOL bGetCommitted) {
  if (!pValue) return E_POINTER;
  // A read-only parameter always reports the field, since SetValue refuses it and its staged text
  // would not follow what the field holds.
  const WCHAR* text = bGetCommitted || m_bReadOnly ? *m_pValue : m_Pending.c_str();
  // Copied before pValue is touched, so a failed allocation leaves the caller's VARIANT as it was.
  // The caller frees the copy.
  BSTR copy = SysAllocString(text ? text : u"");
  if (!copy) return E_OUTOFMEMORY;
  pValue->vt = VT_BSTR;
  pValue->bstrVal = copy;
  return S_OK;
}

STDMETHODIMP CParamStr::GetInfo(VARIANT*, BSTR*, BSTR*, BOOL*, BOOL*) { return E_NOTIMPL; }

STDMETHODIMP CParamStr::GetDefaultValue(VARIANT* pValue) {
  if (!pValue) return E_POINTER;
  BSTR copy = SysAllocString(m_Default.c_str() ? m_Default.c_str() : u"");
  if (!copy) return E_OUTOFMEMORY;
  pValue->vt = VT_BSTR;
  pValue->bstrVal = copy;
  return S_OK;
}

STDMETHODIMP CParamStr::GetValidRange(VARIANT*, VARIANT*, VARIANT*) { return E_NOTIMPL; }

// ---- CParamUnk ----

CParamUnk::CParamUnk(CModuleConfig* owner, const GUID* id, bool readOnly, IUnknown** field, const WCHAR* name,
                     BOOL visible)
    : CBaseParam(owner, id, readOnly, name, visible), m_pValue(field) {
  *m_pValue = nullptr;
}

// The field is the module's plain pointer; it holds one reference, adopted here to be let go.
CParamUnk::~CParamUnk() { ComPtr<IUnknown>::Attach(std::exchange(*m_pValue, nullptr)).reset(); }

HRESULT CParamUnk::SetValidValues(LONG, VARIANT*, BSTR*) { return E_NOTIMPL; }

// The commit flag is ignored: the new object is in the field at once, and marking the parameter as
// changed leaves it to the next CommitChanges to inform the module. A null object is accepted and
// empties the field.
STDMETHODIMP CParamUnk::SetValue(VARIANT* pValue, BOOL) {
  HRESULT hr = Validate(pValue);
  if (FAILED(hr)) return hr;
  if (pValue->vt != VT_UNKNOWN) return E_FAIL;
  ComPtr<IUnknown> unk;
  if (pValue->punkVal) {
    // Asking for IID_IUnknown yields the object's COM identity along with the reference that the
    // field will hold.
    hr = pValue->punkVal->QueryInterface(IID_IUnknown, unk.put_void());
    if (FAILED(hr)) return hr;
  }
  // The new pointer is in place before the old reference is released, because that release may run
  // foreign code, which must not find the old object in the field.
  ComPtr<IUnknown>::Attach(std::exchange(*m_pValue, unk.detach())).reset();
  m_bChanged = 1;
  return S_OK;
}

STDMETHODIMP CParamUnk::GetValue(VARIANT* pValue, BOOL) {
  if (!pValue) return E_POINTER;
  // An empty field is an error here rather than a null interface, which is why Save leaves such a
  // parameter out.
  if (!*m_pValue) return E_FAIL;
  (*m_pValue)->AddRef();
  pValue->vt = VT_UNKNOWN;
  pValue->punkVal = *m_pValue;
  return S_OK;
}

STDMETHODIMP CParamUnk::GetInfo(VARIANT*, BSTR*, BSTR*, BOOL*, BOOL*) { return E_NOTIMPL; }

// There is no separate default; the current object stands in for it, so ResetToDefaults sets the
// same object again.
STDMETHODIMP CParamUnk::GetDefaultValue(VARIANT* pValue) { return GetValue(pValue, TRUE); }

STDMETHODIMP CParamUnk::GetValidRange(VARIANT*, VARIANT*, VARIANT*) { return E_NOTIMPL; }

STDMETHODIMP CParamUnk::EnumValidValues(LONG*, VARIANT*, BSTR*) { return E_NOTIMPL; }

}  // namespace ModuleConfig
