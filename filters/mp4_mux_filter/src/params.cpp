/*
 * Declares the multiplexer's settings, takes changed values into m_Params, translates them for the
 * engine and keeps them in the registry. InitParams ties each parameter to a field of m_Params.
 * ApplyParams updates those fields from a list of ids and then has WriteEngineSettings rebuild the
 * engine's copy, whose format and compatibility codes are numbered differently. Loading and saving
 * choose between a host key and a default key by the same test, so that what was saved is found
 * again.
 */
#include "mp4mux_internal.h"

#include <ModulePersist.h>
#include <PrivateSettings.h>
#include <win32/module.h>
#include <win32/registry.h>
#include <win32/file.h>
#include <win32/strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace veltrane {
namespace mp4muxer {

namespace {

const WCHAR kSettingsKey[] = u"Software\\Veltrane\\Veltrane MP4 Multiplexer";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings object

CMP4MuxerParams::CMP4MuxerParams() : CModuleConfigImpl(&CLSID_MP4Muxer, 3, &m_Params) { InitParams(); }

CMP4MuxerParams::~CMP4MuxerParams() = default;

void CMP4MuxerParams::InitParams() {
  using namespace ModuleConfig;
  tagMP4MuxerParams& r = m_Params;
  // Returns the pointer it was given, so that a switch can be created, given its two values and
  // added in one expression.
  auto on_off = [](CBaseParam* p) {
    p->AddValidValue(new CLimitImpl<long>(0, u"Off"));
    p->AddValidValue(new CLimitImpl<long>(1, u"On"));
    return p;
  };
  auto* format = new CParamImpl<int>(this, &MP4MUX_OutputFileFormat, false, 0, &r.outputFormat,
                                     u"Output file format", TRUE);
  // The values are not in numeric order, so a list row built from them is not the value itself:
  // the second entry is 2 and the third is 1.
  format->AddValidValue(new CLimitImpl<int>(0, u"MP4 file"));
  format->AddValidValue(new CLimitImpl<int>(2, u"3GPP file"));
  format->AddValidValue(new CLimitImpl<int>(1, u"JPEG2000 file"));
  AddParam(format);
  auto* compat =
      new CParamImpl<int>(this, &MP4MUX_Compatibility, false, 0, &r.compatibility, u"Compatibility", TRUE);
  compat->AddValidValue(new CLimitImpl<int>(0, u"MP4 Standard"));
  compat->AddValidValue(new CLimitImpl<int>(2, u"Sony PSP"));
  compat->AddValidValue(new CLimitImpl<int>(3, u"iPod"));
  compat->AddValidValue(new CLimitImpl<int>(4, u"Quicktime"));
  compat->AddValidValue(new CLimitImpl<int>(5, u"Flash"));
  compat->AddValidValue(new CLimitImpl<int>(1, u"ISMA"));
  AddParam(compat);
  AddParam(new CParamImpl<long long>(this, &MP4MUX_CurrentTime, true, 0, &r.currentTime,
                                     u"Muxer current time", TRUE));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_TimesFromSamples, false, 0, &r.timesFromSamples,
                                       u"Get times from media samples", TRUE)));
  auto* seq = new CParamImpl<int>(this, &MP4MUX_SequenceLength, false, 10, &r.sequenceLength,
                                  u"Video sequence length", TRUE);
  // The page's spin control uses the same limits, 1 and 32; change both together.
  seq->SetRange(new CParamRange<int>(1, 32, 1));
  AddParam(seq);
  // These five switches are a second way to set the compatibility: SetCompatibilitySwitch turns
  // each into one of the codes 1 to 5.
  AddParam(on_off(
      new CParamImpl<long>(this, &MP4MUX_SonyPSP, false, 0, &r.sonyPSP, u"SonyPSP compatibility", TRUE)));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_ISMA, false, 0, &r.isma, u"ISMA compatibility", TRUE)));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_IPod, false, 0, &r.iPod, u"iPod compatibility", TRUE)));
  AddParam(
      on_off(new CParamImpl<long>(this, &MP4MUX_Flash, false, 0, &r.flash, u"Flash compatibility", TRUE)));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_Quicktime, false, 0, &r.quicktime,
                                       u"Quicktime compatibility", TRUE)));
  AddParam(
      on_off(new CParamImpl<long>(this, &MP4MUX_RemoveSEI, false, 0, &r.removeSEI, u"Remove SEI", TRUE)));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_KeepAUD, false, 0, &r.keepAUD, u"Keep AUD", TRUE)));
  AddParam(on_off(new CParamImpl<long>(this, &MP4MUX_KeepPS, false, 0, &r.keepPS, u"Keep PS", TRUE)));
  AddParam(new CParamImpl<long long>(this, &MP4MUX_CurrentTime, true, 0, &r.currentTime,
                                     u"Muxer current time", TRUE));
  AddParam(
      new CParamStr(this, &MP4MUX_OutputFileName, false, &r.outputFileName, u"", u"Output file name", TRUE));
  AddParam(new CParamImpl<unsigned short>(this, &MP4MUX_FormatVersion, false, 0, &r.formatVersion,
                                          u"Format version (for Sony PSP)", FALSE));
  AddParam(new CParamImpl<unsigned short>(this, &MP4MUX_OwnerCode, false, 0, &r.ownerCode,
                                          u"Owner code (for Sony PSP)", FALSE));
  auto* order = new CParamImpl<int>(this, &MP4MUX_AtomOrder, false, 0, &r.atomOrder, u"Atom Order", TRUE);
  // The property page uses this value directly as a row number, so 0 has to stay ahead of 1.
  order->AddValidValue(new CLimitImpl<int>(0, u"MDAT before MOOV"));
  order->AddValidValue(new CLimitImpl<int>(1, u"MOOV before MDAT"));
  AddParam(order);
}

