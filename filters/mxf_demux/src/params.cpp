// The two parameters and their storage per host program under the current user.
#include <ModulePersist.h>
#include <PrivateSettings.h>
#include <win32/module.h>
#include <win32/registry.h>
#include <win32/strings.h>

#include <algorithm>

#include "mxf_splitter.h"

namespace veltrane {
namespace mxfsplitter {

namespace {

// Keeps two yes/no options in m_Params, binds them to the module configuration base and stores
// them under the current user. ApplyParams turns incoming values into 0 or 1 and rebuilds the
// sound pins when their option really changed. Loading prefers the key of the host program and
// falls back to a Default key. The flag settings_changed links the halves: applying raises it,
// loading clears it, and saving uses it to choose the key.
const WCHAR kSettingsKey[] = u"Software\\Veltrane\\Veltrane MXF Demultiplexer";

// The braced text form of a GUID takes 38 characters and a terminator, so 64 leaves room to spare.
std::u16string GuidText(const GUID& g) {
  WCHAR text[64] = {};
  StringFromGUID2(g, text, 64);
  return text;
}

}  // namespace

CMXFDemuxerParams::CMXFDemuxerParams() : CModuleConfigImpl(&CLSID_MXFSplitter, 3, &m_Params) { InitParams(); }

CMXFDemuxerParams::~CMXFDemuxerParams() = default;

// Each parameter is given the address of its field in m_Params, so these fields must live as long
// as the parameters do.
void CMXFDemuxerParams::InitParams() {
  using namespace ModuleConfig;
  // Returns the pointer it was given, so the two permitted values can be attached inside the
  // AddParam call.
  auto yes_no = [](CBaseParam* p) {
    p->AddValidValue(new CLimitImpl<int>(0, u"No"));
    p->AddValidValue(new CLimitImpl<int>(1, u"Yes"));
    return p;
  };
  AddParam(yes_no(new CParamImpl<int>(this, &MXFDEMUX_SeparateAudioChannels, false, 0,
                                      &m_Params.separateAudioChannels, u"Separate audio channels", TRUE)));
  AddParam(yes_no(new CParamImpl<int>(this, &MXFDEMUX_ParseExternalStreams, false, 0,
                                      &m_Params.parseExternalStreams, u"Parse external streams", TRUE)));
}

HRESULT CMXFDemuxerParams::CheckSettingsVersion() { return SettingsVersion() == 3 ? S_OK : E_FAIL; }

// An unknown parameter is refused with its reason; "Separate audio channels" splits or merges the
// sound pins at once, "Parse external streams" applies at the next open.
HRESULT CMXFDemuxerParams::ApplyParams(LONG count, const GUID* ids, VARIANT* reason) {
  // Kept for two uses: to see whether the sound pins need rebuilding, and to put the old value
  // back on failure.
  const int separate_before = m_Params.separateAudioChannels;
  bool touched = false;
  for (LONG i = 0; i < count; ++i) {
    ComPtr<IParamConfig> param;
    if (FAILED(GetParamConfig(&ids[i], param.put())) || !param) {
      if (reason) {
        // Frees what the caller's variant held, so it must arrive initialised; the string stored
        // next is the caller's to free.
        VariantClear(reason);
        const std::u16string text =
            u"Could not find the parameter identified by PropID = " + GuidText(ids[i]);
        reason->vt = VT_BSTR;
        reason->bstrVal = SysAllocString(text.c_str());
      }
      m_Params.separateAudioChannels = separate_before;
      return E_INVALIDARG;
    }
    VARIANT v;
    VariantInit(&v);
    const HRESULT hr = param->GetValue(&v, FALSE);
    param.reset();
    // A value that can't be read is passed over, and the remaining parameters are still applied.
    if (FAILED(hr)) continue;
    VARIANT n;
    VariantInit(&n);
    if (SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4))) {
      if (ids[i] == MXFDEMUX_SeparateAudioChannels) {
        // Any nonzero number counts as yes: 5 and -1 are both stored as 1.
        m_Params.separateAudioChannels = n.lVal ? 1 : 0;
        touched = true;
      } else if (ids[i] == MXFDEMUX_ParseExternalStreams) {
        m_Params.parseExternalStreams = n.lVal ? 1 : 0;
        touched = true;
      }
    }
    // Only v can own memory such as a string; n holds a plain integer and needs no clearing.
    VariantClear(&v);
  }
  if (!touched) return S_OK;
  HRESULT hr = S_OK;
  if (m_Params.separateAudioChannels != separate_before) {
    // The new value is already in m_Params here; if the rebuild fails it is taken back and
    // settings_changed stays as it was.
    hr = ReconfigureAudioPins();
    if (FAILED(hr)) {
      m_Params.separateAudioChannels = separate_before;
      return hr;
    }
  }
  settings_changed = true;
  return hr;
}

void CMXFDemuxerParams::LoadSettings() {
  if (ModuleConfig::PrivateSettings()) return;
  const std::u16string host = ModuleConfig::HostSettingsKey(kSettingsKey);
  if (host.empty()) return;
  const std::u16string fallback = std::u16string(kSettingsKey) + u"\\Default";
  if (ModuleConfig::UserKeyExists(host, KEY_ALL_ACCESS)) {
    LoadFromRegistryValues(HKEY_CURRENT_USER, host.c_str());
  } else if (ModuleConfig::UserKeyExists(fallback, KEY_ALL_ACCESS)) {
    LoadFromRegistryValues(HKEY_CURRENT_USER, fallback.c_str());
  } else {
    return;
  }
  CommitChanges(nullptr);
  // Cleared after the commit, because ApplyParams raises the flag and loaded values are not a
  // change to save.
  settings_changed = false;
}

// Changed settings go to the host's key. Unchanged ones only create the Default key when it does
// not exist yet, so an existing default is never overwritten here.
void CMXFDemuxerParams::SaveSettings() {
  if (ModuleConfig::PrivateSettings()) return;
  const std::u16string host = ModuleConfig::HostSettingsKey(kSettingsKey);
  if (host.empty()) return;
  if (settings_changed) {
    SaveToRegistryValues(HKEY_CURRENT_USER, host.c_str());
    CommitChanges(nullptr);
    return;
  }
  const std::u16string fallback = std::u16string(kSettingsKey) + u"\\Default";
  if (ModuleConfig::UserKeyExists(fallback, KEY_ALL_ACCESS)) return;
  SaveToRegistryValues(HKEY_CURRENT_USER, fallback.c_str());
  CommitChanges(nullptr);
}

}  // namespace mxfsplitter
}  // namespace veltrane
