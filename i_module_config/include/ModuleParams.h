// Parameter classes of the filter settings library: typed parameters bound to a field of the
// filter's parameter record, their named values and ranges, and the VARIANT conversion helpers.
//
// Value types are named as on the 32-bit platform the settings were designed for: `long` and
// `unsigned long` stand for 32-bit fields (LONG, ULONG) exchanged as VT_I4 and VT_UI4, `int` and
// `unsigned int` for 32-bit fields exchanged as VT_INT and VT_UINT, `long long` and
// `unsigned long long` for 64-bit fields (VT_I8, VT_UI8). Write the type itself, not an alias:
// LONG is `int` here, ULONG is `unsigned int` and UINT64 is `unsigned long`.
#pragma once

#include <atomic>
#include <type_traits>
#include <vector>

#include <VXString>
#include <com/unknown.h>
#include <com/variant.h>
#include <win32/sync.h>

#include "IModuleConfig.h"

namespace ModuleConfig {

class CModuleConfig;

// How a value type is stored in the filter's record and carried in a VARIANT.
template <class T, class = void>
struct ValueTraits;

#define MODULECONFIG_VALUE_TRAITS(T, Storage, Vt, Member)                           \
  template <>                                                                       \
  struct ValueTraits<T> {                                                           \
    using storage = Storage;                                                        \
    static constexpr VARTYPE vt = Vt;                                               \
    static storage get(const VARIANT& v) { return static_cast<storage>(v.Member); } \
    static void put(VARIANT& v, storage x) { v.Member = x; }                        \
  };

MODULECONFIG_VALUE_TRAITS(int, INT, VT_INT, intVal)
MODULECONFIG_VALUE_TRAITS(long, LONG, VT_I4, lVal)
MODULECONFIG_VALUE_TRAITS(short, SHORT, VT_I2, iVal)
MODULECONFIG_VALUE_TRAITS(char, CHAR, VT_I1, cVal)
MODULECONFIG_VALUE_TRAITS(signed char, signed char, VT_I1, cVal)
MODULECONFIG_VALUE_TRAITS(unsigned int, UINT, VT_UINT, uintVal)
MODULECONFIG_VALUE_TRAITS(unsigned long, ULONG, VT_UI4, ulVal)
MODULECONFIG_VALUE_TRAITS(unsigned short, USHORT, VT_UI2, uiVal)
MODULECONFIG_VALUE_TRAITS(unsigned char, BYTE, VT_UI1, bVal)
MODULECONFIG_VALUE_TRAITS(double, DOUBLE, VT_R8, dblVal)
MODULECONFIG_VALUE_TRAITS(long long, LONGLONG, VT_I8, llVal)
MODULECONFIG_VALUE_TRAITS(unsigned long long, ULONGLONG, VT_UI8, ullVal)
#undef MODULECONFIG_VALUE_TRAITS

// Booleans travel as VT_BOOL with true written as 1; any nonzero value reads as true.
template <>
struct ValueTraits<bool> {
  using storage = bool;
  static constexpr VARTYPE vt = VT_BOOL;
  static storage get(const VARIANT& v) { return v.boolVal != 0; }
  static void put(VARIANT& v, storage x) { v.boolVal = x ? 1 : 0; }
};

// Texts travel as VT_BSTR; the pointer is shared, not copied.
template <>
struct ValueTraits<BSTR> {
  using storage = BSTR;
  static constexpr VARTYPE vt = VT_BSTR;
  static storage get(const VARIANT& v) { return v.bstrVal; }
  static void put(VARIANT& v, storage x) { v.bstrVal = x; }
};

// Enumerations of a filter's record are 32-bit fields exchanged as VT_INT.
template <class E>
struct ValueTraits<E, std::enable_if_t<std::is_enum_v<E>>> {
  static_assert(sizeof(E) == 4, "parameter enumerations are 32-bit fields");
  using storage = E;
  static constexpr VARTYPE vt = VT_INT;
  static storage get(const VARIANT& v) { return static_cast<E>(v.intVal); }
  static void put(VARIANT& v, storage x) { v.intVal = static_cast<INT>(x); }
};

// Writes the type word and the value; the rest of the VARIANT is left as it is.
template <class T>
void VariantFromValue(VARIANT* v, typename ValueTraits<T>::storage value) {
  v->vt = ValueTraits<T>::vt;
  ValueTraits<T>::put(*v, value);
}

// Converts the VARIANT in place when its type differs, then reads the value. S_OK when no
// conversion was needed, S_FALSE after one, or the conversion's failure (out not written).
template <class T>
HRESULT ValueFromVariant(VARIANT* v, typename ValueTraits<T>::storage* out) {
  HRESULT hr = S_OK;
  if (v->vt != ValueTraits<T>::vt) {
    hr = VariantChangeType(v, v, 0, ValueTraits<T>::vt);
    if (FAILED(hr)) return hr;
    hr = S_FALSE;
  }
  *out = ValueTraits<T>::get(*v);
  return hr;
}

// ---- Named values ----

// One named value of a parameter.
class CParamLimit {
 public:
  explicit CParamLimit(const WCHAR* name) : m_Name(name) {}
  CParamLimit(const CParamLimit&) = delete;
  CParamLimit& operator=(const CParamLimit&) = delete;
  // Value into *value, a new BSTR with the name into *name; either may be null.
  virtual HRESULT GetEntry(VARIANT* value, BSTR* name) = 0;
  // True when the VARIANT (converted in place to the entry's type) equals the value.
  virtual bool Matches(VARIANT* value) = 0;
  virtual ~CParamLimit() = default;

