// Settings flow of the MPEG-4 encoder filter: pending parameter values into a working copy of the
// record, preset defaults, the engine's check and correction, and the new output type.
#include <algorithm>
#include <cstring>

#include "engine_callbacks.h"
#include "m4enc_filter.h"

using namespace m4enc;

namespace {

// Parameters whose change alters the output type or the time base.
bool NeedsRestart(const GUID& id) {
  for (const GUID* g : {&kPreset, &kParMode, &kParX, &kParY, &kRateControlMode, &kTargetBitrate, &kH263Mode,
                        &kInputRate, &kFixedOutputRate, &kOutputRate})
    if (*g == id) return true;
  return false;
}

// Parameters that show the engine's corrections after a check, in this order.
const GUID* const kPushedBack[] = {
    &kPreset,          &kProfile,       &kLevel,         &kPerformance,   &kCodingMode,  &kFieldOrder,
    &kPulldownMode,    &kSliceCount,    &kParX,          &kParY,          &kBVopCount,   &kAdaptiveBVop,
    &kRateControlMode, &kTargetBitrate, &kMaxBitrate,    &kVbvBufferSize, &kWriteVbv,    &kNoLevelLimit,
    &kQuantI,          &kQuantP,        &kQuantB,        &kMinQuant,      &kMaxQuant,    &kQualityIndex,
    &kAcPrediction,    &kDeinterlace,   &kAlternateScan, &kQuantType,     &kSceneChange, &kH263Mode,
    &kResyncMarker,    &kClosedGov,     &kVolEveryIVop,  &kFourMV,        &kSubpelDepth, &kBVopAviTimes,
    &kMaxThreads,      &kAnnexD,        &kAnnexI,        &kAnnexJ,        &kAnnexK,      &kAnnexT,
    &kFixedOutputRate, &kOutputRate};

void SetReason(VARIANT* reason, const char16_t* text) {
  if (!reason) return;
  VariantClear(reason);
  reason->vt = VT_BSTR;
  reason->bstrVal = SysAllocString(text);
}

}  // namespace

m4_settings CMP4_DSEncoder::EngineSettings() const {
  m4_settings s;
  {
    CAutoLock l(const_cast<CCritSec*>(&params_lock));
    s = params.m4;
  }
  // The parameter's "Level 4a" (10) is the engine's simple-profile level 4; the engine reads 10
  // as another level.
  if (s.level == 10) s.level = 4;
  return s;
}

void CMP4_DSEncoder::PushBack() {
  for (const GUID* id : kPushedBack)
    if (ModuleConfig::CBaseParam* p = FindParam(id)) p->RevertPending();
}

void CMP4_DSEncoder::SetDefaults(ModuleConfigParam* r, int preset) {
  m4OutVideoDefaults(&r->m4, preset, 0);
  r->set_default_values = 0;
  r->performance = 9;
  if (InputConnected()) {
    r->m4.width = width;
    r->m4.height = height;
    r->horizontal_size = width;
    r->vertical_size = height;
  } else {
    r->horizontal_size = r->vertical_size = 0;
  }
  r->m4.pulldown_mode = 10;
  if (r->m4.par_mode == 20) {
    r->m4.par_x = aspect_x;
    r->m4.par_y = aspect_y;
  }
  ConvertSettings(r, nullptr);
}

HRESULT CMP4_DSEncoder::ConvertSettings(ModuleConfigParam* r, VARIANT* reason) {
  if (m4OutVideoChkSettings(LookupErrorPrinterCallback, &r->m4, 0, 0) != 0) {
    SetReason(reason, u"Inconsistent parameters!");
    return E_FAIL;
  }
  if (r->m4.profile == 0 && r->m4.level == 4) r->m4.level = 10;
  {
    CAutoLock l(&params_lock);
    // The measurements belong to the running session, not to the copy.
    const picture_stats_info stats = params.picture_stats;
    const int running = params.is_running;
    params = *r;
    params.picture_stats = stats;
    params.is_running = running;
  }
  PushBack();
  return S_OK;
}

HRESULT CMP4_DSEncoder::ApplySettings(ModuleConfigParam* r, bool restart, VARIANT* reason) {
  settings_changed = 1;
  SetDirty(TRUE);
  if (r->performance != params.performance) m4OutVideoPerformance(&r->m4, 0, r->performance, 0);
  r->m4.frame_rate = params.output_frame_rate;
  // Without an input the record keeps its own size (the preset's), so that it can still be checked.
  if (InputConnected()) {
    r->m4.width = width;
    r->m4.height = height;
  }
  if (r->m4.par_mode == 20) {
    r->m4.par_x = aspect_x;
    r->m4.par_y = aspect_y;
  }
  // An invalid record is a failure: the changes stay pending and the reason says why.
  HRESULT hr = ConvertSettings(r, reason);
  if (FAILED(hr)) return hr;
  if (params.output_sample_size == 0) params.output_sample_size = 1000000;
  bool stopped;
  {
    CAutoLock l(&m_csFilter);
    stopped = IsStopped();
  }
  if (stopped && restart && InputConnected() && OutputConnected()) {
    CMediaType mt;
    IPin* peer = m_pOutput->GetConnected();
    IFilterGraph* graph = GetFilterGraph();
    if (graph && peer && BuildOutputType(0, &mt) == S_OK && peer->QueryAccept(&mt) == S_OK)
      graph->Reconnect(m_pOutput);
  }
  settings_changed = 1;
  return S_OK;
}

HRESULT CMP4_DSEncoder::ApplyParams(LONG count, const GUID* ids, VARIANT* reason) {
  ModuleConfigParam work;
  {
    CAutoLock l(&params_lock);
    work = params;
  }
  bool restart = false, defaults = false;
  for (LONG i = 0; i < count; ++i) {
    const GUID& id = ids[i];
    ModuleConfig::CBaseParam* param = FindParam(&id);
    if (!param || param->IsReadOnly()) continue;
    VARIANT v;
    VariantInit(&v);
    if (FAILED(param->GetValue(&v, FALSE))) continue;
    if (id == kSetDefaults) {
      if (SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4))) defaults = v.lVal != 0;
      VariantClear(&v);
      continue;
    }
    // Changes of the original colour space are not applied.
    if (id == kOriginalColourSpace) {
      VariantClear(&v);
      continue;
    }
    const bool changed = Mp4EncFields().Store(&work, id, &v);
    if (changed && NeedsRestart(id)) restart = true;
    VariantClear(&v);
  }
  if (work.m4.level == 10) work.m4.level = 4;
  if (defaults) {
    work.fixed_output_frame_rate = 0;
    SetDefaults(&work, work.m4.video_type);
  }
  work.set_default_values = 0;
  // Two passes need a rate to aim at: a constant quality or quantiser codes in one.
  if (work.m4.rc_mode >= 2) work.pass_mode = 0;
  const HRESULT hr = ApplySettings(&work, restart, reason);
  if (SUCCEEDED(hr)) {
    CAutoLock l(&params_lock);
    // A fixed output rate never exceeds the input's.
    double rate = params.input_frame_rate > 0 ? params.input_frame_rate
                  : input_duration > 0        ? 10000000.0 / static_cast<double>(input_duration)
                                              : 25.0;
    if (params.fixed_output_frame_rate) rate = std::min(rate, params.output_frame_rate);
    params.output_frame_rate = rate;
    params.m4.frame_rate = rate;
    for (const GUID* g : {&kOutputRate, &kSetDefaults, &kPassMode})
      if (ModuleConfig::CBaseParam* p = FindParam(g)) p->RevertPending();
  }
  return hr;
}
