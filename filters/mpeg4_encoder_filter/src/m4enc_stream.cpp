// Streaming of the MPEG-4 encoder filter: the engine session, pictures into the engine on the
// upstream thread, and coded pictures out of the deliver buffer into output samples.
#include <cstdlib>
#include <cstring>

#include "engine_callbacks.h"
#include "m4enc_filter.h"

using namespace m4enc;

namespace {

constexpr uint32_t kOptFrameTimes = 0x10000000;
constexpr uint32_t kOptIntra = 0x1000;
constexpr uint32_t kInitAnalysisPass = 0x900;
constexpr uint32_t kInitEncodingPass = 0xF00;
constexpr DWORD kRepeatField = 0x40;
constexpr DWORD kField1First = 0x4;

}  // namespace

int32_t CMP4_DSEncoder::PictureStructure(int pulldown_mode, bool times_valid, int64_t span, int64_t nominal,
                                         DWORD type_flags, int original_frame_type) {
  if (pulldown_mode != 10 || !times_valid) return 0;
  // A picture lasting three fields of the input's rate repeats a field.
  const int32_t d = static_cast<int32_t>(span), n = static_cast<int32_t>(nominal);
  if (std::abs(2 * int64_t(d) - 3 * int64_t(n)) < 100) {
    if (type_flags & kRepeatField) return (type_flags & kField1First) ? 5 : 6;
    return 0;
  }
  if (original_frame_type == 1) return (type_flags & kField1First) ? 3 : 4;
  return 0;
}

void CMP4_DSEncoder::SetOutputDuration() {
  if (params.fixed_output_frame_rate)
    output_duration =
        params.output_frame_rate > 0 ? static_cast<int64_t>(10000000.0 / params.output_frame_rate) : 0;
  else
    output_duration = input_duration;
}

HRESULT CMP4_DSEncoder::OpenEncoder() {
  if (!m_pInput) return S_FALSE;
  const m4_settings s = EngineSettings();
  encoder = m4OutVideoNew(LookupErrorPrinterCallback, &s, 0, 0, 0, 0);
  if (!encoder) return E_FAIL;
  deliver_stream = DeliverBufferStream_Create(static_cast<IBufferDeliver*>(this),
                                              uint32_t(width) * uint32_t(height) * 12 / 8, 1, nullptr,
                                              DELIVER_UNIT_PICTURE_START);
  if (!deliver_stream) return E_FAIL;
  uint32_t flags = 0;
  void* options[3] = {nullptr, nullptr, nullptr};
  if (params.pass_mode > 0) {
    // The passes meet in side files of this filter's own private folder.
    side_folder_path = side_folder.Path();
    if (side_folder_path.empty()) return E_FAIL;
    multipass_stream = MultipassFileStream_Create((side_folder_path + "/m4v_stat").c_str());
    if (!multipass_stream) return E_FAIL;
    flags = params.pass_mode == 1 ? kInitAnalysisPass : kInitEncodingPass;
    options[0] = multipass_stream;
  }
  if (m4OutVideoInit(encoder, deliver_stream, flags, flags ? options : nullptr) != 0) return E_FAIL;
  settings_changed = 0;
  {
    CAutoLock l(&params_lock);
    SetOutputDuration();
    params.picture_stats = {};
  }
  received_count = coded_count = 0;
  next_start = 0;
  stream_error = S_OK;
  force_intra = false;
  return S_OK;
}

void CMP4_DSEncoder::CloseEncoder() {
  if (encoder) {
    m4OutVideoDone(encoder, 0);
    m4OutVideoFree(encoder);
    encoder = nullptr;
  }
  // After the engine: it may still write statistics while it finishes.
  BufferStream_Close(&multipass_stream, 0);
  BufferStream_Close(&deliver_stream, 1);
  ReleaseHeldSample();
}

