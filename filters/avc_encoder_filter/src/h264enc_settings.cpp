// Settings of the AVC encoder filter: defaults, conversion to the engine's record, commits.
#include "h264enc_internal.h"

#include <h264_api.h>
#include <h264_session.h>
#include <win32/module.h>
#include <win32/registry.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "engine_callbacks.h"

using namespace h264enc;

namespace {

// Leaves the caller's variant empty, so a failure carries no explanation. The variant must be
// initialised beforehand, since VariantClear reads its type.
void ClearReason(VARIANT* reason) {
  if (!reason) return;
  VariantClear(reason);
  reason->vt = VT_EMPTY;
}

}  // namespace

// ---- settings ----

HRESULT CH264EncFilter::SetValueInt(const GUID& id, int v) {
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_INT;
  var.intVal = v;
  return CModuleConfig::SetValue(&id, &var);
}

HRESULT CH264EncFilter::SetValueDouble(const GUID& id, double v) {
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_R8;
  var.dblVal = v;
  return CModuleConfig::SetValue(&id, &var);
}

bool CH264EncFilter::InputConnected() const { return m_pInput && m_pInput->IsConnected(); }

// Each record owns its statistics_file string. A plain assignment would leave two records freeing
// the same one, so the target's pointer is put back and replaced by a fresh copy only if the text
// differs. The early return serves callers that pass params as source and target, as
// StartStreaming does through ConvertSettings.
void CH264EncFilter::CopyRecord(H264EncFilterParams* dst, const H264EncFilterParams& src) {
  if (dst == &src) return;
  BSTR keep = dst->statistics_file;
  *dst = src;
  dst->statistics_file = keep;
  const bool same =
      (keep && src.statistics_file && std::u16string(keep) == std::u16string(src.statistics_file)) ||
      (!keep && !src.statistics_file);
  if (!same) {
    BSTR copy = src.statistics_file ? SysAllocString(src.statistics_file) : nullptr;
    if (keep) SysFreeString(keep);
    dst->statistics_file = copy;
  }
}

void CH264EncFilter::PushRecordToParams(const H264EncFilterParams&) {
  // Every writable parameter shows the value in force (the bound fields hold it now).
  for (ModuleConfig::CBaseParam* p : ParamList()) {
    // ApplyParams also treats these two apart: one is a string it allocates itself, the other a
    // request to load the defaults.
    if (p->ParamID() == kStatistics || p->ParamID() == kSetDefaults) continue;
    p->RevertPending();
  }
}

// Engine defaults come first, because the lines below overwrite some of them. The closing
// ConvertSettings call also publishes the record to params.
void CH264EncFilter::SetDefaults(H264EncFilterParams* r, int video_type, int pal) {
  h264OutVideoDefaults(&r->h264, video_type, pal);
  r->h264.level_id = 100;
  if (InputConnected()) {
    r->h264.def_horizontal_size = width;
    r->h264.def_vertical_size = height;
    // Follows the connected source: type 1 switches interlaced coding on, type 0 switches it off,
    // and -1 (not known) keeps the engine's default.
    if (r->original_frame_type == 1 && r->h264.interlace_mode == 0)
      r->h264.interlace_mode = r->h264.frame_mbs_mode = 1;
    if (r->original_frame_type == 0 && r->h264.interlace_mode != 0)
      r->h264.interlace_mode = r->h264.frame_mbs_mode = 0;
  } else {
    // A zero size makes ConvertSettings skip the engine's check, which needs a real picture size.
    r->h264.def_horizontal_size = r->h264.def_vertical_size = 0;
  }
  r->h264.vbv_buffer_units = 0;
  r->h264.video_pulldown_flag = 6;
  r->h264.live_mode = 0;
  r->h264.buffering = 1;
  r->set_default_values = r->video_format_mode = r->use_sar = r->pass_mode = 0;
  r->h264.calc_quality = 0;
  r->performance_preset = 9;
  // The inverse of the + 1 in ConvertSettings, held at 0 or above: a delay of 3 gives 2 B-frames,
  // a delay of 0 gives 0.
  r->max_b_frames = r->h264.reordering_delay - 1 > 0 ? r->h264.reordering_delay - 1 : 0;
  r->par_auto_mode = r->par_x = r->par_y = r->sar_auto_mode = r->sar_x = r->sar_y = 1;
  // Unpacks the flags ConvertSettings packs. For 0x281, write_pic_struct_info becomes 1 and
  // write_hrd_parameters becomes 1.
  const int vp = r->h264.vui_presentation;
  if (vp & 0x1) {
    r->write_pic_struct_info = (vp & 0x200) ? 1 : 0;
    r->write_hrd_parameters = (vp & 0x180) >> 7;
  }
  ConvertSettings(r, nullptr);
}

