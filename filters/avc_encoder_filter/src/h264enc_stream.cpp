// The AVC encoder filter's engine session and streaming.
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

// ---- streaming ----

HRESULT CH264EncFilter::OpenEncoder() {
  // Ends any earlier session first, so a repeated start does not leak one. What a failed step
  // below leaves behind is released by the next CloseEncoder.
  CloseEncoder();
  // The size given is two bytes per pixel, for example 4,147,200 for 1920 by 1080.
  deliver_stream = DeliverBufferStream_Create(static_cast<IBufferDeliver*>(this),
                                              uint32_t(width) * uint32_t(height) * 2, 0, nullptr);
  if (!deliver_stream) {
    CloseEncoder();
    return E_FAIL;
  }
  {
    CAutoLock l(&params_lock);
    encoder = h264OutVideoNew(LookupEngineCallback, &params.h264);
  }
  if (!encoder) return E_FAIL;
  uint32_t flags = 0;
  void* options[3] = {nullptr, nullptr, nullptr};
  if (params.pass_mode > 0) {
    // The stream takes a narrow name, so each UTF-16 unit outside ASCII becomes an underscore.
    std::string name;
    if (params.statistics_file)
      for (const char16_t* c = params.statistics_file; *c; ++c)
        name += static_cast<char>(*c < 0x80 ? *c : '_');
    multipass_stream = MultipassFileStream_Create(name.c_str());
    // Without its side-file stream the engine must not run a multi-pass mode.
    if (!multipass_stream) return E_FAIL;
    // The flags and options[0] belong together: both stay empty for single-pass encoding.
    flags = params.pass_mode == 1 ? 0x900 : 0xF00;
    options[0] = multipass_stream;
  }
  if (h264OutVideoInit(encoder, deliver_stream, flags, options) != 0) return E_FAIL;
  return S_OK;
}

// The order matters: the engine is flushed and finished while its streams are still open, and the
// delivery stream is closed only once the engine using it has been freed. The null checks let this
// run with no session open, as OpenEncoder does on a first start.
HRESULT CH264EncFilter::CloseEncoder() {
  if (encoder) {
    h264OutVideoFlush(encoder, 1);
    h264OutVideoDone(encoder, 0);
  }
  BufferStream_Close(&multipass_stream, 0);
  if (encoder) {
    h264OutVideoFree(encoder);
    encoder = nullptr;
  }
  BufferStream_Close(&deliver_stream, 1);
  ReleaseHeldSample();
  return S_OK;
}

HRESULT CH264EncFilter::StartStreaming() {
  // Set before the commit, so that an ApplySettings call made by it returns before reconnecting
  // pins.
  encoder_running = 1;
  auto fail = [this]() {
    encoder_running = 0;
    return E_FAIL;
  };
  if (CommitChanges(nullptr) != S_OK) return fail();
  // Repeats the rule of CheckInputType, because the chroma format may have been changed after the
  // input was connected.
  if (params.h264.chroma_format > 2 && params.original_colour_space == 0) return fail();
  if (params.fixed_input_frame_rate) {
    input_duration = DurationOf(params.input_frame_rate);
  } else {
    input_duration = nominal_duration;
    params.input_frame_rate = 10000000.0 / static_cast<double>(input_duration);
  }
  if (params.fixed_output_frame_rate) {
    output_duration = DurationOf(params.output_frame_rate);
  } else {
    // Without a fixed output rate, each input picture yields one output picture of the same
    // length.
    output_duration = input_duration;
    params.output_frame_rate = 10000000.0 / static_cast<double>(input_duration);
  }
  params.h264.frame_rate = params.output_frame_rate;
  input_count = output_count = 0;
  output_clock = last_stop = 0;
  stream_error = S_OK;
  // The rates have to be in params by now, as this check and the engine created next both read
  // them. Passing params itself is fine, because CopyRecord skips a self-copy.
  if (FAILED(ConvertSettings(&params, nullptr))) return fail();
  if (FAILED(OpenEncoder())) return fail();
  if (!m_pOutput || !m_pOutput->IsConnected()) return fail();
  {
    CMediaType mt;
    // The settings may have changed since the pins connected, so the output type is built anew and
    // set if downstream accepts it.
    if (GetMediaType(0, &mt) == S_OK && m_pOutput->GetConnected()->QueryAccept(&mt) == S_OK)
      m_pOutput->SetMediaType(&mt);
  }
  stamp_times = 1;
  params.is_running = 1;
  if (params.timestamp_passthrough_mode == 1) ResetTimeQueue();
  return S_OK;
}