  const Veltrane::BaseUtils::vxstring& Name() const { return m_Name; }

 protected:
  HRESULT GetName(BSTR* name) const;

  Veltrane::BaseUtils::vxstring m_Name;
};

template <class T>
class CLimitImpl : public CParamLimit {
 public:
  using storage = typename ValueTraits<T>::storage;
  CLimitImpl(storage value, const WCHAR* name) : CParamLimit(name), m_Value(value) {}
  HRESULT GetEntry(VARIANT* value, BSTR* name) override {
    if (value) VariantFromValue<T>(value, m_Value);
    return GetName(name);
  }
  bool Matches(VARIANT* value) override {
    storage v{};
    if (!value || FAILED(ValueFromVariant<T>(value, &v))) return false;
    return v == m_Value;
  }

 private:
  storage m_Value;
};

// A named text: compared character by character, case-sensitive.
template <>
class CLimitImpl<WCHAR*> : public CParamLimit {
 public:
  CLimitImpl(const WCHAR* value, const WCHAR* name);
  ~CLimitImpl() override;
  HRESULT GetEntry(VARIANT* value, BSTR* name) override;
  bool Matches(VARIANT* value) override;

 private:
  BSTR m_Value;
};

// The ordered named values of one parameter; owns its entries.
class CValidValues {
 public:
  CValidValues();
  CValidValues(const CValidValues&) = delete;
  CValidValues& operator=(const CValidValues&) = delete;
  ~CValidValues();

  void Add(CParamLimit* entry);
  void Clear();
  // Null when the index is not below the count.
  CParamLimit* GetAt(LONG index);
  LONG GetCount();
  // True when some entry matches, tried in list order.
  bool Contains(VARIANT* value);

 private:
  CRITICAL_SECTION m_Lock;
  std::vector<CParamLimit*> m_Entries;
};

// ---- Ranges ----

class CValueValidator {
 public:
  CValueValidator() = default;
  CValueValidator(const CValueValidator&) = delete;
  CValueValidator& operator=(const CValueValidator&) = delete;
  // Converts the VARIANT in place to the range's type; a value that cannot be converted is out.
  virtual bool IsInRange(VARIANT* value) = 0;
  virtual HRESULT GetRange(VARIANT* minimum, VARIANT* maximum, VARIANT* step) = 0;
  virtual ~CValueValidator() = default;
};

// minimum <= value <= maximum; the step is reported only.
template <class T>
class CParamRange : public CValueValidator {
 public:
  using storage = typename ValueTraits<T>::storage;
  CParamRange(storage minimum, storage maximum, storage step)
      : m_Min(minimum), m_Max(maximum), m_Step(step) {}
  bool IsInRange(VARIANT* value) override {
    storage v{};
    if (!value || FAILED(ValueFromVariant<T>(value, &v))) return false;
    return m_Min <= v && v <= m_Max;
  }
  HRESULT GetRange(VARIANT* minimum, VARIANT* maximum, VARIANT* step) override {
    if (minimum) VariantFromValue<T>(minimum, m_Min);
    if (maximum) VariantFromValue<T>(maximum, m_Max);
    if (step) VariantFromValue<T>(step, m_Step);
    return S_OK;
  }

 private:
  storage m_Min, m_Max, m_Step;
};

// ---- Parameters ----

// Common part of every parameter: identity, name, flags, named values and range.
// Created with one reference that the owning settings object holds; the settings object deletes
// its parameters directly when it is destroyed.
class CBaseParam : public CUnknown, public IParamConfig {
 public:
  CBaseParam(CModuleConfig* owner, const GUID* id, bool readOnly, const WCHAR* name, BOOL visible);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  ~CBaseParam() override;
  // Bytes the parameter takes in a saved settings stream (for GetSizeMax).
  virtual DWORD GetPersistSize();
  // Replaces the named values: count 0 removes them.
  virtual HRESULT SetValidValues(LONG count, VARIANT* values, BSTR* names);
  // Makes the value in effect the pending value again (RevertChanges).
  virtual void RevertPending() {}

