// The MPEG-4 decoder filter's decode loop over the engine binding.
#include "mpeg4dec_internal.h"

#include <win32/module.h>
#include <win32/registry.h>

#include <algorithm>
#include <string>

#include <cstring>
#include <new>
#include <numeric>

// ---------------------------------------------------------------------------------------------
// Decode loop

HRESULT CMpeg4DecFilter::StartDecoding(const BYTE* data, LONG length) {
  {
    // The braces end this lock before DecodeSample is called, which takes it again around its own
    // decode steps.
    CAutoLock d(&decoder_lock_);
    last_stop_ = 0;
    engine_.Init();
    skip_effective_ = ParamSkipMode();
    FillSettingsBlock(m_Params.stream_order);
    // Multiplied out before the division by 8. At 12 bits a pixel, 176x144 gives 38016 bytes. The
    // height may be negative, hence the abs.
    out_frame_bytes_ = CMpeg4DecEngine::BitsPerPixel(out_code_) * std::abs(out_image_.bmiHeader.biHeight) *
                       out_image_.bmiHeader.biWidth / 8;
    engine_.SetFormat(
        out_code_, out_image_.bmiHeader.biWidth,
        flip_ ? -std::abs(out_image_.bmiHeader.biHeight) : std::abs(out_image_.bmiHeader.biHeight));
    engine_.StageSettings(settings_block_);
    // The stored configuration goes in as a step of its own, before the first sample. Its status
    // is not looked at, so nothing is delivered from it.
    if (!dsi_.empty()) {
      uint32_t status = 0;
      engine_.DecodeStep(dsi_.data(), uint32_t(dsi_.size()), EngineTime(), &status);
    }
    engine_.SetSegment(segment_start_, segment_rate_);
  }
  // The engine has just been initialised, so the drain and reset of a discontinuity are not asked
  // for.
  return DecodeSample(data, length, false);
}

// Sizes and aspect values of zero count as not given, so they cannot cause a reconnect by
// themselves. A pending reconnect forces one even when nothing changed.
void CMpeg4DecFilter::HandleSequence() {
  Mpeg4SequenceInfo s{};
  engine_.GetSequenceInfo(&s);
  const bool size_changed =
      s.width && s.height &&
      (s.width != in_image_.bmiHeader.biWidth || s.height != std::abs(in_image_.bmiHeader.biHeight));
  const bool aspect_changed = s.aspect_num && s.aspect_den &&
                              (DWORD(s.aspect_num) != in_image_.dwPictAspectRatioX ||
                               DWORD(s.aspect_den) != in_image_.dwPictAspectRatioY);
  if (size_changed || aspect_changed || reconnect_pending_) {
    if (s.width && s.height) {
      in_image_.bmiHeader.biWidth = s.width & 0xFFFF;
      in_image_.bmiHeader.biHeight = s.height & 0xFFFF;
    }
    const bool square = !(s.aspect_num && s.aspect_den);
    in_image_.dwPictAspectRatioX = square ? 1 : DWORD(s.aspect_num);
    in_image_.dwPictAspectRatioY = square ? 1 : DWORD(s.aspect_den);
    // The held sample belongs to the old connection and is given back before reconnecting.
    // DecodeSample then asks Held() whether its buffer pointer may still be used.
    output_->ReleaseHeld();
    const HRESULT hr = output_->ReconnectOutput();
    reconnect_pending_ = false;
    if (hr == S_OK) type_changed_ = true;
  }
}

HRESULT CMpeg4DecFilter::DeliverPicture(BYTE* buffer, LONG length) {
  if (!buffer || length == 0) return S_OK;
  // Preroll pictures keep these placeholder times and do not move last_stop_.
  REFERENCE_TIME start = 0, stop = out_image_.AvgTimePerFrame;
  if (!preroll_) {
    start = picture_times_.start;
    stop = picture_times_.stop;
    last_stop_ = stop;
  }
  Mpeg4FrameCounts counts{};
  if (engine_.GetFrameCounts(&counts) == 0 && engine_.IsOpen()) {
    m_Params.decoded_frames = counts.decoded;
    m_Params.skipped_frames = counts.skipped;
  }
  IMediaSample* s = output_->Held();
  if (!s) return S_OK;
  if (type_changed_) {
    CMediaType mt(output_->CurrentMediaType());
    s->SetMediaType(&mt);
    type_changed_ = false;
  }
  if (flushed_ || stopping_) return S_OK;
  HRESULT hr = S_OK;
  if (s->GetActualDataLength() != length) hr = s->SetActualDataLength(length);
  ComPtr<IMediaSample2> s2;
  bool done = false;
  if (SUCCEEDED(s->QueryInterface(IID_IMediaSample2, s2.put_void())) && s2) {
    AM_SAMPLE2_PROPERTIES props{};
    if (SUCCEEDED(s2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)))) {
      DWORD flags = m_Params.deinterlace == 3 ? 0x4 : 0;
      Mpeg4PictureAnalysis* a = nullptr;
      if (engine_.GetAnalysis(&a) == 0 && a) {
        if (a->coding_type == 1 || a->coding_type == 3) flags |= 0x10;
        if (a->coding_type == 2) flags |= 0x20;
      }
      props.dwTypeSpecificFlags = flags;
      props.dwSampleFlags |= 0x111;
      props.tStart = start;
      props.tStop = stop;
      s2->SetProperties(sizeof(props), reinterpret_cast<const BYTE*>(&props));
      // The properties call has set times and flags in one go, so the SetTime and SetSyncPoint
      // fallback is skipped.
      done = true;
    }
  }
  if (!done && SUCCEEDED(hr)) hr = s->SetTime(&start, &stop);
  if (!done && SUCCEEDED(hr)) hr = s->SetSyncPoint(TRUE);
  if (SUCCEEDED(hr)) hr = s->SetPreroll(preroll_);
  if (SUCCEEDED(hr)) hr = s->SetDiscontinuity(discontinuity_);
  if (FAILED(hr)) {
    // The picture does not fit the sample: nothing is delivered and the stream stops with it.
    downstream_refused_ = hr;
    return hr;
  }
  // Cleared just before a sample that carries the mark is delivered. A picture dropped earlier
  // leaves it set for the next one.
  discontinuity_ = false;
  output_->DeliverSample(s);
  return S_OK;
}

