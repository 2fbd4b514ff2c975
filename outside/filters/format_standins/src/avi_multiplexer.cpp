// The media framework's AVI multiplexer, over libavformat's "avi" muxer: inputs "Input 01" and
// "Input 02" take video (MPEG-4 Part 2 as XVID, DIVX or DX50; DV as dvsd) or audio (AAC, PCM,
// MPEG audio); "AVI Out" delivers the file, whose header and index are written back at the end
// through sample offsets.
#include <algorithm>
#include <format_standins/ids.h>

#include <cmath>
#include <cstring>

#include "lav_mux.h"

namespace {

using namespace format_standins;

// The returned pointer lies inside the format block of mt, so it is good only while mt keeps that
// block. A missing, short or different format gives null and leaves *frame_time untouched.
const BITMAPINFOHEADER* VideoBitmap(const CMediaType& mt, REFERENCE_TIME* frame_time) {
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

AVCodecID VideoCodec(const CMediaType& mt) {
  if (mt.majortype != MEDIATYPE_Video) return AV_CODEC_ID_NONE;
  // Three subtypes share one codec ID; what tells them apart in the file is the codec tag that
  // DescribeStream sets.
  if (mt.subtype == MEDIASUBTYPE_XVID || mt.subtype == MEDIASUBTYPE_DIVX || mt.subtype == MEDIASUBTYPE_DX50)
    return AV_CODEC_ID_MPEG4;
  if (mt.subtype == MEDIASUBTYPE_dvsd) return AV_CODEC_ID_DVVIDEO;
  return AV_CODEC_ID_NONE;
}

AVCodecID AudioCodec(const CMediaType& mt, const WAVEFORMATEX& w) {
  if (mt.subtype == MEDIASUBTYPE_RAW_AAC1) return AV_CODEC_ID_AAC;
  if (mt.subtype == MEDIASUBTYPE_MPEG1AudioPayload || mt.subtype == MEDIASUBTYPE_MPEG1Audio)
    return AV_CODEC_ID_MP2;
  Pcm pcm;
  if (PcmOf(mt, &pcm)) {
    switch (w.wBitsPerSample) {
      // Eight-bit WAVE PCM is unsigned, the wider widths are signed.
      case 8:
        return AV_CODEC_ID_PCM_U8;
      case 16:
        return AV_CODEC_ID_PCM_S16LE;
      case 24:
        return AV_CODEC_ID_PCM_S24LE;
      // Only 32 bits gets here, as PcmOf has refused widths other than 8, 16, 24 and 32.
      default:
        return AV_CODEC_ID_PCM_S32LE;
    }
  }
  return AV_CODEC_ID_NONE;
}

// Copies just the fixed header; the bytes after it, such as an AAC configuration, stay in
// mt.pbFormat. Success also means cbFormat is at least sizeof(WAVEFORMATEX), which the subtraction
// in DescribeStream relies on.
bool AudioFormat(const CMediaType& mt, WAVEFORMATEX* w) {
  if (mt.majortype != MEDIATYPE_Audio || mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat ||
      mt.cbFormat < sizeof(WAVEFORMATEX))
    return false;
  std::memcpy(w, mt.pbFormat, sizeof(*w));
  return true;
}

// Supplies the AVI side of CLavMuxFilter: which media types are taken, how each becomes a
// libavformat stream, and how sample times become ticks. It holds no state of its own.
// AcceptsInput and DescribeStream read types through the same helpers, so a new codec has to be
// taught to those helpers.
class CAviMultiplexer : public CLavMuxFilter {
 public:
  CAviMultiplexer(LPUNKNOWN pUnk, HRESULT*)
      : CLavMuxFilter("AVI Mux", pUnk, CLSID_AviDest, {u"Input 01", u"Input 02"}, u"AVI Out",
                      MEDIASUBTYPE_Avi) {}
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CAviMultiplexer(pUnk, phr); }

  // The pin index is ignored, so either input may carry video or audio.
  bool AcceptsInput(int, const CMediaType& mt) override {
    REFERENCE_TIME frame_time = 0;
    // A positive frame duration is required: for 0, RateOf gives 0/1, whose inverse in
    // DescribeStream would be a time base of 1/0.
    if (VideoCodec(mt) != AV_CODEC_ID_NONE) return VideoBitmap(mt, &frame_time) && frame_time > 0;
    WAVEFORMATEX w;
    return AudioFormat(mt, &w) && AudioCodec(mt, w) != AV_CODEC_ID_NONE;
  }

  HRESULT DescribeStream(int, const CMediaType& mt, AVStream* st) override {
    AVCodecParameters* par = st->codecpar;
    REFERENCE_TIME frame_time = 0;
    if (const BITMAPINFOHEADER* bmi = VideoBitmap(mt, &frame_time)) {
      par->codec_type = AVMEDIA_TYPE_VIDEO;
      par->codec_id = VideoCodec(mt);
      par->codec_tag = bmi->biCompression;
      par->width = bmi->biWidth;
      // The height is negative in a top-down bitmap header; the stream needs the plain size.
      par->height = std::abs(bmi->biHeight);
      const AVRational rate = RateOf(frame_time);
      // One tick is one frame: a frame time of 400000 gives the rate 25/1 and the time base 1/25.
      // PacketTimes counts on this for its picture slots.
      st->time_base = av_inv_q(rate);
      st->avg_frame_rate = rate;
      return S_OK;
    }
    WAVEFORMATEX w;
    if (!AudioFormat(mt, &w)) return VFW_E_TYPE_NOT_ACCEPTED;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AudioCodec(mt, w);
    par->sample_rate = static_cast<int>(w.nSamplesPerSec);
    av_channel_layout_default(&par->ch_layout, w.nChannels);
    // Widened before multiplying, so that a large byte rate can't wrap: 24000 bytes a second
    // become 192000 bits.
    par->bit_rate = static_cast<int64_t>(w.nAvgBytesPerSec) * 8;
    // Frame-based sound goes one frame a chunk, of its own size: no fixed block (ffmpeg writes it so).
    const bool framed = par->codec_id == AV_CODEC_ID_AAC || par->codec_id == AV_CODEC_ID_MP2;
    par->block_align = framed ? 0 : w.nBlockAlign;
    par->bits_per_coded_sample = w.wBitsPerSample;
    // In samples per channel: at 48000 Hz, 1024 samples last about 21.3 ms.
    if (par->codec_id == AV_CODEC_ID_AAC) par->frame_size = 1024;
    if (par->codec_id == AV_CODEC_ID_MP2) par->frame_size = 1152;
    // cbSize is only what the header claims, so it is capped by the bytes really present: with 18
    // header bytes, cbFormat 20 and cbSize 5, two bytes are copied.
    const size_t extra = std::min<size_t>(w.cbSize, mt.cbFormat - sizeof(WAVEFORMATEX));
    if (extra > 0 && par->codec_id == AV_CODEC_ID_AAC) {
      // libavcodec requires zeroed padding after extradata, which extradata_size leaves out. The
      // block must come from the av_malloc family, since it is freed along with the codec
      // parameters.
      par->extradata = static_cast<uint8_t*>(av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!par->extradata) return E_OUTOFMEMORY;
      std::memcpy(par->extradata, mt.pbFormat + sizeof(WAVEFORMATEX), extra);
      par->extradata_size = static_cast<int>(extra);
    }
    st->time_base = AVRational{1, par->sample_rate};
    return S_OK;
  }

  HRESULT ContainerFor(std::string* muxer, AVDictionary**) override {
    *muxer = "avi";
    return S_OK;
  }

  // Video frames take the slot of their start time; audio keeps its start time.
  void PacketTimes(int index, IMediaSample* sample, AVStream* stream, AVPacket* packet) override {
    // The base class goes first; a packet it leaves without a time is not touched below.
    CLavMuxFilter::PacketTimes(index, sample, stream, packet);
    if (packet->pts == AV_NOPTS_VALUE) return;
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      REFERENCE_TIME start = 0, stop = 0;
      sample->GetTime(&start, &stop);
      // Rounds to the nearest slot, so jitter in start times does no harm: at 1/25, a start of
      // 410000 is 1.025 and becomes slot 1, while 790000 is 1.975 and becomes slot 2. The time
      // base is read from the stream, as a muxer may change it when writing the header.
      packet->pts = packet->dts =
          av_rescale_q_rnd(start, AVRational{1, 10000000}, stream->time_base, AV_ROUND_NEAR_INF);
      packet->duration = 1;
    } else {
      // AVI sound has no times of its own: an encoder's priming before zero starts at zero rather
      // than pushing every stream later, which in AVI's picture slots shows as blank pictures.
      packet->dts = packet->pts = std::max<int64_t>(packet->pts, 0);
    }
  }
};

// Registered as open to any type; the real choice is made in AcceptsInput.
const AMOVIESETUP_MEDIATYPE kAny = {&GUID_NULL, &GUID_NULL};
const AMOVIESETUP_MEDIATYPE kOut = {&MEDIATYPE_Stream, &MEDIASUBTYPE_Avi};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"Input 01"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kAny},
    {const_cast<LPWSTR>(u"Input 02"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kAny},
    {const_cast<LPWSTR>(u"AVI Out"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kOut}};
// The 3 must match the number of entries in kPins. MERIT_DO_NOT_USE keeps automatic graph building
// from picking this filter.
const AMOVIESETUP_FILTER kSetup = {&CLSID_AviDest, u"AVI Mux", MERIT_DO_NOT_USE, 3, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"AVI Mux", &CLSID_AviDest, CAviMultiplexer::CreateInstance, nullptr, &kSetup},
};
// The DirectShow base classes find the templates by these two global names, so the count must
// follow the array.
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