HRESULT CMP4_DSEncoder::StartStreaming() {
  CloseEncoder();
  {
    CAutoLock l(&params_lock);
    if (params.fixed_output_frame_rate) {
      output_duration =
          params.output_frame_rate > 0 ? static_cast<int64_t>(10000000.0 / params.output_frame_rate) : 0;
    } else {
      output_duration = input_duration;
      if (input_duration > 0) params.output_frame_rate = 10000000.0 / static_cast<double>(input_duration);
    }
    params.m4.frame_rate = params.output_frame_rate;
  }
  const HRESULT hr = OpenEncoder();
  if (FAILED(hr)) {
    // "Encoder create failed"
    CloseEncoder();
    return E_UNEXPECTED;
  }
  params.is_running = 1;
  return hr;
}

HRESULT CMP4_DSEncoder::StopStreaming() {
  CAutoLock l(&m_csReceive);
  CloseEncoder();
  params.is_running = 0;
  return S_OK;
}

HRESULT CMP4_DSEncoder::UpdateEncoderSettings() {
  const m4_settings s = EngineSettings();
  if (m4OutVideoUpdateSettings(encoder, &s) != 0) {
    CloseEncoder();
    return E_FAIL;
  }
  settings_changed = 0;
  received_count = coded_count = 0;
  CAutoLock l(&params_lock);
  SetOutputDuration();
  return S_OK;
}