// ---------------------------------------------------------------------------------------------
// Parameters

HRESULT CMP4MuxerFilter::CheckSettingsVersion() { return SettingsVersion() == 3 ? S_OK : E_FAIL; }

// Switching on selects the code and forces format 0, since other formats take no compatibility.
// Switching off clears the code just when it is the current one: with 3 set, switching off ISMA
// (1) changes nothing, while switching off iPod (3) gives 0. An id other than the four named
// counts as 5, so callers must pass one of the five switches.
HRESULT CMP4MuxerFilter::SetCompatibilitySwitch(const GUID& id, bool on) {
  int code = id == MP4MUX_ISMA        ? 1
             : id == MP4MUX_SonyPSP   ? 2
             : id == MP4MUX_IPod      ? 3
             : id == MP4MUX_Quicktime ? 4
                                      : 5;
  if (on) {
    m_Params.outputFormat = 0;
    m_Params.compatibility = code;
  } else if (m_Params.compatibility == code) {
    m_Params.compatibility = 0;
  }
  return S_OK;
}

// Reads each value from its parameter object rather than from the third argument. An id that is
// unknown, unreadable or not numeric where a number is needed is skipped, and the rest are still
// applied.
HRESULT CMP4MuxerFilter::ApplyParams(LONG count, const GUID* ids, VARIANT*) {
  for (LONG i = 0; i < count; ++i) {
    const GUID& id = ids[i];
    ComPtr<IParamConfig> param;
    if (FAILED(GetParamConfig(&id, param.put())) || !param) continue;
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = param->GetValue(&v, FALSE);
    param.reset();
    if (FAILED(hr)) continue;
    // The name is handled before the numeric path, where text that is not a number would be
    // skipped.
    if (id == MP4MUX_OutputFileName) {
      std::u16string text = v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal) : std::u16string();
      // Copied before the old string is freed, so running out of memory leaves the previous name
      // in place. m_Params owns the BSTR.
      BSTR copy = SysAllocString(text.c_str());
      if (!copy) {
        VariantClear(&v);
        return E_OUTOFMEMORY;
      }
      SysFreeString(m_Params.outputFileName);
      m_Params.outputFileName = copy;
      if (!text.empty()) ansi_name_ = win32::utf16_to_utf8(text);
      VariantClear(&v);
      continue;
    }
    VARIANT n;
    VariantInit(&n);
    // One conversion to 64 bits serves the numeric settings below, whatever type they arrive in;
    // the result owns no memory, so n needs no clearing.
    if (FAILED(VariantChangeType(&n, &v, 0, VT_I8))) {
      VariantClear(&v);
      continue;
    }
    long long value = n.llVal;
    // Tests the low 16 bits, as the property page does: a true of -1 gives 0xFFFF and counts as
    // on.
    bool flag = (value & 0xFFFF) != 0;
    if (id == MP4MUX_OutputFileFormat) {
      m_Params.outputFormat = static_cast<int>(value);
    } else if (id == MP4MUX_Compatibility) {
      // With format 2 an incoming 3 is stored as 0; with format 0 it is stored as 3. The format
      // looked at is the one held at this moment, so when both change in one call their order in
      // ids matters.
      m_Params.compatibility = value != 0 && m_Params.outputFormat != 0 ? 0 : static_cast<int>(value);
    } else if (id == MP4MUX_TimesFromSamples) {
      m_Params.timesFromSamples = flag;
    } else if (id == MP4MUX_RemoveSEI) {
      m_Params.removeSEI = flag;
    } else if (id == MP4MUX_KeepPS) {
      m_Params.keepPS = flag;
    } else if (id == MP4MUX_KeepAUD) {
      m_Params.keepAUD = flag;
    } else if (id == MP4MUX_SequenceLength) {
      m_Params.sequenceLength = static_cast<int>(value);
    } else if (id == MP4MUX_AtomOrder) {
      m_Params.atomOrder = static_cast<int>(value);
    } else if (id == MP4MUX_ISMA || id == MP4MUX_SonyPSP || id == MP4MUX_IPod || id == MP4MUX_Quicktime ||
               id == MP4MUX_Flash) {
      // The last branch can be nothing but Flash, because the enclosing condition admits just
      // these five ids.
      LONG* field = id == MP4MUX_ISMA        ? &m_Params.isma
                    : id == MP4MUX_SonyPSP   ? &m_Params.sonyPSP
                    : id == MP4MUX_IPod      ? &m_Params.iPod
                    : id == MP4MUX_Quicktime ? &m_Params.quicktime
                                             : &m_Params.flash;
      *field = flag;
      SetCompatibilitySwitch(id, flag);
    } else if (id == MP4MUX_FormatVersion) {
      m_Params.formatVersion = static_cast<unsigned short>(value);
    } else if (id == MP4MUX_OwnerCode) {
      m_Params.ownerCode = static_cast<unsigned short>(value);
    }
    VariantClear(&v);
  }
  // Runs once after the loop, so the engine's copy is built from the complete set of new values.
  WriteEngineSettings();
  SetDirty(TRUE);
  return S_OK;
}

