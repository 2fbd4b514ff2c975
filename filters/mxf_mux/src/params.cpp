// The ten parameters, their checks against each other and the connected inputs, and their
// storage per host program under the current user.
#include <ModulePersist.h>
#include <PrivateSettings.h>
#include <win32/module.h>
#include <win32/registry.h>

#include <algorithm>
#include <string>

#include "mxf_muxer.h"

namespace veltrane {
namespace mxfmuxer {

namespace {

// Both storage places hang off this key: LoadSettings and SaveSettings hand it to HostSettingsKey
// for the host's own key and append "\\Default" for the shared one.
const WCHAR kSettingsKey[] = u"Software\\Veltrane\\Veltrane MXF Multiplexer";

// Accepts the same eight numbers that InitParams offers in the profile list, so a new profile has
// to be entered in both. PatternCheck also names each profile it allows and would refuse an
// unlisted one under any pattern.
bool IsProfile(int p) {
  return p == 28 || p == 32 || p == 99 || p == 100 || p == 101 || p == 201 || p == 202 || p == 300;
}

// Profiles 28, 32 and 99 fall through to family 0; 100 and 101 share family 3. ProfileCheck stores
// the result next to the profile so that the two change together.
uint32_t FamilyOf(int p) {
  switch (p) {
    case 100:
    case 101:
      return 3;
    case 201:
      return 6;
    case 202:
      return 7;
    case 300:
      return 8;
    default:
      return 0;
  }
}

// Does nothing when the caller passed no variant; the HRESULT is then the only answer. Otherwise
// the variant must already be initialised, because VariantClear frees what it holds, and the new
// string belongs to the caller afterwards.
void SetReason(VARIANT* reason, const std::u16string& text) {
  if (!reason) return;
  VariantClear(reason);
  reason->vt = VT_BSTR;
  reason->bstrVal = SysAllocString(text.c_str());
}

// A GUID in braces takes 38 characters and a terminator, so 64 leaves room. The zeroed buffer
// yields empty text should the conversion write nothing.
std::u16string GuidText(const GUID& g) {
  WCHAR text[64] = {};
  StringFromGUID2(g, text, 64);
  return text;
}

}  // namespace

CMXFMuxerParams::CMXFMuxerParams() : CModuleConfigImpl(&CLSID_MXFMuxer, 3, &m_Params) { InitParams(); }

CMXFMuxerParams::~CMXFMuxerParams() = default;

// Binds each parameter to one field of m_Params and sets its default and, for those shown as a
// choice, the list of values with their names.
void CMXFMuxerParams::InitParams() {
  using namespace ModuleConfig;
  tagMXFMuxerParams& r = m_Params;
  // The second argument only carries the type: T must be the parameter's own type, int or unsigned
  // int, since the limits and the range are built from it.
  auto yes_no = [](CBaseParam* p, auto zero) {
    using T = decltype(zero);
    p->AddValidValue(new CLimitImpl<T>(0, u"No"));
    p->AddValidValue(new CLimitImpl<T>(1, u"Yes"));
    p->SetRange(new CParamRange<T>(0, 1, 1));
    return p;
  };
  // Bound to profileParam, not to profile. The checks read profile, which ProfileCheck fills
  // together with profileParam and family.
  auto* profile = new CParamImpl<int>(this, &MXFMUX_Profile, false, 300, &r.profileParam, u"Profile", TRUE);
  profile->AddValidValue(new CLimitImpl<int>(300, u"Default"));
  profile->AddValidValue(new CLimitImpl<int>(32, u"Sony XDCAM HD"));
  profile->AddValidValue(new CLimitImpl<int>(28, u"Sony XDCAM IMX"));
  profile->AddValidValue(new CLimitImpl<int>(99, u"Sony XDCAM DV"));
  profile->AddValidValue(new CLimitImpl<int>(100, u"Panasonic P2 DVCPRO"));
  profile->AddValidValue(new CLimitImpl<int>(101, u"Panasonic P2 AVCI"));
  profile->AddValidValue(new CLimitImpl<int>(201, u"DCI 2K"));
  profile->AddValidValue(new CLimitImpl<int>(202, u"DCI 4K"));
  AddParam(profile);
  auto* pattern = new CParamImpl<unsigned int>(this, &MXFMUX_OperationalPattern, false, 2, &r.pattern,
                                               u"Operational Pattern", TRUE);
  pattern->AddValidValue(new CLimitImpl<unsigned int>(1, u"OpAtom"));
  pattern->AddValidValue(new CLimitImpl<unsigned int>(2, u"Op1A"));
  pattern->AddValidValue(new CLimitImpl<unsigned int>(3, u"Op1B"));
  AddParam(pattern);
  auto* rate =
      new CParamImpl<unsigned int>(this, &MXFMUX_FrameRate, false, 0, &r.frameRate, u"Frame Rate", TRUE);
  // The numbers are codes, not an order of speed: 48.000 has code 9 but stands between 30.000 and
  // 50.000 so that the list rises by rate. ApplyParams compares with codes 2 and 9, so renumbering
  // here would break its DCI checks.
  const std::pair<unsigned int, const char16_t*> rates[] = {{0, u"Use input framerate"},
                                                            {1, u"23.976"},
                                                            {2, u"24.000"},
                                                            {3, u"25.000"},
                                                            {4, u"29.970"},
                                                            {5, u"30.000"},
                                                            {9, u"48.000"},
                                                            {6, u"50.000"},
                                                            {7, u"59.940"},
                                                            {8, u"60.000"}};
  for (const auto& [value, name] : rates) rate->AddValidValue(new CLimitImpl<unsigned int>(value, name));
  AddParam(rate);
  AddParam(new CParamStr(this, &MXFMUX_UserClipName, false, &r.clipName, u"", u"User clip name", TRUE));
  AddParam(new CParamImpl<unsigned int>(this, &MXFMUX_StartTimecode, false, 0, &r.startTimecode,
                                        u"Start timecode", TRUE));
  AddParam(new CParamImpl<unsigned int>(this, &MXFMUX_StartVideoDuration, false, 0, &r.startVideoDuration,
                                        u"Start video duration", TRUE));
  AddParam(new CParamImpl<unsigned long long>(this, &MXFMUX_StartAudioDuration, false, 0,
                                              &r.startAudioDuration, u"Start audio duration", TRUE));
  AddParam(yes_no(new CParamImpl<int>(this, &MXFMUX_UseDropFrame, false, 0, &r.dropFrame,
                                      u"Use drop frame timecode", TRUE),
                  int{}));
  AddParam(yes_no(new CParamImpl<int>(this, &MXFMUX_UseOldXdcam, false, 0, &r.oldXdcam,
                                      u"Use old style XDCAM spec 1.1", TRUE),
                  int{}));
  AddParam(yes_no(new CParamImpl<unsigned int>(this, &MXFMUX_Use48fps, false, 0, &r.use48fps,
                                               u"Use 48fps for DCI 2K", TRUE),
                  static_cast<unsigned int>(0)));
}

// The accepted version is the same number that the CMXFMuxerParams constructor passes to its base
// class.
HRESULT CMXFMuxer::CheckSettingsVersion() { return SettingsVersion() == 3 ? S_OK : E_FAIL; }

// Profile check: the connected pictures must allow the new profile.
HRESULT CMXFMuxer::ProfileCheck(tagMXFMuxerParams& copy, int a, bool* layout, VARIANT* reason) {
  const int c = static_cast<int>(copy.profile);
  const unsigned int o = copy.pattern;
  for (CMXFMuxerInputPin* pin : inputs_) {
    // Free inputs and sound put no limit on the profile.
    if (!pin->IsConnected() || pin->Major() != kMajorVideo) continue;
    bool allowed;
    switch (pin->Format()) {
      case kFormatMpeg2:
        allowed = a == 300 || a == 32 || a == 28;
        break;
      case kFormatDv:
        allowed = a == 300 || a == 99 || a == 100;
        break;
      case kFormatJ2k:
        allowed = a == 300 || a == 201 || a == 202;
        break;
      case kFormatAvc:
        // An AVC picture accepts 101 alone; even 300, which the three other formats accept, is
        // refused.
        allowed = a == 101;
        break;
      default:
        SetReason(reason, u"Invalid input type");
        return E_FAIL;
    }
    if (!allowed) {
      SetReason(reason, u"Invalid combination of profile and input type");
      return E_FAIL;
    }
  }
  // An unknown number gets this far only when no picture is connected, as no format above allows
  // one. It fails without a reason text.
  if (!IsProfile(a)) return E_FAIL;
  const bool single = a == 28 || a == 32 || a == 99;
  // Decides whether the outputs must be laid out anew. For example, going from 300 with pattern 2
  // to 201 raises the flag, but from 300 with pattern 1 it does not; moving between 28, 32 and 99
  // never does.
  if ((single && (c == 100 || c == 101 || c == 201 || c == 202 || (c == 300 && o == 1))) ||
      ((a == 100 || a == 101) && (c == 28 || c == 32 || c == 99 || c == 300)) ||
      ((a == 201 || a == 202) &&
       (c == 28 || c == 32 || c == 99 || c == 100 || c == 101 || (c == 300 && (o == 2 || o == 3)))) ||
      (a == 300 && o == 1 && (c == 100 || c == 101)))
    *layout = true;
  copy.profileParam = a;
  copy.profile = static_cast<uint32_t>(a);
  copy.family = FamilyOf(a);
  return S_OK;
}

// Judges the wanted pattern t against the profile in the copy, so the order of the changed ids
// matters: going from profile 32 to 201 with OpAtom passes when the profile comes first, but with
// the pattern first, t = 1 meets profile 32 and is refused.
HRESULT CMXFMuxer::PatternCheck(tagMXFMuxerParams& copy, unsigned int t, bool* layout, VARIANT* reason) {
  const unsigned int o = copy.pattern;
  const uint32_t p = copy.profile;
  if (t == 2) {
    // Op1A takes one picture at most. The loop looks at as many pins as are connected, which
    // relies on the connected inputs standing first in inputs_.
    const size_t connected = static_cast<size_t>(CountConnectedInputs());
    int videos = 0;
    for (size_t i = 0; i < inputs_.size() && i < connected; ++i)
      if (inputs_[i]->Major() == kMajorVideo) ++videos;
    if (videos > 1) {
      SetReason(reason, u"Invalid combination of operational pattern and input streams");
      return E_FAIL;
    }
  }
  // Profile 300 is the only one that takes all three patterns. The P2 and DCI profiles take only
  // OpAtom (1); 28, 32 and 99 take only Op1A (2).
  const bool allowed = (t == 1 && (p == 100 || p == 101 || p == 201 || p == 202 || p == 300)) ||
                       (t == 2 && (p == 28 || p == 32 || p == 99 || p == 300)) || (t == 3 && p == 300);
  if (!allowed) {
    SetReason(reason, u"Invalid operational pattern");
    return E_FAIL;
  }
  // Only a step into or out of OpAtom changes the layout: 2 to 1 raises the flag, 2 to 3 leaves it
  // alone.
  if ((t == 1 && (o == 2 || o == 3)) || ((t == 2 || t == 3) && o == 1)) *layout = true;
  copy.pattern = t;
  return S_OK;
}

// Checks the changed parameters against each other and the inputs on a copy of the record; only
// when every one passes does the copy take effect, the inputs and outputs follow.
HRESULT CMXFMuxer::ApplyParams(LONG count, const GUID* ids, VARIANT* reason) {
  tagMXFMuxerParams copy = m_Params;
  bool layout = false;
  bool name_changed = false;
  std::u16string name;
  for (LONG i = 0; i < count; ++i) {
    const GUID& id = ids[i];
    ComPtr<IParamConfig> param;
    if (FAILED(GetParamConfig(&id, param.put())) || !param) {
      SetReason(reason, u"Could not find the parameter identified by PropID = " + GuidText(id));
      return E_INVALIDARG;
    }
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = param->GetValue(&v, FALSE);
    param.reset();
    if (FAILED(hr)) return hr;
    // The name is text and cannot go through the integer conversion below. It is set aside until
    // all other parameters have passed; a missing string counts as an empty name.
    if (id == MXFMUX_UserClipName) {
      name = v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal) : std::u16string();
      name_changed = true;
      VariantClear(&v);
      continue;
    }
    VARIANT n;
    VariantInit(&n);
    // Widening to 64 bits lets the int, unsigned and 64-bit parameters share one path; each branch
    // narrows the value to its field's type.
    hr = VariantChangeType(&n, &v, 0, VT_I8);
    VariantClear(&v);
    if (FAILED(hr)) return hr;
    const long long value = n.llVal;
    if (id == MXFMUX_Profile) {
      hr = ProfileCheck(copy, static_cast<int>(value), &layout, reason);
    } else if (id == MXFMUX_OperationalPattern) {
      hr = PatternCheck(copy, static_cast<unsigned int>(value), &layout, reason);
    } else if (id == MXFMUX_FrameRate) {
      // The profile in the copy: one changed earlier in this call counts.
      if (copy.profile == 201 && value != 2 && value != 9) {
        // Code 0, the input's own rate, is refused too: this profile needs 2 (24.000) or 9
        // (48.000) chosen outright.
        SetReason(reason, u"Invalid framerate for DCI 2K profile, use 24 or 48fps");
        hr = E_FAIL;
      } else if (copy.profile == 202 && value != 2) {
        SetReason(reason, u"Invalid framerate for DCI 4K profile, use 24fps");
        hr = E_FAIL;
      } else {
        copy.frameRate = static_cast<unsigned int>(value);
      }
    } else if (id == MXFMUX_UseDropFrame) {
      // The setting is kept twice, as a flag bit and as the field its parameter is bound to, so
      // both are updated together.
      if (value == 1) copy.flags |= MXF_FLAG_DROP_FRAME;
      if (value == 0) copy.flags &= ~static_cast<uint32_t>(MXF_FLAG_DROP_FRAME);
      copy.dropFrame = static_cast<int>(value);
    } else if (id == MXFMUX_UseOldXdcam) {
      if (value == 1) copy.flags |= MXF_FLAG_XDCAM_1_1;
      if (value == 0) copy.flags &= ~static_cast<uint32_t>(MXF_FLAG_XDCAM_1_1);
      copy.oldXdcam = static_cast<int>(value);
    } else if (id == MXFMUX_Use48fps) {
      copy.use48fps = static_cast<unsigned int>(value);
    } else if (id == MXFMUX_StartTimecode) {
      copy.startTimecode = static_cast<unsigned int>(value);
    } else if (id == MXFMUX_StartVideoDuration) {
      copy.startVideoDuration = static_cast<unsigned int>(value);
    } else if (id == MXFMUX_StartAudioDuration) {
      copy.startAudioDuration = static_cast<ULONGLONG>(value);
    }
    // Leaving here drops the copy, and with it the changes of the parameters that had already
    // passed.
    if (FAILED(hr)) return hr;
  }
  m_Params = copy;
  // SysReAllocString frees the old string, so this waits until nothing can be refused any more;
  // done inside the loop, it would change the live name even when a later parameter failed.
  if (name_changed && !SysReAllocString(&m_Params.clipName, name.c_str())) return E_OUTOFMEMORY;
  // From now on SaveSettings writes to the host's own key instead of "Default".
  params_applied_ = true;
  SetDirty(TRUE);
  // XDCAM HD takes one MPEG-2 picture and one sound input: the others are let go.
  if (m_Params.profile == 32 && CountConnectedInputs() > 0) {
    std::vector<CMXFMuxerInputPin*> pins;
    {
      CAutoLock p(&pin_lock_);
      // Walking a copy means pin_lock_ is not held during the Disconnect calls, and a change to
      // inputs_ cannot upset the loop.
      pins = inputs_;
    }
    bool have_video = false, have_sound = false;
    for (CMXFMuxerInputPin* pin : pins) {
      if (!pin->IsConnected()) continue;
      bool keep = false;
      // The first of each kind in pin order stays: with MPEG-2, sound and sound connected, the
      // third pin is let go.
      if (pin->Major() == kMajorVideo && pin->Format() == kFormatMpeg2 && !have_video)
        keep = have_video = true;
      if (pin->Major() == kMajorSound && !have_sound) keep = have_sound = true;
      if (keep) continue;
      // A connection has two ends, and each must be told. The peer goes first, because the pin's
      // own Disconnect gives up the pointer to it.
      if (IPin* peer = pin->GetConnected()) peer->Disconnect();
      pin->Disconnect();
    }
  }
  if (!outputs_.empty()) GraphChanged();
  LayOutOutputs(layout);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Stored settings: the host's key, else "Default".

void CMXFMuxer::LoadSettings() {
  if (ModuleConfig::PrivateSettings()) return;
  const std::u16string host = ModuleConfig::HostSettingsKey(kSettingsKey);
  const std::u16string fallback = std::u16string(kSettingsKey) + u"\\Default";
  // An absent host key falls back to "Default"; with neither present the function returns before
  // the commit and the current values stay.
  if (!host.empty() && ModuleConfig::UserKeyExists(host))
    LoadFromRegistryValues(HKEY_CURRENT_USER, host.c_str());
  else if (ModuleConfig::UserKeyExists(fallback))
    LoadFromRegistryValues(HKEY_CURRENT_USER, fallback.c_str());
  else
    return;
  CommitChanges(nullptr);
}

void CMXFMuxer::SaveSettings() {
  if (ModuleConfig::PrivateSettings()) return;
  const std::u16string host = ModuleConfig::HostSettingsKey(kSettingsKey);
  const std::u16string fallback = std::u16string(kSettingsKey) + u"\\Default";
  // The host's key is written only after a commit has passed. Otherwise "Default" is created if
  // absent, and an existing one is never overwritten.
  if (params_applied_ && !host.empty()) {
    SaveToRegistryValues(HKEY_CURRENT_USER, host.c_str());
  } else if (!ModuleConfig::UserKeyExists(fallback)) {
    SaveToRegistryValues(HKEY_CURRENT_USER, fallback.c_str());
  } else {
    return;
  }
  CommitChanges(nullptr);
}

}  // namespace mxfmuxer
}  // namespace veltrane