  // IParamConfig parts common to every parameter.
  STDMETHODIMP SetVisible(BOOL bVisible) override;
  STDMETHODIMP GetVisible(BOOL* pVisible) override;
  STDMETHODIMP GetParamID(GUID* pParamID) override;
  STDMETHODIMP GetName(BSTR* pName) override;
  STDMETHODIMP GetReadOnly(BOOL* pReadOnly) override;
  STDMETHODIMP GetValidRange(VARIANT* pMinValue, VARIANT* pMaxValue, VARIANT* pDelta) override;
  STDMETHODIMP EnumValidValues(LONG* pNumValidValues, VARIANT* pValidValues, BSTR* pValueNames) override;
  STDMETHODIMP ValueToName(VARIANT value, BSTR* pName) override;
  STDMETHODIMP NameToValue(BSTR name, VARIANT* pValue) override;

  // Building the parameter table: the parameter takes ownership of both.
  void AddValidValue(CParamLimit* entry);
  void SetRange(CValueValidator* range);

  const GUID& ParamID() const { return *m_pID; }
  const Veltrane::BaseUtils::vxstring& Name() const { return m_Name; }
  bool IsReadOnly() const { return m_bReadOnly != 0; }
  bool IsChanged() const { return m_bChanged != 0; }
  void ClearChanged() { m_bChanged = 0; }
  BOOL IsVisible() const { return m_bVisible; }
  // Stores the flag without notification or change mark (used when settings are loaded).
  void StoreVisible(BOOL visible) { m_bVisible = visible ? 1 : 0; }
  CValidValues* ValidValues() const { return m_pValidValues; }
  CValueValidator* Range() const { return m_pRange; }

 protected:
  // Pointer, read-only, named-value and range checks shared by every SetValue.
  HRESULT Validate(VARIANT* value);
  // Removes the named values, or makes an empty list; false when memory runs out.
  bool ResetValidValues(bool keep);

  CModuleConfig* m_pOwner;
  const GUID* m_pID;
  BYTE m_bChanged;
  BYTE m_bReadOnly;
  Veltrane::BaseUtils::vxstring m_Name;
  BOOL m_bVisible;
  CValidValues* m_pValidValues;
  CValueValidator* m_pRange;
};

// Applies one parameter through its owner's ApplyParams (kept out of line: the owner is incomplete here).
HRESULT ApplyOne(CModuleConfig* owner, const GUID* id);

// A scalar parameter bound to a field of type ValueTraits<T>::storage.
template <class T>
class CParamImpl : public CBaseParam {
 public:
  using storage = typename ValueTraits<T>::storage;

  // The default is written into the field and becomes the first pending value.
  CParamImpl(CModuleConfig* owner, const GUID* id, bool readOnly, storage defaultValue, storage* field,
             const WCHAR* name, BOOL visible)
      : CBaseParam(owner, id, readOnly, name, visible),
        m_pValue(field),
        m_Pending(),
        m_Default(defaultValue) {
    *m_pValue = m_Default;
    m_Pending = *m_pValue;
  }

  STDMETHODIMP SetValue(VARIANT* pValue, BOOL bSetAndCommit) override {
    HRESULT hr = Validate(pValue);
    if (FAILED(hr)) return hr;
    if (!bSetAndCommit) {
      hr = ValueFromVariant<T>(pValue, &m_Pending);
      if (FAILED(hr)) return hr;
      m_bChanged = 1;
      return hr;
    }
    const storage oldValue = *m_pValue;
    const storage oldPending = m_Pending;
    hr = ValueFromVariant<T>(pValue, m_pValue);
    if (FAILED(hr)) return hr;
    m_Pending = *m_pValue;
    const HRESULT applied = ApplyOne(m_pOwner, m_pID);
    if (FAILED(applied)) {
      // The filter refused the value: keep what was in effect and report why.
      *m_pValue = oldValue;
      m_Pending = oldPending;
      return applied;
    }
    m_bChanged = 0;
    return hr;
  }

  STDMETHODIMP GetValue(VARIANT* pValue, BOOL bGetCommitted) override {
    if (!pValue) return E_POINTER;
    VariantFromValue<T>(pValue, bGetCommitted || m_bReadOnly ? Field() : m_Pending);
    return S_OK;
  }