// Translates the filter's own fields to engine fields, lets the engine check them, reads the
// derived fields back and publishes the result. On failure params is not replaced, though r has
// already been altered, which matters when r is params itself.
HRESULT CH264EncFilter::ConvertSettings(H264EncFilterParams* r, VARIANT* reason) {
  // Only one of the two ratio pairs is filled from the settings; the other is set to -1.
  if (r->use_sar) {
    if (r->sar_auto_mode) {
      r->h264.pic_ar_x = aspect_x;
      r->h264.pic_ar_y = aspect_y;
      r->h264.sar_width = r->h264.sar_height = -1;
    } else {
      r->h264.pic_ar_x = r->h264.pic_ar_y = -1;
      r->h264.sar_width = r->sar_x;
      r->h264.sar_height = r->sar_y;
    }
  } else {
    r->h264.pic_ar_x = r->par_auto_mode ? aspect_x : r->par_x;
    r->h264.pic_ar_y = r->par_auto_mode ? aspect_y : r->par_y;
    r->h264.sar_width = r->h264.sar_height = -1;
  }
  r->h264.reordering_delay = r->max_b_frames + 1;
  r->h264.frame_mbs_mode = r->h264.interlace_mode != 0;
  // Multi-pass is kept only with bit_rate_mode 2; otherwise it is silently turned off.
  if (r->pass_mode > 0 && r->h264.bit_rate_mode != 2) r->pass_mode = 0;
  if (r->h264.vui_presentation != 0) {
    // The mask drops bits 7 to 9 so that they can be rebuilt from the two separate fields.
    // Starting from 0x1 with write_pic_struct_info 1 and write_hrd_parameters 2, the result is
    // 0x41 | 0x200 | 0x100 = 0x341.
    int vp = (r->h264.vui_presentation & 0x43E) | 0x41;
    if (r->write_pic_struct_info) vp |= 0x200;
    vp |= (r->write_hrd_parameters & 3) << 7;
    r->h264.vui_presentation = vp;
  }
  if (r->h264.def_horizontal_size > 0 && r->h264.def_vertical_size > 0) {
    // Results 0 and 4 both count as a pass. The engine gets the record by pointer, so the fields
    // derived from it are computed again below.
    const int32_t rc = h264OutVideoChkSettings(LookupEngineCallback, &r->h264, 3, 0);
    if (rc != 0 && rc != 4) {
      ClearReason(reason);
      return E_FAIL;
    }
  }
  r->max_b_frames = r->h264.reordering_delay - 1 > 0 ? r->h264.reordering_delay - 1 : 0;
  const int vp = r->h264.vui_presentation;
  if (vp == 0)
    r->write_hrd_parameters = r->h264.hrd_maintain != 0;
  else
    r->write_hrd_parameters = (vp & 0x180) >> 7;
  if (vp & 0x1) r->write_pic_struct_info = (vp & 0x200) ? 1 : 0;
  if (!InputConnected()) {
    r->h264.def_horizontal_size = r->h264.def_vertical_size = 0;
  } else if (r->h264.def_horizontal_size != width || r->h264.def_vertical_size != height) {
    ClearReason(reason);
    return E_FAIL;
  }
  {
    // The lock covers only the copy. Receive holds the same lock for a whole picture, so the
    // record cannot change in the middle of one.
    CAutoLock l(&params_lock);
    CopyRecord(&params, *r);
  }
  PushRecordToParams(params);
  return S_OK;
}

