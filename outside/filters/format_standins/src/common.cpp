/*
 * Turns media types into plain picture, sound and rate descriptions, and carries libav output into
 * DirectShow samples. The format readers check a type in full before they fill their result. For a
 * multiplexer, bytes flow from libavformat through CPinOutput::Write to CByteStreamPin::WriteAt,
 * which sends each block downstream as a sample stamped with its file offset. CPinOutput keeps the
 * file position and size itself, so a seek sends nothing and only changes where the next block
 * lands. Its first delivery failure is kept and stops all later writes.
 */
#include "common.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace format_standins {

namespace {

// The result points into the format block of mt and lives no longer than that block.
const BITMAPINFOHEADER* Bitmap(const CMediaType& mt, REFERENCE_TIME* frame_time) {
  if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    *frame_time = v->AvgTimePerFrame;
    return &v->bmiHeader;
  }
  if (mt.formattype == FORMAT_VideoInfo2 && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    *frame_time = v->AvgTimePerFrame;
    return &v->bmiHeader;
  }
  return nullptr;
}

}  // namespace

bool PlanarOf(const CMediaType& mt, Planar420* f) {
  if (mt.majortype != MEDIATYPE_Video) return false;
  if (mt.subtype != MEDIASUBTYPE_I420 && mt.subtype != MEDIASUBTYPE_IYUV && mt.subtype != MEDIASUBTYPE_YV12)
    return false;
  REFERENCE_TIME frame_time = 0;
  const BITMAPINFOHEADER* bmi = Bitmap(mt, &frame_time);
  // A negative height is let through, as it only marks row order; its absolute value is stored
  // below.
  if (!bmi || bmi->biWidth <= 0 || bmi->biHeight == 0) return false;
  // Two-pixel steps, so that the chroma planes cover the picture exactly.
  if (bmi->biWidth % 2 || std::abs(bmi->biHeight) % 2) return false;
  f->width = bmi->biWidth;
  f->height = std::abs(bmi->biHeight);
  f->yv12 = mt.subtype == MEDIASUBTYPE_YV12;
  f->frame_time = frame_time;
  f->aspect = AVRational{0, 1};
  if (mt.formattype == FORMAT_VideoInfo2) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    // Both terms must be present; otherwise the aspect stays {0, 1}. A 1920 by 1080 aspect is
    // reduced to 16:9.
    if (v->dwPictAspectRatioX > 0 && v->dwPictAspectRatioY > 0 && v->dwPictAspectRatioX <= INT32_MAX &&
        v->dwPictAspectRatioY <= INT32_MAX)
      av_reduce(&f->aspect.num, &f->aspect.den, v->dwPictAspectRatioX, v->dwPictAspectRatioY, 1 << 20);
  }
  return true;
}

// Pixel aspect is picture aspect times height over width: 16:9 at 720x576 gives 9216/6480, reduced
// to 64/45. The products are taken in 64 bits so that they can't overflow an int.
AVRational Planar420::SampleAspect() const {
  if (aspect.num <= 0 || aspect.den <= 0 || width <= 0 || height <= 0) return AVRational{0, 1};
  AVRational sar{};
  av_reduce(&sar.num, &sar.den, static_cast<int64_t>(aspect.num) * height,
            static_cast<int64_t>(aspect.den) * width, 1 << 16);
  return sar;
}

// Chroma sides round up, so 5x3 takes 15 + 2 * 3 * 2 = 27 bytes.
int PlanarBytes(int w, int h) { return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2); }

// The source planes are packed with no row padding, while the frame has its own line sizes, hence
// the copy by plane. For 4x2 the chroma planes start at bytes 8 and 10. The source must hold
// PlanarBytes(width, height) bytes, as no length is passed in.
void CopyPicture(const BYTE* s, const Planar420& f, AVFrame* frame) {
  const int cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
  const BYTE* second = s + static_cast<size_t>(f.width) * f.height;
  const BYTE* third = second + static_cast<size_t>(cw) * ch;
  av_image_copy_plane(frame->data[0], frame->linesize[0], s, f.width, f.width, f.height);
  // The frame wants U in data[1] and V in data[2]; YV12 stores V first, so its two chroma planes
  // are swapped here.
  av_image_copy_plane(frame->data[1], frame->linesize[1], f.yv12 ? third : second, cw, cw, ch);
  av_image_copy_plane(frame->data[2], frame->linesize[2], f.yv12 ? second : third, cw, cw, ch);
}

