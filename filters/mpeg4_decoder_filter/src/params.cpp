// The MPEG-4 decoder filter's parameters and the engine's settings block.
#include "mpeg4dec_internal.h"

#include <win32/module.h>
#include <win32/registry.h>

#include <algorithm>
#include <string>

#include <cstring>
#include <new>
#include <numeric>

// ---------------------------------------------------------------------------------------------
// Parameters

void CMpeg4DecFilter::FillSettingsBlock(int32_t order_word) {
  // The offsets are the engine's layout and must not move. Bytes that no parameter covers stay
  // zero.
  std::memset(settings_block_, 0, sizeof(settings_block_));
  PutInt(settings_block_, 0, m_Params.post_processing);
  PutInt(settings_block_, 4, m_Params.deblock_strength);
  PutInt(settings_block_, 48, m_Params.display_osd);
  // The effective mode is sent, not the parameter, so that lateness reported to the output pin can
  // take effect.
  PutInt(settings_block_, 92, int32_t(skip_effective_));
  PutInt(settings_block_, 96, int32_t(m_Params.error_resilience));
  PutInt(settings_block_, 100, int32_t(m_Params.deinterlace));
  PutInt(settings_block_, 104, int32_t(m_Params.idct_precision));
  PutInt(settings_block_, 108, order_word);
  PutInt(settings_block_, 228, m_Params.brightness);
  PutInt(settings_block_, 232, m_Params.contrast);
}

HRESULT CMpeg4DecFilter::ApplyParams(LONG count, const GUID* ids, VARIANT*) {
  // Saved before the loop overwrites it; the comparison at the end needs both values.
  const uint32_t old_deinterlace = m_Params.deinterlace;
  for (LONG i = 0; i < count; ++i) {
    ComPtr<IParamConfig> param;
    // An identifier without a parameter object is passed over, and the rest are still applied.
    if (FAILED(GetParamConfig(&ids[i], param.put())) || !param) continue;
    VARIANT v, n;
    VariantInit(&v);
    VariantInit(&n);
    // Stored values can have different variant types, so all are brought to a 64-bit integer
    // first. A value that does not convert leaves its field unchanged.
    if (SUCCEEDED(param->GetValue(&v, FALSE)) && SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I8))) {
      const long long x = n.llVal;
      const GUID& id = ids[i];
      // Several parameters have two identifiers that write the same field, so either one can be
      // set or read.
      if (id == M4VD_SkipMode || id == M4VD_SkipMode2) {
        m_Params.skip_mode = uint32_t(x);
        skip_effective_ = uint32_t(x);
      } else if (id == M4VD_ErrorResilience || id == M4VD_ErrorResilience2) {
        m_Params.error_resilience = uint32_t(x);
      } else if (id == M4VD_PostProcessing || id == M4VD_PostProcessing2) {
        m_Params.post_processing = int32_t(x);
      } else if (id == M4VD_DeblockStrength) {
        m_Params.deblock_strength = int32_t(x);
      } else if (id == M4VD_Brightness || id == M4VD_Brightness2) {
        m_Params.brightness = int32_t(x);
      } else if (id == M4VD_Contrast) {
        m_Params.contrast = int32_t(x);
      } else if (id == M4VD_DisplayOSD || id == M4VD_DisplayOSD2) {
        m_Params.display_osd = int32_t(x);
      } else if (id == M4VD_Deinterlace || id == M4VD_Deinterlace2) {
        m_Params.deinterlace = uint32_t(x);
      } else if (id == M4VD_IdctPrecision) {
        m_Params.idct_precision = uint32_t(x);
      } else if (id == M4VD_DecodedFrames) {
        m_Params.decoded_frames = uint32_t(x);
      } else if (id == M4VD_SkippedFrames) {
        m_Params.skipped_frames = uint32_t(x);
      } else if (id == M4VD_ResetStatistics) {
        m_Params.reset_statistics = uint32_t(x);
        // Only a change to 0 clears the counters, and the two counter identifiers are then
        // announced so that listeners read them again.
        if (x == 0) {
          m_Params.decoded_frames = m_Params.skipped_frames = 0;
          const GUID ids2[2] = {M4VD_SkippedFrames, M4VD_DecodedFrames};
          NotifyCallbacks(2, ids2);
        }
      } else if (id == M4VD_Reserved) {
        m_Params.reserved_param = int32_t(x);
      } else if (id == M4VD_StreamOrder) {
        m_Params.stream_order = int32_t(x);
      } else if (id == M4VD_WholeFramePerSample) {
        m_Params.whole_frame_per_sample = int32_t(x);
      }
    }
    // Both variants were initialised, so clearing them is valid even when the reading or
    // conversion failed.
    VariantClear(&v);
    VariantClear(&n);
  }
  // Runs after the loop, so a commit of several parameters is staged once, with all its values in
  // place.
  FillSettingsBlock(m_Params.whole_frame_per_sample == 1 ? 1 : m_Params.stream_order);
  engine_.StageSettings(settings_block_);
  // A change to or from "VMR" deinterlacing changes the output type's interlace flags.
  if (old_deinterlace != m_Params.deinterlace && (old_deinterlace == 3 || m_Params.deinterlace == 3)) {
    // A reconnection needs a stopped filter with both pins connected. Otherwise the change is only
    // noted in reconnect_pending_.
    if (IsStopped() && input_ && output_ && input_->IsConnected() && output_->IsConnected()) {
      ReconnectPin(output_, nullptr);
      reconnect_pending_ = false;
    } else {
      reconnect_pending_ = true;
    }
  } else {
    reconnect_pending_ = false;
  }
  return S_OK;
}