HRESULT CMP4_DSEncoder::Receive(IMediaSample* pSample) {
  CAutoLock l(&m_csReceive);
  const AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
  if (props->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(pSample);
  if (settings_changed && encoder) {
    // A refused update must not leave the engine coding with the old settings unnoticed.
    const HRESULT hr = UpdateEncoderSettings();
    if (FAILED(hr)) {
      NotifyEvent(EC_ERRORABORT, hr, 0);
      return hr;
    }
  }
  if (!pSample) return S_FALSE;
  // Without a session (it failed, or a settings update closed it) no picture is coded.
  if (!encoder) return VFW_E_WRONG_STATE;
  const ComPtr<IMediaSample> hold(pSample);  // kept for the whole call
  BYTE* data = nullptr;
  if (FAILED(pSample->GetPointer(&data)) || !data) return S_OK;
  // A sample too small for the connected picture is refused rather than read past its end.
  const int64_t need = int64_t(stride < 0 ? -stride : stride) *
                       (input_fourcc == FCC('Y', 'V', '1', '2') || input_fourcc == FCC('I', '4', '2', '0')
                            ? int64_t(height) * 3 / 2
                            : int64_t(height));
  if (pSample->GetActualDataLength() < need) {
    NotifyEvent(EC_ERRORABORT, VFW_E_BUFFER_OVERFLOW, 0);
    return VFW_E_BUFFER_OVERFLOW;
  }

  // A lower output rate drops pictures evenly.
  received_count += 1;
  if (!(int64_t(received_count) * input_duration > int64_t(coded_count) * output_duration)) return S_OK;
  coded_count += 1;

  const bool fixed = params.fixed_output_frame_rate != 0;
  REFERENCE_TIME start = 0, stop = 0;
  const HRESULT th = pSample->GetTime(&start, &stop);
  const bool have_start = th == S_OK || th == VFW_S_NO_STOP_TIME;
  const bool have_stop = th == S_OK;
  uint32_t flags;
  bool valid;
  if (th == S_OK || fixed) {
    flags = FRAME_FLAG_START_VALID | FRAME_FLAG_STOP_VALID;
    valid = true;
  } else {
    flags = th == VFW_S_NO_STOP_TIME ? uint32_t(FRAME_FLAG_START_VALID) : 0u;
    valid = false;
  }
  if (pSample->IsSyncPoint() == S_OK) flags |= FRAME_FLAG_SYNC;
  if (pSample->IsPreroll() == S_OK) flags |= FRAME_FLAG_PREROLL;
  if (pSample->IsDiscontinuity() == S_OK) flags |= FRAME_FLAG_DISCONTINUITY;
  // A picture without times follows the one before; with a fixed output rate it lasts one output
  // frame (never the previous picture's times again).
  frame_info.start = have_start ? start : next_start;
  frame_info.stop = have_stop && !fixed ? stop : frame_info.start + output_duration;
  frame_info.flags = flags;
  const int32_t structure =
      PictureStructure(params.m4.pulldown_mode, valid, frame_info.stop - frame_info.start, input_duration,
                       props->dwTypeSpecificFlags, params.original_frame_type);
  frame_info.reserved = static_cast<uint32_t>(structure);
  if (valid) next_start = frame_info.stop;

  void* options[1] = {&frame_info};
  uint32_t opt_flags = kOptFrameTimes;
  // After a flush the stream goes on from an intra picture: what was queued downstream is gone.
  if (force_intra) opt_flags |= kOptIntra;
  const int rc = m4OutVideoPutFrame(encoder, data + data_offset, stride, width, height, input_fourcc,
                                    opt_flags, options);
  if (rc != 0) {
    NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
    return E_FAIL;
  }
  force_intra = false;
  if (FAILED(stream_error)) {
    NotifyEvent(EC_ERRORABORT, stream_error, 0);
    return stream_error;
  }
  return S_OK;
}

HRESULT CMP4_DSEncoder::EndOfStream() {
  CAutoLock l(&m_csReceive);
  if (encoder) m4OutVideoFlush(encoder, 0);
  return CTransformFilter::EndOfStream();
}

HRESULT CMP4_DSEncoder::EndFlush() {
  {
    // The upstream thread has left Receive by now; the lock keeps the engine single-threaded.
    CAutoLock l(&m_csReceive);
    if (encoder) m4OutVideoFlush(encoder, 1);
    force_intra = true;
    stream_error = S_OK;
  }
  return m_pOutput ? m_pOutput->DeliverEndFlush() : S_OK;
}

// ---- deliver buffer side ----

HRESULT CMP4_DSEncoder::Deliver(uint8_t*, int32_t length, const FrameInfo* fi,
                                const picture_stats_info* stats, const void* unit_record) {
  if (!held_sample || length <= 0) return S_OK;
  const ComPtr<IMediaSample> s = std::move(held_sample);
  const uint32_t flags = fi ? fi->flags : 0;
  REFERENCE_TIME a = fi ? fi->start : 0, b = fi ? fi->stop : 0;
  HRESULT hr = S_OK;
  if ((flags & FRAME_FLAG_START_VALID) && (flags & FRAME_FLAG_STOP_VALID))
    hr = s->SetTime(&a, &b);
  else if (flags & FRAME_FLAG_START_VALID)
    hr = s->SetTime(&a, nullptr);
  else
    hr = s->SetTime(nullptr, nullptr);
  int32_t picture_type = 0;
  if (unit_record) std::memcpy(&picture_type, unit_record, sizeof(picture_type));
  if (SUCCEEDED(hr)) hr = s->SetSyncPoint(picture_type == 1 ? TRUE : FALSE);
  if (SUCCEEDED(hr)) hr = s->SetPreroll((flags & FRAME_FLAG_PREROLL) ? TRUE : FALSE);
  if (SUCCEEDED(hr)) hr = s->SetDiscontinuity(FALSE);
  if (SUCCEEDED(hr)) hr = s->SetActualDataLength(length);
  // A sample that cannot carry the picture is not delivered; this failure, or a downstream one, is
  // kept so that the next Receive stops the stream with it.
  if (SUCCEEDED(hr)) hr = m_pOutput->Deliver(s.get());
  if (FAILED(hr) && SUCCEEDED(stream_error)) stream_error = hr;
  if (stats) {
    CAutoLock l(&params_lock);
    params.picture_stats = *stats;
  }
  return S_OK;
}