HRESULT CH264EncFilter::ApplySettings(H264EncFilterParams* r, VARIANT* reason, bool reconnect) {
  // Compared before ConvertSettings, which overwrites params with the new record. When r is params
  // itself, as in SetMediaType, neither this test nor the preset test finds a difference.
  const bool chroma_changed = r->h264.chroma_format != params.h264.chroma_format;
  if (r->performance_preset != params.performance_preset) {
    h264OutVideoPerformance(&r->h264, 0, r->performance_preset, 0);
    // The preset call works on the engine record, so the B-frame count is taken from it again;
    // otherwise ConvertSettings would write the old count back.
    r->max_b_frames = r->h264.reordering_delay - 1 > 0 ? r->h264.reordering_delay - 1 : 0;
  }
  HRESULT hr = ConvertSettings(r, reason);
  if (FAILED(hr)) return hr;
  if (m_pInput) {
    // The pin keeps its own copies for ranking offered types in CheckConnect. They come from
    // params, which by now holds the checked record.
    static_cast<CH264EncInputPin*>(m_pInput)->pin_bit_depth = params.h264.bit_depth_luma;
    static_cast<CH264EncInputPin*>(m_pInput)->pin_chroma_format = params.h264.chroma_format;
  }
  // While encoding, the settings are stored but no pin is reconnected.
  if (encoder_running) return hr;
  // The chroma format affects which input types CheckInputType accepts, so the input has to be
  // negotiated again.
  if (chroma_changed && InputConnected()) ReconnectPin(m_pInput, nullptr);
  bool stopped;
  {
    // Held just for the state query, so the lock is not kept across ReconnectPin.
    CAutoLock l(&m_csFilter);
    stopped = IsStopped();
  }
  if (reconnect && stopped && m_pOutput && m_pOutput->IsConnected()) {
    CMediaType mt;
    // If the downstream pin does not accept the new type, the present connection stays as it is.
    if (GetMediaType(0, &mt) == S_OK && m_pOutput->GetConnected()->QueryAccept(&mt) == S_OK)
      return ReconnectPin(m_pOutput, &mt);
  }
  return hr;
}

// Collects the pending values in a private copy, completes the frame rates and hands the copy to
// ApplySettings, so params is not touched until the whole set has been converted.
HRESULT CH264EncFilter::ApplyParams(LONG count, const GUID* ids, VARIANT* reason) {
  H264EncFilterParams work{};
  CopyRecord(&work, params);
  bool marked = false, defaults = false;
  for (LONG i = 0; i < count; ++i) {
    ComPtr<IParamConfig> pc;
    // An id without a parameter ends the loop, and the ids after it are not applied.
    if (FAILED(GetParamConfig(&ids[i], pc.put())) || !pc) break;
    VARIANT v;
    VariantInit(&v);
    const HRESULT got = pc->GetValue(&v, FALSE);
    pc.reset();
    if (FAILED(got)) {
      VariantClear(&v);
      continue;
    }
    const GUID& id = ids[i];
    // Changes to these do not ask for the output to be reconnected.
    const bool quiet = id == kRateConversionType || id == kTimestampMode || id == kCalcPsnr ||
                       id == kIsRunning || id == kStatistics;
    // The working copy's field of the parameter takes its pending value.
    bool changed = false;
    if (id == kStatistics) {
      BSTR text = v.vt == VT_BSTR ? v.bstrVal : nullptr;
      // The working copy owns its string, so the old one is freed first. The new text is
      // duplicated because VariantClear releases the variant's own.
      if (work.statistics_file) SysFreeString(work.statistics_file);
      work.statistics_file = text ? SysAllocString(text) : nullptr;
    } else {
      changed = H264EncFields().Store(&work, id, &v);
      if (id == kSetDefaults && v.intVal != 0) {
        defaults = true;
        changed = true;
      }
    }
    if (changed && !quiet) marked = true;
    VariantClear(&v);
  }
  if (defaults) {
    SetDefaults(&work, work.h264.video_type, work.h264.video_format);
  } else {
    // Durations count 100 ns units: 400000 gives 25 frames a second. The input rate must be
    // settled first, since the output rate and then the engine's rate follow from it.
    if (!work.fixed_input_frame_rate)
      work.input_frame_rate = 10000000.0 / static_cast<double>(nominal_duration);
    if (!work.fixed_output_frame_rate) work.output_frame_rate = work.input_frame_rate;
    work.h264.frame_rate = work.output_frame_rate;
  }
  // Cleared so that the request for defaults is not stored as a lasting setting.
  work.set_default_values = 0;
  HRESULT hr = ApplySettings(&work, reason, marked);
  if (SUCCEEDED(hr)) {
    // A running engine receives the checked record at once, under the lock that Receive holds
    // during a picture.
    if (encoder_running && encoder) {
      CAutoLock l(&params_lock);
      h264OutVideoUpdateSettings(encoder, &params.h264);
    }
    CAutoLock l(&params_lock);
    // Mode 0 hands the engine -1; other modes are passed as they are.
    params.h264.video_format = params.video_format_mode ? params.video_format_mode : -1;
    if (!params.fixed_input_frame_rate)
      params.input_frame_rate = 10000000.0 / static_cast<double>(nominal_duration);
    if (!params.fixed_output_frame_rate) params.output_frame_rate = work.input_frame_rate;
    params.h264.frame_rate = params.output_frame_rate;
  }
  // Freed on success and failure alike, since params holds a copy of its own.
  if (work.statistics_file) SysFreeString(work.statistics_file);
  return hr;
}