void CMP4MuxerFilter::WriteEngineSettings() {
  Mp4MuxSettings& s = engine_settings_;
  // Formats 1 and 2 change places: 2 becomes 1 and 1 becomes 2. An unknown format becomes
  // 0xFFFFFFFF and is not turned into format 0.
  switch (m_Params.outputFormat) {
    case 0:
      s.output_format = 0;
      break;
    case 2:
      s.output_format = 1;
      break;
    case 1:
      s.output_format = 2;
      break;
    default:
      s.output_format = 0xFFFFFFFF;
      break;
  }
  // Codes 1, 2, 3, 4 and 5 become 3, 1, 2, 4 and 6; anything else, 0 included, becomes 0.
  switch (m_Params.compatibility) {
    case 1:
      s.compatibility = 3;
      break;
    case 2:
      s.compatibility = 1;
      break;
    case 3:
      s.compatibility = 2;
      break;
    case 4:
      s.compatibility = 4;
      break;
    case 5:
      s.compatibility = 6;
      break;
    default:
      s.compatibility = 0;
      break;
  }
  s.sequence_length = static_cast<uint32_t>(m_Params.sequenceLength);
  // The engine gets a pointer into ansi_name_, not a copy, so this has to run again after that
  // string changes. With an empty name the earlier pointer stays as it was.
  if (m_Params.outputFileName && m_Params.outputFileName[0] && !ansi_name_.empty())
    s.output_file_name = ansi_name_.c_str();
  s.times_from_samples = m_Params.timesFromSamples ? 1 : 0;
  s.times_from_samples2 = s.times_from_samples;
  s.atom_order = static_cast<uint32_t>(m_Params.atomOrder);
  s.keep_aud = m_Params.keepAUD ? 1 : 0;
  s.keep_ps = m_Params.keepPS ? 1 : 0;
  s.remove_sei = m_Params.removeSEI ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Stored settings

namespace {}  // namespace

// The host's key when it exists; otherwise the "Default" key that SaveSettings writes for hosts
// without one, so that saved settings are found again.
void CMP4MuxerFilter::LoadSettings() {
  std::u16string host = ModuleConfig::HostSettingsKey(kSettingsKey);
  std::u16string fallback = std::u16string(kSettingsKey) + u"\\Default";
  // With private settings the registry is not read, and the commit at the end still runs, as it
  // does when neither key exists.
  const bool saved = !ModuleConfig::PrivateSettings();
  if (saved && !host.empty() && ModuleConfig::UserKeyExists(host))
    LoadFromRegistryValues(HKEY_CURRENT_USER, host.c_str());
  else if (saved && ModuleConfig::UserKeyExists(fallback))
    LoadFromRegistryValues(HKEY_CURRENT_USER, fallback.c_str());
  CommitChanges(nullptr);
}

void CMP4MuxerFilter::SaveSettings() {
  // With private settings nothing is written or committed.
  if (ModuleConfig::PrivateSettings()) return;
  std::u16string host = ModuleConfig::HostSettingsKey(kSettingsKey);
  // The host key is used if it already exists and is not created here; otherwise the values go to
  // the "Default" subkey, where LoadSettings looks next.
  std::u16string target =
      !host.empty() && ModuleConfig::UserKeyExists(host) ? host : std::u16string(kSettingsKey) + u"\\Default";
  SaveToRegistryValues(HKEY_CURRENT_USER, target.c_str());
  CommitChanges(nullptr);
}

}  // namespace mp4muxer
}  // namespace veltrane
