// A filter's settings class with a parameter of every kind, used in process by the unit tests and
// inside the test module that hosts create by class identifier.
#pragma once

#include <vector>

#include <ModuleConfig.h>

namespace moduleconfig_test {

// {5B0F3C1E-2B8A-4C55-9E0A-7D8E1F2A3B4C}
DEFINE_GUID(CLSID_TestFilter, 0x5B0F3C1E, 0x2B8A, 0x4C55, 0x9E, 0x0A, 0x7D, 0x8E, 0x1F, 0x2A, 0x3B, 0x4C);
// The same filter one settings version later. {5B0F3C1E-2B8A-4C55-9E0A-7D8E1F2A3B4D}
DEFINE_GUID(CLSID_TestFilterV3, 0x5B0F3C1E, 0x2B8A, 0x4C55, 0x9E, 0x0A, 0x7D, 0x8E, 0x1F, 0x2A, 0x3B, 0x4D);

DEFINE_GUID(PARAM_BitRate, 0xBBC0B178, 0x7657, 0x4BE9, 0x82, 0xB7, 0x98, 0x16, 0x7F, 0x6C, 0x6C, 0x51);
DEFINE_GUID(PARAM_Mode, 0xA02D353E, 0x35C8, 0x4386, 0x84, 0xFE, 0xF7, 0x78, 0x38, 0x60, 0x3E, 0x0F);
DEFINE_GUID(PARAM_Quality, 0x33BF0EEC, 0x1AD8, 0x40DB, 0x9B, 0x77, 0xBA, 0x04, 0xAA, 0xA1, 0x90, 0x02);
DEFINE_GUID(PARAM_FileName, 0x4FEA58DC, 0xA5B4, 0x44FC, 0x93, 0x48, 0x0E, 0x5A, 0x96, 0x70, 0x14, 0xAC);
DEFINE_GUID(PARAM_Flags, 0xC4546A29, 0x0759, 0x4D59, 0xA7, 0x66, 0x45, 0x91, 0x72, 0x9C, 0xD5, 0xAA);
DEFINE_GUID(PARAM_MaxSize, 0x800C6396, 0xDBE5, 0x4E5A, 0xB5, 0xB8, 0x2E, 0x17, 0x34, 0xEF, 0xAA, 0x74);
DEFINE_GUID(PARAM_Offset, 0x927D2950, 0x7E82, 0x4B18, 0x9C, 0xF5, 0x85, 0x32, 0x10, 0x29, 0xF4, 0x78);
DEFINE_GUID(PARAM_Deblock, 0x516EABFA, 0x232B, 0x45F0, 0x81, 0x52, 0xA5, 0x85, 0xEF, 0xB9, 0x08, 0x58);
DEFINE_GUID(PARAM_Enabled, 0x75C23995, 0x85F4, 0x41BE, 0xAF, 0x4A, 0x5C, 0x9B, 0x91, 0x01, 0x1A, 0x0F);
DEFINE_GUID(PARAM_FramesDone, 0x4FB103DC, 0x95C3, 0x4043, 0xBA, 0x9E, 0x2C, 0x92, 0x8F, 0xCB, 0x60, 0xAC);
DEFINE_GUID(PARAM_ApplyCalls, 0xF82FC5A9, 0x552D, 0x4E73, 0x90, 0xBB, 0x65, 0x75, 0x86, 0xAC, 0x6E, 0x16);
DEFINE_GUID(PARAM_Session, 0x11AC544C, 0x3704, 0x4072, 0xB5, 0x3F, 0x54, 0xC6, 0xD4, 0x07, 0xC5, 0x89);

// A bit rate the filter refuses when it applies settings.
constexpr LONG kRefusedBitRate = 6600;

struct TestParams {
  LONG bitRate;
  INT mode;
  DOUBLE quality;
  BSTR fileName;
  ULONG flags;
  ULONGLONG maxSize;
  SHORT offset;
  INT deblock;
  bool enabled;
  ULONGLONG framesDone;
  LONG applyCalls;
  LONG session;
};

class CTestFilter : public CUnknown, public ModuleConfig::CModuleConfigImpl<TestParams> {
 public:
  CTestFilter(const CLSID* clsid, LONG version, LPUNKNOWN outer = nullptr)
      : CUnknown("CTestFilter", outer), CModuleConfigImpl(clsid, version, &m_Params), m_Params() {
    using namespace ModuleConfig;
    auto* bitRate =
        new CParamImpl<long>(this, &PARAM_BitRate, false, 4000, &m_Params.bitRate, u"[RC] Bit rate", TRUE);
    bitRate->SetRange(new CParamRange<long>(100, 50000, 100));
    AddParam(bitRate);

    auto* mode = new CParamImpl<int>(this, &PARAM_Mode, false, 1, &m_Params.mode, u"[GOP] Mode", TRUE);
    mode->AddValidValue(new CLimitImpl<int>(0, u"Off"));
    mode->AddValidValue(new CLimitImpl<int>(1, u"Fast"));
    mode->AddValidValue(new CLimitImpl<int>(2, u"Best"));
    AddParam(mode);

    auto* quality =
        new CParamImpl<double>(this, &PARAM_Quality, false, 0.5, &m_Params.quality, u"[RC] Quality", TRUE);
    quality->SetRange(new CParamRange<double>(0.0, 1.0, 0.01));
    AddParam(quality);

    AddParam(new CParamStr(this, &PARAM_FileName, false, &m_Params.fileName, u"out.mp4", u"[Out] File name",
                           TRUE));
    AddParam(
        new CParamImpl<unsigned long>(this, &PARAM_Flags, false, 0, &m_Params.flags, u"[Misc] Flags", TRUE));
    AddParam(new CParamImpl<unsigned long long>(this, &PARAM_MaxSize, false, 0, &m_Params.maxSize,
                                                u"[Misc] Max size", TRUE));
    AddParam(new CParamImpl<short>(this, &PARAM_Offset, false, 0, &m_Params.offset, u"[Misc] Offset", TRUE));
    AddParam(new CParamImpl<int>(this, &PARAM_Deblock, false, 0, &m_Params.deblock, u"Deblock strength (%)",
                                 FALSE));
    AddParam(
        new CParamImpl<bool>(this, &PARAM_Enabled, false, true, &m_Params.enabled, u"[Misc] Enabled", TRUE));
    AddParam(new CParamImpl<unsigned long long>(this, &PARAM_FramesDone, true, 0, &m_Params.framesDone,
                                                u"[State] Frames done", TRUE));
    AddParam(new CParamImpl<long>(this, &PARAM_ApplyCalls, true, 0, &m_Params.applyCalls,
                                  u"[State] Apply calls", TRUE));
    AddParam(
        new CParamImpl<long>(this, &PARAM_Session, false, 0, &m_Params.session, u"[Misc] Session", TRUE));
  }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IModuleConfig) return GetInterface(static_cast<IModuleConfig*>(this), ppv);
    if (riid == IID_IPersistStream) return GetInterface(static_cast<IPersistStream*>(this), ppv);
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  BOOL IsParamTransient(const GUID* id) override { return id && *id == PARAM_Session; }