  // The bound field as another thread may be writing it (a filter's statistics, written with
  // std::atomic_ref by its streaming thread, read here by a page's refresh thread).
  storage Field() const {
    if constexpr (std::is_trivially_copyable_v<storage> && sizeof(storage) <= 8 &&
                  alignof(storage) >= std::atomic_ref<storage>::required_alignment)
      return std::atomic_ref<storage>(*m_pValue).load(std::memory_order_relaxed);
    else
      return *m_pValue;
  }

  STDMETHODIMP GetInfo(VARIANT* pValue, BSTR* pValueName, BSTR* pName, BOOL* pReadOnly,
                       BOOL* pVisible) override {
    VARIANT v;
    VariantInit(&v);
    VariantFromValue<T>(&v, *m_pValue);
    if (pValue) *pValue = v;
    if (pValueName) {
      *pValueName = nullptr;
      ValueToName(v, pValueName);
    }
    if (pName) CBaseParam::GetName(pName);
    if (pReadOnly) *pReadOnly = m_bReadOnly ? TRUE : FALSE;
    if (pVisible) *pVisible = m_bVisible;
    return E_NOTIMPL;
  }

  STDMETHODIMP GetDefaultValue(VARIANT* pValue) override {
    if (!pValue) return E_POINTER;
    VariantFromValue<T>(pValue, m_Default);
    return S_OK;
  }

  HRESULT SetValidValues(LONG count, VARIANT* values, BSTR* names) override {
    if (count == 0) {
      ResetValidValues(false);
      return S_OK;
    }
    if (count < 0) return E_INVALIDARG;
    if (!values || !names) return E_POINTER;
    if (!ResetValidValues(true)) return E_OUTOFMEMORY;
    for (LONG i = 0; i < count; ++i) {
      storage v{};
      if (FAILED(ValueFromVariant<T>(&values[i], &v))) continue;
      m_pValidValues->Add(new CLimitImpl<T>(v, names[i]));
    }
    return S_OK;
  }

  void RevertPending() override { m_Pending = *m_pValue; }

  storage Pending() const { return m_Pending; }
  storage Default() const { return m_Default; }

 private:
  storage* m_pValue;
  storage m_Pending;
  storage m_Default;
};

// A text parameter bound to a BSTR field of the record; the field is freed with the parameter.
class CParamStr : public CBaseParam {
 public:
  CParamStr(CModuleConfig* owner, const GUID* id, bool readOnly, BSTR* field, const WCHAR* defaultText,
            const WCHAR* name, BOOL visible);
  ~CParamStr() override;

  DWORD GetPersistSize() override;
  HRESULT SetValidValues(LONG count, VARIANT* values, BSTR* names) override;
  void RevertPending() override;

  STDMETHODIMP SetValue(VARIANT* pValue, BOOL bSetAndCommit) override;
  STDMETHODIMP GetValue(VARIANT* pValue, BOOL bGetCommitted) override;
  STDMETHODIMP GetInfo(VARIANT* pValue, BSTR* pValueName, BSTR* pName, BOOL* pReadOnly,
                       BOOL* pVisible) override;
  STDMETHODIMP GetDefaultValue(VARIANT* pValue) override;
  STDMETHODIMP GetValidRange(VARIANT* pMinValue, VARIANT* pMaxValue, VARIANT* pDelta) override;

 private:
  BSTR* m_pValue;
  Veltrane::BaseUtils::vxstring m_Pending;
  Veltrane::BaseUtils::vxstring m_Default;
};

// An interface parameter: the bound field holds one reference to its object. Not saved.
class CParamUnk : public CBaseParam {
 public:
  CParamUnk(CModuleConfig* owner, const GUID* id, bool readOnly, IUnknown** field, const WCHAR* name,
            BOOL visible);
  ~CParamUnk() override;

  HRESULT SetValidValues(LONG count, VARIANT* values, BSTR* names) override;

  STDMETHODIMP SetValue(VARIANT* pValue, BOOL bSetAndCommit) override;
  STDMETHODIMP GetValue(VARIANT* pValue, BOOL bGetCommitted) override;
  STDMETHODIMP GetInfo(VARIANT* pValue, BSTR* pValueName, BSTR* pName, BOOL* pReadOnly,
                       BOOL* pVisible) override;
  STDMETHODIMP GetDefaultValue(VARIANT* pValue) override;
  STDMETHODIMP GetValidRange(VARIANT* pMinValue, VARIANT* pMaxValue, VARIANT* pDelta) override;
  STDMETHODIMP EnumValidValues(LONG* pNumValidValues, VARIANT* pValidValues, BSTR* pValueNames) override;

 private:
  IUnknown** m_pValue;
};

}  // namespace ModuleConfig
