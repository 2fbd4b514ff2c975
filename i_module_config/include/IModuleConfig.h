// The settings interfaces of every filter module: IModuleConfig on the filter, IParamConfig per
// parameter, IModuleCallback for change notification. Parameters are identified by GUID and their
// values travel as VARIANTs.
#pragma once

#include <com/guid.h>
#include <com/stream.h>
#include <com/unknown.h>
#include <com/variant.h>
#include <win32/registry.h>

// {486F726E-4D43-49B9-8A0C-C22A2B0524E8}
DEFINE_GUID(IID_IModuleConfig, 0x486F726E, 0x4D43, 0x49B9, 0x8A, 0x0C, 0xC2, 0x2A, 0x2B, 0x05, 0x24, 0xE8);
// {0FD4EF9A-C03F-41C3-8107-16740FBB0EB2}
DEFINE_GUID(IID_IParamConfig, 0x0FD4EF9A, 0xC03F, 0x41C3, 0x81, 0x07, 0x16, 0x74, 0x0F, 0xBB, 0x0E, 0xB2);
// {8092E979-4B44-4ABA-ABB8-747BD15C9C99}
DEFINE_GUID(IID_IModuleCallback, 0x8092E979, 0x4B44, 0x4ABA, 0xAB, 0xB8, 0x74, 0x7B, 0xD1, 0x5C, 0x9C, 0x99);

// The one id that callbacks receive when a parameter's visibility changed.
// {F28389A0-8D48-4FAC-87DC-4A457678CC4B}
DEFINE_GUID(GUID_VisibilityChanged, 0xF28389A0, 0x8D48, 0x4FAC, 0x87, 0xDC, 0x4A, 0x45, 0x76, 0x78, 0xCC,
            0x4B);

// Marks the start of a saved settings stream.
// {4303A293-A3D4-4007-BD8C-DD0E090E971B}
DEFINE_GUID(GUID_SettingsStream, 0x4303A293, 0xA3D4, 0x4007, 0xBD, 0x8C, 0xDD, 0x0E, 0x09, 0x0E, 0x97, 0x1B);

// One parameter of a filter module.
struct IParamConfig : public IUnknown {
  // Commit FALSE makes the value pending; TRUE writes the filter's field and applies it at once.
  // The VARIANT is converted in place to the parameter's type.
  STDMETHOD(SetValue)(VARIANT* pValue, BOOL bSetAndCommit) = 0;
  // Committed TRUE (or a read-only parameter): the value in effect; FALSE: the pending value.
  STDMETHOD(GetValue)(VARIANT* pValue, BOOL bGetCommitted) = 0;
  STDMETHOD(SetVisible)(BOOL bVisible) = 0;
  STDMETHOD(GetVisible)(BOOL* pVisible) = 0;
  STDMETHOD(GetParamID)(GUID* pParamID) = 0;
  STDMETHOD(GetName)(BSTR* pName) = 0;
  STDMETHOD(GetReadOnly)(BOOL* pReadOnly) = 0;
  // Fills what it can and answers E_NOTIMPL.
  STDMETHOD(GetInfo)(VARIANT* pValue, BSTR* pValueName, BSTR* pName, BOOL* pReadOnly, BOOL* pVisible) = 0;
  STDMETHOD(GetDefaultValue)(VARIANT* pValue) = 0;
  STDMETHOD(GetValidRange)(VARIANT* pMinValue, VARIANT* pMaxValue, VARIANT* pDelta) = 0;
  // Both arrays null: *pNumValidValues receives the count (S_FALSE). Otherwise at most
  // *pNumValidValues entries are written and *pNumValidValues receives the number written.
  STDMETHOD(EnumValidValues)(LONG* pNumValidValues, VARIANT* pValidValues, BSTR* pValueNames) = 0;
  STDMETHOD(ValueToName)(VARIANT value, BSTR* pName) = 0;
  STDMETHOD(NameToValue)(BSTR name, VARIANT* pValue) = 0;
};

// Change notification; the callee must not block (it runs on the caller's thread).
struct IModuleCallback : public IUnknown {
  STDMETHOD(OnParamsChanged)(LONG cParams, const GUID* pParamIDs) = 0;
};

// The settings interface of a filter module.
struct IModuleConfig : public IPersistStream {
  // Stages a value; it takes effect at CommitChanges.
  STDMETHOD(SetValue)(const GUID* pParamID, VARIANT* pValue) = 0;
  // The value in effect.
  STDMETHOD(GetValue)(const GUID* pParamID, VARIANT* pValue) = 0;
  STDMETHOD(GetParamConfig)(const GUID* pParamID, IParamConfig** pValue) = 0;
  STDMETHOD(HasParam)(const GUID* pParamID) = 0;
  STDMETHOD(ResetToDefaults)() = 0;
  STDMETHOD(EnumParamIDs)(LONG* pNumParams, GUID* pParamIDs) = 0;
  // Applies every staged value in one batch and notifies the callbacks; pReason may be null.
  STDMETHOD(CommitChanges)(VARIANT* pReason) = 0;
  STDMETHOD(RevertChanges)() = 0;
  // bPreferReadable TRUE: one registry value per parameter; FALSE: the settings stream as one value.
  STDMETHOD(SaveToRegistry)(HKEY hKeyRoot, LPCWSTR pszKeyName, BOOL bPreferReadable) = 0;
  STDMETHOD(LoadFromRegistry)(HKEY hKeyRoot, LPCWSTR pszKeyName, BOOL bPreferReadable) = 0;
  // Callbacks are held without a reference.
  STDMETHOD(AddCallback)(IModuleCallback* pCallback) = 0;
  STDMETHOD(RemoveCallback)(IModuleCallback* pCallback) = 0;
};