HRESULT CMpeg4DecFilter::DecodeSample(const BYTE* data, LONG length, bool discontinuity) {
  if (discontinuity) {
    CAutoLock d(&decoder_lock_);
    // Pictures still inside the engine are fetched before Reset. DrainPictures takes decoder_lock_
    // again, so the lock has to allow re-entry by the same thread.
    DrainPictures();
    engine_.Reset();
    lateness_ = 0;
  }
  // lateness_ is in the 100 ns units of the picture times, so 750000 is 75 ms. From there on the
  // skip mode already in force is kept.
  if (lateness_ < 750000) skip_effective_ = ParamSkipMode();
  discontinuity_ = discontinuity;
  PutInt(settings_block_, 92, int32_t(skip_effective_));
  engine_.StageSettings(settings_block_);
  if (segment_start_ >= sample_start_) engine_.SetSegment(segment_start_, segment_rate_);
  // preroll_ is overwritten for each picture in the loop, so the sample's own value is saved here.
  const bool sample_preroll = preroll_;
  uint32_t status = 0;
  uint32_t result = 0;
  // The same data is offered again while the result is 0, so one sample can give several pictures,
  // each with its own output buffer.
  do {
    BYTE* buffer = nullptr;
    if (output_->GetOutputBuffer(&buffer) != S_OK) return S_FALSE;
    {
      CAutoLock d(&decoder_lock_);
      CAutoLock e(&engine_lock_);
      engine_.SetOutputBuffer(buffer);
      result = engine_.DecodeStep(data, uint32_t(length), EngineTime(), &status);
    }
    if (status & DEC_STATUS_SEQUENCE) {
      HandleSequence();
      if (!output_->Held()) buffer = nullptr;
    }
    if (status & DEC_STATUS_PICTURE) {
      Mpeg4PictureTimes* t = nullptr;
      engine_.GetPictureTimes(&t);
      if (t) picture_times_ = *t;
      // Tested before the start is clamped below, which would hide a negative time.
      preroll_ = sample_preroll || picture_times_.start < 0;
      // Times are kept from running backwards or being empty. With last_stop_ at 400000, a picture
      // from 380000 to 380000 becomes 400000 to 400001.
      if (picture_times_.start < last_stop_) picture_times_.start = last_stop_;
      if (picture_times_.stop <= picture_times_.start) picture_times_.stop = picture_times_.start + 1;
      const int64_t d = picture_times_.stop - last_stop_;
      // Time covered by a picture pays off lateness: 900000 less 400000 leaves 500000, which lets
      // the next sample return to the configured skip mode.
      if (lateness_ > d) lateness_ -= d;
      if (status & DEC_STATUS_DELIVER) {
        NotifyCapture();
        if (buffer) DeliverPicture(buffer, out_frame_bytes_);
      }
    }
    output_->ReleaseHeld();
  } while (result == 0);
  output_->ReleaseHeld();
  if (m_Params.whole_frame_per_sample) DrainPictures();
  // Downstream refusing a sample ends the stream upstream too (a sink that failed stays failed).
  if (FAILED(downstream_refused_)) return downstream_refused_;
  return S_OK;
}

HRESULT CMpeg4DecFilter::DrainPictures() {
  uint32_t status = 0;
  do {
    BYTE* buffer = nullptr;
    if (output_->GetOutputBuffer(&buffer) != S_OK) break;
    {
      CAutoLock d(&decoder_lock_);
      engine_.SetOutputBuffer(buffer);
      status = 0;
      // A step without data asks the engine for pictures it still holds. The loop ends with the
      // first step that reports none.
      engine_.DecodeStep(nullptr, 0, 0, &status);
    }
    if (status & DEC_STATUS_PICTURE) NotifyCapture();
    if ((status & DEC_STATUS_PICTURE) && buffer) {
      Mpeg4PictureTimes* t = nullptr;
      engine_.GetPictureTimes(&t);
      if (t) picture_times_ = *t;
      preroll_ = picture_times_.start < 0;
      DeliverPicture(buffer, out_frame_bytes_);
    }
    output_->ReleaseHeld();
  } while (status & DEC_STATUS_PICTURE);
  // Also reached by the break above, when no buffer could be had.
  output_->ReleaseHeld();
  return S_OK;
}
