// The settings object of a filter module: owns the filter's parameters, implements IModuleConfig
// (staging, batches applied through the filter's ApplyParams, callbacks) and the persistence of the
// settings in a stream and in the registry.
//
// A filter derives its settings class from CModuleConfigImpl<Params>, supplies IUnknown (answering
// IID_IModuleConfig, IID_IPersistStream and IID_IPersist with this object), builds its parameter
// table with AddParam and implements the two required hooks:
//   CheckSettingsVersion  S_OK accepts a stored settings version that a loader has just read
//                         into m_nSettingsVersion; anything else refuses the stored settings.
//   ApplyParams           takes over the pending values of the listed parameters (GetParamConfig,
//                         GetValue with committed FALSE), storing them in the record; a failure
//                         leaves them pending and may describe the reason in *reason (when given).
// IsParamTransient is optional (default FALSE): TRUE keeps a parameter out of saved settings.
#pragma once

#include <vector>

#include "IModuleConfig.h"
#include "ModuleParams.h"

namespace ModuleConfig {

class CModuleConfig : public IModuleConfig {
 public:
  CModuleConfig(const CLSID* clsid, LONG settingsVersion);
  CModuleConfig(const CModuleConfig&) = delete;
  CModuleConfig& operator=(const CModuleConfig&) = delete;

  // IPersist, IPersistStream
  STDMETHODIMP GetClassID(CLSID* pClassID) override;
  STDMETHODIMP IsDirty() override;
  STDMETHODIMP Load(IStream* pStm) override;
  STDMETHODIMP Save(IStream* pStm, BOOL fClearDirty) override;
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* pcbSize) override;

  // IModuleConfig
  STDMETHODIMP SetValue(const GUID* pParamID, VARIANT* pValue) override;
  STDMETHODIMP GetValue(const GUID* pParamID, VARIANT* pValue) override;
  STDMETHODIMP GetParamConfig(const GUID* pParamID, IParamConfig** pValue) override;
  STDMETHODIMP HasParam(const GUID* pParamID) override;
  STDMETHODIMP ResetToDefaults() override;
  STDMETHODIMP EnumParamIDs(LONG* pNumParams, GUID* pParamIDs) override;
  STDMETHODIMP CommitChanges(VARIANT* pReason) override;
  STDMETHODIMP RevertChanges() override;
  STDMETHODIMP SaveToRegistry(HKEY hKeyRoot, LPCWSTR pszKeyName, BOOL bPreferReadable) override;
  STDMETHODIMP LoadFromRegistry(HKEY hKeyRoot, LPCWSTR pszKeyName, BOOL bPreferReadable) override;
  STDMETHODIMP AddCallback(IModuleCallback* pCallback) override;
  STDMETHODIMP RemoveCallback(IModuleCallback* pCallback) override;

  // Filter hooks.
  virtual BOOL IsParamTransient(const GUID* pParamID);
  virtual ~CModuleConfig();
  virtual HRESULT CheckSettingsVersion() = 0;
  virtual HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) = 0;

  // Replaces a parameter's named values at run time.
  HRESULT SetValidValues(const GUID* pParamID, LONG count, VARIANT* values, BSTR* names);
  // Tells every registered callback, in registration order, that these parameters changed.
  HRESULT NotifyCallbacks(LONG count, const GUID* ids);
  void SetDirty(BOOL dirty) { m_bDirty = dirty ? 1 : 0; }
  // Appends a parameter (the settings object owns it from then on); E_POINTER for null.
  HRESULT AddParam(CBaseParam* param);
  // The first parameter with that id, or null.
  CBaseParam* FindParam(const GUID* pParamID) const;
  const std::vector<CBaseParam*>& ParamList() const { return m_Params; }
  LONG SettingsVersion() const { return m_nSettingsVersion; }
  void SetSettingsVersion(LONG version) { m_nSettingsVersion = version; }

  // The two registry forms.
  HRESULT SaveToRegistryValues(HKEY hKeyRoot, LPCWSTR pszKeyName);
  HRESULT LoadFromRegistryValues(HKEY hKeyRoot, LPCWSTR pszKeyName);
  HRESULT SaveToRegistryStream(HKEY hKeyRoot, LPCWSTR pszKeyName);
  HRESULT LoadFromRegistryStream(HKEY hKeyRoot, LPCWSTR pszKeyName);

 protected:
  std::vector<CBaseParam*> m_Params;
  std::vector<IModuleCallback*> m_Callbacks;
  const CLSID* m_pClassID;
  BOOL m_bDirty;
  LONG m_nSettingsVersion;
};

// Base of a filter's settings class, bound to the filter's parameter record.
template <class Params>
class CModuleConfigImpl : public CModuleConfig {
 public:
  CModuleConfigImpl(const CLSID* clsid, LONG settingsVersion, Params* params)
      : CModuleConfig(clsid, settingsVersion), m_pParams(params) {}

 protected:
  Params* m_pParams;
};

}  // namespace ModuleConfig