bool PcmOf(const CMediaType& mt, Pcm* f) {
  if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx) return false;
  if (!mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX)) return false;
  WAVEFORMATEX w;
  std::memcpy(&w, mt.pbFormat, sizeof(w));
  bool pcm = w.wFormatTag == WAVE_FORMAT_PCM;
  // An extensible header names its real format in SubFormat, which may be read only if the block
  // is long enough to hold it.
  if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE && mt.cbFormat >= sizeof(WAVEFORMATEXTENSIBLE)) {
    WAVEFORMATEXTENSIBLE x;
    std::memcpy(&x, mt.pbFormat, sizeof(x));
    pcm = x.SubFormat == MEDIASUBTYPE_PCM;
  }
  if (!pcm || w.nChannels < 1 || w.nSamplesPerSec < 1) return false;
  if (w.wBitsPerSample != 8 && w.wBitsPerSample != 16 && w.wBitsPerSample != 24 && w.wBitsPerSample != 32)
    return false;
  // Samples must be packed: stereo at 24 bits needs a block of 2 * 3 = 6 bytes, so 24-bit samples
  // kept in four-byte slots (block 8) are refused.
  if (w.nBlockAlign != w.nChannels * (w.wBitsPerSample / 8)) return false;
  f->rate = static_cast<int>(w.nSamplesPerSec);
  f->channels = w.nChannels;
  f->bits = w.wBitsPerSample;
  f->block_align = w.nBlockAlign;
  return true;
}

namespace {
const AVRational kMpegRates[] = {{24000, 1001}, {24, 1}, {25, 1},       {30000, 1001},
                                 {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};
}

AVRational RateOf(REFERENCE_TIME frame_time) {
  if (frame_time <= 0) return AVRational{0, 1};
  const double fps = 1e7 / static_cast<double>(frame_time);
  for (AVRational r : kMpegRates)
    if (std::fabs(fps / av_q2d(r) - 1.0) < 0.001) return r;
  // Other rates become a fraction with terms up to 100000: a frame time of 800000 is 12.5 fps,
  // hence 25/2.
  return av_d2q(fps, 100000);
}

// Compares by value with no tolerance: 50/2 counts as 25/1, but 2997/100 is not 30000/1001.
bool IsMpegRate(AVRational rate) {
  for (AVRational r : kMpegRates)
    if (av_cmp_q(r, rate) == 0) return true;
  return false;
}

HRESULT DeliverPacket(CBaseOutputPin* pin, const AVPacket* packet, REFERENCE_TIME start, REFERENCE_TIME stop,
                      const REFERENCE_TIME* dts) {
  // ComPtr releases the sample on every return path, which lets its buffer go back to the
  // allocator.
  ComPtr<IMediaSample> out;
  HRESULT hr = pin->GetDeliveryBuffer(out.put(), nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* d = nullptr;
  hr = out->GetPointer(&d);
  // A packet too big for the buffer fails whole rather than being cut short.
  if (FAILED(hr) || !d || packet->size > out->GetSize()) return FAILED(hr) ? hr : E_FAIL;
  std::memcpy(d, packet->data, static_cast<size_t>(packet->size));
  hr = out->SetActualDataLength(packet->size);
  if (SUCCEEDED(hr)) hr = out->SetTime(&start, &stop);
  if (SUCCEEDED(hr) && dts) {
    // The media time starts at the decoding time and keeps the sample's length: start 800000, stop
    // 1200000 and dts 400000 give 400000 to 800000.
    LONGLONG media_start = *dts, media_stop = *dts + (stop - start);
    hr = out->SetMediaTime(&media_start, &media_stop);
  }
  if (SUCCEEDED(hr)) hr = out->SetSyncPoint((packet->flags & AV_PKT_FLAG_KEY) ? TRUE : FALSE);
  if (SUCCEEDED(hr)) hr = pin->Deliver(out.get());
  return hr;
}

HRESULT SetBuffers(IMemAllocator* a, ALLOCATOR_PROPERTIES* p, LONG size, LONG count) {
  ALLOCATOR_PROPERTIES req = *p, act{};
  // The request is only ever raised, so a larger wish from the other pin is kept.
  req.cBuffers = std::max<LONG>(req.cBuffers, count);
  req.cbBuffer = std::max(req.cbBuffer, size);
  if (req.cbAlign < 1) req.cbAlign = 1;
  HRESULT hr = a->SetProperties(&req, &act);
  if (FAILED(hr)) return hr;
  // An allocator may succeed yet grant less than asked, so the granted size is checked.
  return act.cbBuffer < size ? E_FAIL : S_OK;
}

// ---- byte-stream output ----

CByteStreamPin::CByteStreamPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name,
                               const GUID& subtype)
    : CBaseOutputPin("Byte stream output", filter, lock, phr, name), subtype_(subtype) {}

// A GUID_NULL subtype is accepted as "not specified".
HRESULT CByteStreamPin::CheckMediaType(const CMediaType* mt) {
  return mt->majortype == MEDIATYPE_Stream && (mt->subtype == subtype_ || mt->subtype == GUID_NULL)
             ? S_OK
             : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CByteStreamPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Stream);
  mt->SetSubtype(&subtype_);
  mt->SetFormatType(&GUID_NULL);
  mt->SetTemporalCompression(FALSE);
  mt->SetSampleSize(1);
  return S_OK;
}