  HRESULT CheckSettingsVersion() override { return m_nSettingsVersion == m_nCurrentVersion ? S_OK : E_FAIL; }

  HRESULT ApplyParams(LONG count, const GUID* ids, VARIANT* reason) override {
    ++m_Params.applyCalls;
    m_Batches.emplace_back(ids, ids + count);
    if (FAILED(m_FailApply)) return m_FailApply;
    // Check the whole batch before storing anything.
    for (LONG i = 0; i < count; ++i) {
      if (ids[i] != PARAM_BitRate) continue;
      VARIANT v;
      VariantInit(&v);
      PendingValue(ids[i], &v);
      LONG rate = 0;
      ModuleConfig::ValueFromVariant<long>(&v, &rate);
      if (rate == kRefusedBitRate) {
        if (reason) {
          VariantClear(reason);
          reason->vt = VT_BSTR;
          reason->bstrVal = SysAllocString(u"Bit rate 6600 is not supported");
        }
        return E_INVALIDARG;
      }
    }
    for (LONG i = 0; i < count; ++i) Store(ids[i]);
    return S_OK;
  }

  // Test hooks.
  TestParams& Record() { return m_Params; }
  std::vector<std::vector<GUID>> m_Batches;
  HRESULT m_FailApply = S_OK;
  LONG m_nCurrentVersion = m_nSettingsVersion;

 private:
  void PendingValue(const GUID& id, VARIANT* v) {
    IParamConfig* pc = nullptr;
    if (FAILED(GetParamConfig(&id, &pc))) return;
    pc->GetValue(v, FALSE);
    pc->Release();
  }

  void Store(const GUID& id) {
    using ModuleConfig::ValueFromVariant;
    VARIANT v;
    VariantInit(&v);
    PendingValue(id, &v);
    if (id == PARAM_BitRate)
      ValueFromVariant<long>(&v, &m_Params.bitRate);
    else if (id == PARAM_Mode)
      ValueFromVariant<int>(&v, &m_Params.mode);
    else if (id == PARAM_Quality)
      ValueFromVariant<double>(&v, &m_Params.quality);
    else if (id == PARAM_FileName && v.vt == VT_BSTR)
      SysReAllocString(&m_Params.fileName, v.bstrVal);
    else if (id == PARAM_Flags)
      ValueFromVariant<unsigned long>(&v, &m_Params.flags);
    else if (id == PARAM_MaxSize)
      ValueFromVariant<unsigned long long>(&v, &m_Params.maxSize);
    else if (id == PARAM_Offset)
      ValueFromVariant<short>(&v, &m_Params.offset);
    else if (id == PARAM_Deblock)
      ValueFromVariant<int>(&v, &m_Params.deblock);
    else if (id == PARAM_Enabled)
      ValueFromVariant<bool>(&v, &m_Params.enabled);
    else if (id == PARAM_Session)
      ValueFromVariant<long>(&v, &m_Params.session);
    VariantClear(&v);
  }

  TestParams m_Params;
};

}  // namespace moduleconfig_test