HRESULT CH264EncFilter::StopStreaming() {
  // Waits for a picture in progress, so the engine is not freed while Receive is using it.
  CAutoLock l(&m_csReceive);
  CloseEncoder();
  params.is_running = 0;
  encoder_running = 0;
  return S_OK;
}

HRESULT CH264EncFilter::Receive(IMediaSample* pSample) {
  CAutoLock l(&m_csReceive);
  AM_SAMPLE2_PROPERTIES* const props = m_pInput->SampleProps();
  // Data that is not on the media stream goes straight downstream without being encoded.
  if (props->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(pSample);
  if (!encoder) return VFW_E_WRONG_STATE;
  // A commit on another thread replaces the record as a whole; it waits for this picture.
  CAutoLock settings(&params_lock);
  const ComPtr<IMediaSample> hold(pSample);  // kept for the whole call
  BYTE* data = nullptr;
  if (FAILED(pSample->GetPointer(&data)) || !data) return S_OK;
  // A sample too small for the connected picture is refused rather than read past its end.
  const int64_t need =
      int64_t(stride < 0 ? -stride : stride) *
      (input_fourcc == MAKEFOURCC('Y', 'V', '1', '2') || input_fourcc == MAKEFOURCC('I', '4', '2', '0')
           ? int64_t(height) * 3 / 2
           : int64_t(height));
  // A 1920 by 1080 YV12 picture with a pitch of 1920 needs 3,110,400 bytes. The pitch is taken
  // without its sign, as RGB input is stored with a negative one.
  if (pSample->GetActualDataLength() < need) {
    NotifyEvent(EC_ERRORABORT, VFW_E_BUFFER_OVERFLOW, 0);
    return E_FAIL;
  }
  REFERENCE_TIME start = 0, stop = 0;
  const HRESULT th = pSample->GetTime(&start, &stop);
  bool both = false, only_start = false;
  if (th == S_OK) {
    both = true;
    // A fixed input rate overrides the sample's own stop time.
    if (params.fixed_input_frame_rate) stop = start + input_duration;
  } else if (th == VFW_S_NO_STOP_TIME) {
    only_start = true;
    stop = start + input_duration;
  } else {
    // A picture without times follows directly on the last one encoded.
    start = last_stop;
    stop = start + input_duration;
  }
  // Counted before the due test, which compares the total including this picture.
  input_count += 1;
  const int conv = params.frame_rate_conversion_type;
  // Decides whether an output picture is owed, either by start time (type 1) or by comparing total
  // durations. Going from 25 to 50 pictures a second, the first input gives 0 < 400000 and 200000
  // < 400000, then stops at 400000, so it is coded twice. Going from 50 to 25, the second input
  // gives 400000 < 400000 and is dropped.
  auto due = [&](int64_t s) {
    if (conv == 1) return s >= output_clock;
    return int64_t(output_count) * output_duration < int64_t(input_count) * input_duration;
  };
  const bool fixed_out = params.fixed_output_frame_rate != 0;
  if (fixed_out && !due(start)) return S_OK;
  uint32_t flags;
  const bool times_for_structure = both || params.fixed_input_frame_rate || fixed_out;
  if (times_for_structure)
    flags = FRAME_FLAG_START_VALID | FRAME_FLAG_STOP_VALID;
  else
    flags = only_start ? uint32_t(FRAME_FLAG_START_VALID) : 0u;
  if (pSample->IsSyncPoint() == S_OK) flags |= FRAME_FLAG_SYNC;
  if (pSample->IsPreroll() == S_OK) flags |= FRAME_FLAG_PREROLL;
  if (pSample->IsDiscontinuity() == S_OK) flags |= FRAME_FLAG_DISCONTINUITY;
  frame_info = {start, stop, flags, 0};
  if (fixed_out) {
    // Starting no earlier than the last stop keeps output pictures from overlapping.
    frame_info.start = std::max<int64_t>(start, last_stop);
    frame_info.stop = frame_info.start + output_duration;
  }
  if (params.timestamp_passthrough_mode == 1) {
    const int64_t s = frame_info.start, e = frame_info.stop;
    PutTimes((flags & FRAME_FLAG_START_VALID) ? &s : nullptr, (flags & FRAME_FLAG_STOP_VALID) ? &e : nullptr);
  }
  int32_t structure = 0;
  if (params.h264.interlace_mode != 0) structure = params.h264.field_order == 0 ? 3 : 4;
  if (params.h264.video_pulldown_flag == 6 && times_for_structure) {
    const int32_t d = static_cast<int32_t>(frame_info.stop - frame_info.start);
    const int32_t n = static_cast<int32_t>(nominal_duration);
    const DWORD ts = props->dwTypeSpecificFlags;
    // Compares the picture's length with 1.5, 2 and 3 times the nominal one, within a small
    // rounding margin. With a nominal 400000, a length of 600000 gives 5 or 6 if bit 0x40 is set,
    // 800000 gives 7 and 1200000 gives 8. Doubling both sides avoids halving an odd duration.
    if (std::abs(2 * int64_t(d) - 3 * int64_t(n)) < 100 && (ts & 0x40))
      structure = (ts & 0x4) ? 5 : 6;
    else if (std::abs(int64_t(d) - 2 * int64_t(n)) < 100)
      structure = 7;
    else if (std::abs(int64_t(d) - 3 * int64_t(n)) < 100)
      structure = 8;
    else if (params.original_frame_type == 1 || ts != 0)
      structure = (ts & 0x4) ? 3 : 4;
  }
  const CaptionBlockDesc* block = nullptr;
  // Comes after the due test, so captions that arrived before a dropped picture stay queued for
  // the next one.
  if (cc_pin && cc_pin->TakeCaptionBlock(&block) != S_OK) block = nullptr;
  void* options[3];
  // The flags must match the layout of options: 0x20000 is added just when the caption block takes
  // the first place and moves the other two along.
  uint32_t opt_flags;
  if (block) {
    options[0] = const_cast<CaptionBlockDesc*>(block);
    options[1] = &frame_info;
    options[2] = &structure;
    opt_flags = 0x90020000;
  } else {
    options[0] = &frame_info;
    options[1] = &structure;
    options[2] = nullptr;
    opt_flags = 0x90000000;
  }
  // Runs once per input unless the output rate is fixed; then the same picture is repeated until
  // no more output is due. options points at frame_info, so the times advanced below reach the
  // next call.
  for (;;) {
    const int32_t rc = h264OutVideoPutFrame(encoder, data + data_offset, stride, width, height,
                                            static_cast<uint32_t>(input_fourcc), opt_flags, options);
    if (rc != 0) {
      // The graph learns of the failure; the picture is not silently lost.
      NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
      return E_FAIL;
    }
    // Checked even after a successful call, because an error recorded in stream_error is separate
    // from the engine's result.
    if (FAILED(stream_error)) {
      NotifyEvent(EC_ERRORABORT, stream_error, 0);
      return stream_error;
    }
    output_count += 1;
    output_clock += output_duration;
    last_stop = frame_info.stop;
    if (!fixed_out) break;
    frame_info.start += output_duration;
    frame_info.stop += output_duration;
    if (!due(frame_info.start)) break;
  }
  return S_OK;
}

HRESULT CH264EncFilter::EndOfStream() {
  CAutoLock l(&m_csReceive);
  // Pictures the engine still holds must go out before the end of stream is passed on. A failed
  // flush is reported, yet the end of stream still follows.
  if (encoder && h264OutVideoFlush(encoder, 0) != 0) NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
  return CTransformFilter::EndOfStream();
}

HRESULT CH264EncFilter::EndFlush() {
  // Starts the rate conversion afresh, and pictures without times count from 0 again.
  input_count = output_count = 0;
  output_clock = last_stop = 0;
  if (encoder) h264OutVideoFlush(encoder, 1);
  return CTransformFilter::EndFlush();
}