HRESULT CByteStreamPin::DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) {
  // The size equals that of the AVIO buffer in CPinOutput, so a full flush fits into one sample.
  return SetBuffers(a, p, kBufferSize, 4);
}

HRESULT CByteStreamPin::WriteAt(int64_t position, const uint8_t* data, int size) {
  ComPtr<IMediaSample> out;
  HRESULT hr = GetDeliveryBuffer(out.put(), nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* d = nullptr;
  hr = out->GetPointer(&d);
  if (FAILED(hr) || !d || size > out->GetSize()) return FAILED(hr) ? hr : E_FAIL;
  std::memcpy(d, data, static_cast<size_t>(size));
  hr = out->SetActualDataLength(size);
  // These are byte offsets, not times: 100 bytes at 4096 give start 4096 and stop 4196.
  REFERENCE_TIME start = position, stop = position + size;
  if (SUCCEEDED(hr)) hr = out->SetTime(&start, &stop);
  if (SUCCEEDED(hr)) hr = out->SetSyncPoint(TRUE);
  if (SUCCEEDED(hr)) hr = Deliver(out.get());
  return hr;
}

// A failed allocation leaves io_ null, so context() has to be checked before use.
CPinOutput::CPinOutput(CByteStreamPin* pin) : pin_(pin) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(CByteStreamPin::kBufferSize));
  if (!buffer) return;
  io_ = avio_alloc_context(buffer, CByteStreamPin::kBufferSize, 1, this, nullptr, &CPinOutput::Write,
                           &CPinOutput::Seek);
  // The context takes over the buffer only when it was created.
  if (!io_) av_free(buffer);
}

CPinOutput::~CPinOutput() {
  if (!io_) return;
  // Frees the context's current buffer, since libavformat may have replaced the first one. Nothing
  // is flushed here: bytes still buffered are lost unless they were flushed before.
  av_freep(&io_->buffer);
  avio_context_free(&io_);
}

int CPinOutput::Write(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<CPinOutput*>(opaque);
  if (FAILED(self->failure_)) return AVERROR(EIO);
  HRESULT hr = self->pin_->WriteAt(self->position_, data, size);
  // S_FALSE from downstream means no more samples are wanted. It is stored as E_FAIL so that the
  // FAILED test above stops later writes too.
  if (hr != S_OK) {
    self->failure_ = FAILED(hr) ? hr : E_FAIL;
    return AVERROR(EIO);
  }
  self->position_ += size;
  // Rewriting earlier bytes must not shrink the size: after 1000 bytes, 4 more written at offset 4
  // leave position 8 and size 1000.
  self->size_ = std::max(self->size_, self->position_);
  return size;
}

int64_t CPinOutput::Seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<CPinOutput*>(opaque);
  // AVSEEK_FORCE is a flag that may be added to any mode, so it is masked off first. AVSEEK_SIZE
  // is only a question and leaves the position alone.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return self->size_;
    case SEEK_SET:
      self->position_ = offset;
      break;
    case SEEK_CUR:
      self->position_ += offset;
      break;
    case SEEK_END:
      self->position_ = self->size_ + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  return self->position_;
}

void QuietLibav() {
  // Higher levels are more talkative, so this only ever lowers the level and keeps a quieter
  // setting made by the host.
  if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
}

}  // namespace format_standins
