// Media detector over libavformat/libavcodec: the file's audio and video streams in file order.
#include "mediadet/mediadet.h"

#include "com/bstr.h"
#include "com/comptr.h"
#include "com/factory.h"
#include "com/memory.h"
#include "dshow/records.h"
#include "dshow/uuids.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#ifndef VFW_E_INVALIDMEDIATYPE
#define VFW_E_INVALIDMEDIATYPE HR(0x80040200)
#endif

namespace {

// Puts the code into Data1 of the common media GUID and keeps the tail. A FourCC thus gives a
// video subtype, and a wave format tag works the same way: fourcc_guid(1) is the PCM audio
// subtype.
GUID fourcc_guid(uint32_t fcc) {
  GUID g = MEDIATYPE_Video;  // {xxxxxxxx-0000-0010-8000-00AA00389B71}
  g.Data1 = fcc;
  return g;
}

// A zero denominator, which libav uses for an unknown rate, gives 0.0, so callers test for a
// result above zero before they divide by it.
double rational(AVRational r) { return r.den ? double(r.num) / r.den : 0.0; }

// Holds at most one open file. put_Filename opens it and lists the usable streams,
// put_CurrentStream picks one, and the stream queries and GetBitmapBits work on that choice
// through stream(). Frame grabs move the demultiplexer's read position, but each grab seeks for
// itself, so the calls can come in any order once a file is open.
class MediaDet final : public CUnknown, public IMediaDet {
 public:
  MediaDet() : CUnknown("MediaDet", nullptr) {}
  ~MediaDet() override { close(); }
  DECLARE_IUNKNOWN

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMediaDet) return GetInterface(static_cast<IMediaDet*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP get_Filter(IUnknown** p) override {
    if (!p) return E_POINTER;
    *p = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP put_Filter(IUnknown*) override { return E_NOTIMPL; }
  STDMETHODIMP get_OutputStreams(LONG* p) override {
    if (!p) return E_POINTER;
    // A null fmt_ means that no file is open; the stream queries answer E_INVALIDARG then.
    if (!fmt_) return E_INVALIDARG;
    *p = LONG(streams_.size());
    return S_OK;
  }
  STDMETHODIMP get_CurrentStream(LONG* p) override {
    if (!p) return E_POINTER;
    *p = current_;
    return S_OK;
  }
  STDMETHODIMP put_CurrentStream(LONG n) override {
    if (!fmt_) return E_INVALIDARG;
    // The number counts the entries of streams_, not libav's stream indices. A refused number
    // leaves the current stream as it was.
    if (n < 0 || n >= LONG(streams_.size())) return E_INVALIDARG;
    current_ = n;
    return S_OK;
  }
  STDMETHODIMP get_StreamType(GUID* p) override {
    if (!p) return E_POINTER;
    AVStream* st = stream();
    if (!st) return E_INVALIDARG;
    *p = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? MEDIATYPE_Video : MEDIATYPE_Audio;
    return S_OK;
  }
  STDMETHODIMP get_StreamTypeB(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP get_StreamLength(double* p) override {
    if (!p) return E_POINTER;
    AVStream* st = stream();
    if (!st) return E_INVALIDARG;
    // The stream's own length counts in its time base: 900000 ticks of 1/90000 s are 10 seconds.
    // Without one the container's length stands in, which libavformat gives in microseconds
    // (AV_TIME_BASE), and with neither the length is reported as 0.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
      *p = double(st->duration) * rational(st->time_base);
    else if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0)
      *p = double(fmt_->duration) / AV_TIME_BASE;
    else
      *p = 0.0;
    return S_OK;
  }
  STDMETHODIMP get_Filename(BSTR* p) override {
    if (!p) return E_POINTER;
    *p = com::bstr_from_utf8(path_);
    return S_OK;
  }
  STDMETHODIMP put_Filename(BSTR name) override {
    // The previous file goes first, so a failed open leaves the detector empty and not on the old
    // file.
    close();
    path_ = com::bstr_to_utf8(name);
    if (path_.empty()) return E_INVALIDARG;
    // On failure avformat_open_input frees the context itself, so there is nothing to close here.
    if (avformat_open_input(&fmt_, path_.c_str(), nullptr, nullptr) < 0) {
      fmt_ = nullptr;
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    // Reads ahead to fill in parameters that the header may lack, such as frame rates and picture
    // sizes; the getters below depend on them.
    if (avformat_find_stream_info(fmt_, nullptr) < 0) {
      close();
      return VFW_E_INVALIDMEDIATYPE;
    }
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
      const AVMediaType t = fmt_->streams[i]->codecpar->codec_type;
      // Cover art appears in libavformat as a video stream with this flag. Counting it would give
      // a music file a video stream and shift the stream numbers.
      if (t == AVMEDIA_TYPE_VIDEO && (fmt_->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
      // Keeps libav's index. With data, video and audio at 0, 1 and 2, streams_ becomes {1, 2},
      // and detector stream 1 is the audio.
      if (t == AVMEDIA_TYPE_VIDEO || t == AVMEDIA_TYPE_AUDIO) streams_.push_back(int(i));
    }
    if (streams_.empty()) {
      close();
      return VFW_E_INVALIDMEDIATYPE;
    }
    current_ = 0;
    return S_OK;
  }

  STDMETHODIMP GetBitmapBits(double t, LONG* size, char* buffer, LONG w, LONG h) override {
    if (!buffer && !size) return E_POINTER;
    AVStream* st = stream();
    if (!st) return E_INVALIDARG;
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return E_INVALIDARG;
    // The upper limit also keeps the sizes below within a LONG: 8192 x 8192 needs 24576 * 8192 =
    // 201326592 bytes of pixels.
    if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return E_INVALIDARG;
    // Rounds the row up to a multiple of four bytes. A width of 10 has 30 bytes of pixels and a
    // row of 32; with a height of 2 the total is 40 + 64 = 104.
    const LONG row = ((w * 3) + 3) & ~3;
    const LONG total = LONG(sizeof(BITMAPINFOHEADER)) + row * h;
    if (!buffer) {
      *size = total;
      return S_OK;
    }
    if (size && *size && *size < total) return E_INVALIDARG;
    // The frame belongs to this method from here on and is freed before the return, whether the
    // scaling works or not.
    AVFrame* frame = grab(st, t);
    if (!frame) return E_FAIL;
    BITMAPINFOHEADER bih{};
    bih.biSize = sizeof(bih);
    bih.biWidth = w;
    bih.biHeight = h;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biSizeImage = DWORD(row * h);
    std::memcpy(buffer, &bih, sizeof(bih));
    uint8_t* pixels = reinterpret_cast<uint8_t*>(buffer) + sizeof(bih);
    // The scaler writes only the pixels, so clearing first gives the padding at the row ends a
    // defined value.
    std::memset(pixels, 0, size_t(row) * h);
    // Size and format come from the decoded frame, not from the stream parameters, since these are
    // what the data really has.
    SwsContext* sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), w, h,
                                     AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    HRESULT hr = E_FAIL;
    if (sws) {
      // Bottom-up rows: start at the last row and step backwards.
      uint8_t* dst[4] = {pixels + size_t(row) * (h - 1), nullptr, nullptr, nullptr};
      // The negative stride makes each following row land one row lower in memory, which turns the
      // top-down picture into a bottom-up bitmap.
      int dst_stride[4] = {-row, 0, 0, 0};
      // sws_scale returns the number of rows written; anything but the full height counts as
      // failure.
      if (sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_stride) == h) hr = S_OK;
      sws_freeContext(sws);
    }
    av_frame_free(&frame);
    return hr;
  }
  STDMETHODIMP WriteBitmapBits(double, LONG, LONG, BSTR) override { return E_NOTIMPL; }

  STDMETHODIMP get_StreamMediaType(AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    AVStream* st = stream();
    if (!st) return E_INVALIDARG;
    // Clears pUnk and the format fields first, so that a failed allocation below leaves a type
    // without a format block.
    std::memset(mt, 0, sizeof(*mt));
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      // FreeMediaType releases the block with CoTaskMemFree, so it has to come from the COM task
      // allocator.
      auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
      if (!vih) return E_OUTOFMEMORY;
      std::memset(vih, 0, sizeof(*vih));
      double fps = rational(st->avg_frame_rate);
      // The average rate can be unknown; the base rate that libavformat guessed is the second
      // choice, as in get_FrameRate.
      if (fps <= 0) fps = rational(st->r_frame_rate);
      // Frame duration in 100-ns units, rounded: 25 fps gives 400000 and 30000/1001 gives 333667.
      // An unknown rate gives 0.
      vih->AvgTimePerFrame = fps > 0 ? REFERENCE_TIME(std::llround(1e7 / fps)) : 0;
      vih->dwBitRate = DWORD(par->bit_rate);
      vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      vih->bmiHeader.biWidth = par->width;
      vih->bmiHeader.biHeight = par->height;
      vih->bmiHeader.biPlanes = 1;
      vih->bmiHeader.biBitCount = 24;
      vih->bmiHeader.biCompression = par->codec_tag;
      mt->majortype = MEDIATYPE_Video;
      mt->subtype = fourcc_guid(par->codec_tag);
      mt->bTemporalCompression = TRUE;
      mt->formattype = FORMAT_VideoInfo;
      mt->cbFormat = sizeof(VIDEOINFOHEADER);
      mt->pbFormat = reinterpret_cast<BYTE*>(vih);
    } else {
      auto* wfx = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
      if (!wfx) return E_OUTOFMEMORY;
      std::memset(wfx, 0, sizeof(*wfx));
      const int channels = par->ch_layout.nb_channels;
      // Decoded audio: the coded sample size for PCM, else 16 bits as the decoders deliver.
      int bits = av_get_bits_per_sample(par->codec_id);
      // Compressed codecs have no fixed sample size and report 0 here.
      if (bits <= 0) bits = 16;
      wfx->wFormatTag = 1;
      wfx->nChannels = WORD(channels);
      wfx->nSamplesPerSec = DWORD(par->sample_rate);
      wfx->wBitsPerSample = WORD(bits);
      // Bytes per sample over all channels. 16-bit stereo gives 2 * 16 / 8 = 4, and at 48000 Hz
      // the byte rate below becomes 192000.
      wfx->nBlockAlign = WORD(channels * bits / 8);
      wfx->nAvgBytesPerSec = wfx->nSamplesPerSec * wfx->nBlockAlign;
      mt->majortype = MEDIATYPE_Audio;
      mt->subtype = fourcc_guid(1);
      mt->bFixedSizeSamples = TRUE;
      mt->lSampleSize = wfx->nBlockAlign;
      mt->formattype = FORMAT_WaveFormatEx;
      mt->cbFormat = sizeof(WAVEFORMATEX);
      mt->pbFormat = reinterpret_cast<BYTE*>(wfx);
    }
    return S_OK;
  }
  STDMETHODIMP GetSampleGrabber(IUnknown** p) override {
    if (p) *p = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP get_FrameRate(double* p) override {
    if (!p) return E_POINTER;
    AVStream* st = stream();
    if (!st) return E_INVALIDARG;
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return E_INVALIDARG;
    double fps = rational(st->avg_frame_rate);
    if (fps <= 0) fps = rational(st->r_frame_rate);
    *p = fps;
    return S_OK;
  }
  // Accepted without effect, because GetBitmapBits seeks on its own for every picture.
  STDMETHODIMP EnterBitmapGrabMode(double) override { return S_OK; }

 private:
  // Maps the current detector stream to libav's stream, or returns null when no file is open. The
  // pointer belongs to fmt_ and is valid only until close().
  AVStream* stream() const {
    if (!fmt_ || current_ < 0 || current_ >= LONG(streams_.size())) return nullptr;
    return fmt_->streams[streams_[size_t(current_)]];
  }

  // Returns to the state without a file and may be called repeatedly. The indices in streams_
  // refer to fmt_, so both go together; path_ stays.
  void close() {
    if (fmt_) avformat_close_input(&fmt_);
    fmt_ = nullptr;
    streams_.clear();
    current_ = 0;
  }

  // The first decoded picture at or after t seconds (the last one when t lies beyond the end).
  // Demultiplexers of program streams may land past the target or on a picture without its
  // references, so decoding starts at a key picture and seeks earlier when that one is too late.
  AVFrame* grab(AVStream* st, double t) {
    // An unusable time base gives 0, and the arithmetic below then uses offset 0 instead of
    // dividing by it.
    const double tb = rational(st->time_base);
    if (t < 0 || !std::isfinite(t)) t = 0;
    // Seconds to ticks, rounded: 2.5 s at 1/90000 gives 225000.
    int64_t target = tb > 0 ? int64_t(t / tb + 0.5) : 0;
    // Timestamps in the file begin at start_time, while t counts from the start of the stream.
    // With a start of 9000 the target above becomes 234000.
    if (st->start_time != AV_NOPTS_VALUE) target += st->start_time;
    const double back[] = {0.0, 1.0, 4.0, -1.0};  // seconds before the target; -1: from the start
    for (double b : back) {
      if (b < 0) {
        // The last attempt goes to the first byte of the file, which needs no index or timestamps.
        // Formats that refuse byte seeks get a seek to the stream's first timestamp.
        if (avformat_seek_file(fmt_, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE) < 0 &&
            av_seek_frame(fmt_, st->index, st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time,
                          AVSEEK_FLAG_BACKWARD) < 0)
          return nullptr;
      } else {
        // Steps back from the target, not from the previous attempt: with 1/90000 ticks the second
        // try seeks about 90000 ticks before it.
        const int64_t at = target - (tb > 0 ? int64_t(b / tb) : 0);
        if (av_seek_frame(fmt_, st->index, at, AVSEEK_FLAG_BACKWARD) < 0 && b == 0.0) continue;
      }
      bool too_late = false;
      AVFrame* frame = decode_from_here(st, target, b < 0, &too_late);
      // A picture from a key frame past the target is dropped in favour of an earlier seek. From
      // the start of the file nothing earlier exists, so it is accepted there.
      if (frame && (!too_late || b < 0)) return frame;
      av_frame_free(&frame);
    }
    return nullptr;
  }

  // Decodes the current stream from the demultiplexer's position. *too_late: the first key picture
  // already lay after the target.
  AVFrame* decode_from_here(AVStream* st, int64_t target, bool from_start, bool* too_late) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return nullptr;
    // Each attempt gets a fresh decoder, so no reference pictures or delayed frames from an
    // earlier position can mix in.
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return nullptr;
    AVFrame* best = nullptr;
    if (avcodec_parameters_to_context(ctx, st->codecpar) >= 0 && avcodec_open2(ctx, codec, nullptr) >= 0) {
      AVPacket* pkt = av_packet_alloc();
      AVFrame* frame = av_frame_alloc();
      bool done = false, draining = false, keyed = from_start;
      while (!done && pkt && frame) {
        if (!draining) {
          const int r = av_read_frame(fmt_, pkt);
          if (r < 0) {
            draining = true;
            // A null packet puts the decoder into draining mode, so that it hands out the pictures
            // it still holds back for reordering.
            avcodec_send_packet(ctx, nullptr);
          } else {
            if (pkt->stream_index == st->index) avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
          }
        }
        // One packet can yield no picture or several, so the decoder is emptied before the next
        // packet is read.
        for (;;) {
          const int r = avcodec_receive_frame(ctx, frame);
          if (r == AVERROR(EAGAIN)) break;
          if (r < 0) {
            done = true;  // end of stream: keep the last picture
            break;
          }
          const int64_t pts = frame->best_effort_timestamp;
          if (!keyed) {
            if (!frame->key_frame && frame->pict_type != AV_PICTURE_TYPE_I) {
              av_frame_unref(frame);
              continue;
            }
            keyed = true;
            if (pts != AV_NOPTS_VALUE && pts > target) *too_late = true;
          }
          // Keeps the newest picture only. If the stream ends before the target, the last one
          // decoded is the result.
          av_frame_free(&best);
          best = av_frame_clone(frame);
          av_frame_unref(frame);
          // A picture without a timestamp cannot be compared with the target, so it ends the
          // search as well.
          if (*too_late || pts == AV_NOPTS_VALUE || pts >= target) {
            done = true;
            break;
          }
        }
      }
      av_frame_free(&frame);
      av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
    return best;
  }

  AVFormatContext* fmt_ = nullptr;
  // libav indices of the audio and video streams, in file order.
  std::vector<int> streams_;
  // Index into streams_, not into libav's stream list.
  LONG current_ = 0;
  std::string path_;
};

// Creation function for the class factory. The object holds no outer unknown, so aggregation is
// refused.
CUnknown* create_instance(LPUNKNOWN outer, HRESULT* phr) {
  if (outer) {
    *phr = CLASS_E_NOAGGREGATION;
    return nullptr;
  }
  return new MediaDet();
}

}  // namespace

namespace mediadet {

HRESULT create(IMediaDet** out) {
  if (!out) return E_POINTER;
  auto* det = new MediaDet();
  // A new CUnknown starts with a count of zero; this query adds the caller's single reference.
  return det->NonDelegatingQueryInterface(IID_IMediaDet, reinterpret_cast<void**>(out));
}

HRESULT register_class(DWORD* cookie) {
  const ComPtr<com::ClassFactory> factory(new com::ClassFactory(CLSID_MediaDet, &create_instance));
  // REGCLS_MULTIPLEUSE lets one registration serve any number of creations, until the cookie is
  // revoked.
  return CoRegisterClassObject(CLSID_MediaDet, static_cast<IClassFactory*>(factory.get()),
                               CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie);
}

}  // namespace mediadet
