// MPEG-2 program stream multiplexer over libavformat, driven by an MPEG-1/2 multiplexer settings
// record: the preset picks the record's multiplex type (2 a generic MPEG-2 program stream, 7 the
// DVD one with its navigation packets) and the settings module's defaults of that type give the
// pack size and the multiplex rate. Video on "Input0", MPEG audio on "Input1", the stream on "Out".
#include <format_standins/ids.h>
#include <mp2m_settings.h>
#include <transfer_standins/params.h>

#include <cstring>

#include "lav_mux.h"

namespace {

using namespace format_standins;
using standins::CParams;
using standins::ParamDef;

// The multiplexer's presets and the multiplex types of the settings record they stand for. The
// record's own type 7 means no multiplexing, which a program stream writer cannot mean.
int MuxTypeOf(LONG preset) { return preset == 7 ? 4 : 2; }

bool IsMpegAudio(const CMediaType& mt) {
  return mt.majortype == MEDIATYPE_Audio &&
         (mt.subtype == MEDIASUBTYPE_MPEG1AudioPayload || mt.subtype == MEDIASUBTYPE_MPEG1Audio ||
          mt.subtype == MEDIASUBTYPE_MPEG1Payload || mt.subtype == MEDIASUBTYPE_MPEG2_AUDIO) &&
         mt.formattype == FORMAT_WaveFormatEx && mt.pbFormat && mt.cbFormat >= sizeof(WAVEFORMATEX);
}

class CMpeg2Multiplexer : public CLavMuxFilter {
 public:
  CMpeg2Multiplexer(LPUNKNOWN pUnk, HRESULT*)
      : CLavMuxFilter("MPEG-2 Multiplexer", pUnk, CLSID_Mpeg2Multiplexer, {u"Input0", u"Input1"}, u"Out",
                      MEDIASUBTYPE_MPEG2_PROGRAM),
        params_(GetOwner(), CLSID_Mpeg2Multiplexer, {ParamDef{PARAM_Mp2mPreset, VT_I4, 2}}) {}
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CMpeg2Multiplexer(pUnk, phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    STANDIN_ANSWER_PARAMS(riid, ppv, params_);
    return CLavMuxFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  bool AcceptsInput(int index, const CMediaType& mt) override {
    if (index == 0)
      return mt.majortype == MEDIATYPE_Video && mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO &&
             mt.formattype == FORMAT_MPEG2Video && mt.pbFormat && mt.cbFormat >= SIZE_MPEG2VIDEOINFO_WITH(0);
    return IsMpegAudio(mt);
  }

  HRESULT DescribeStream(int index, const CMediaType& mt, AVStream* st) override {
    st->time_base = AVRational{1, 90000};
    AVCodecParameters* par = st->codecpar;
    if (index == 0) {
      auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.pbFormat);
      par->codec_type = AVMEDIA_TYPE_VIDEO;
      par->codec_id = AV_CODEC_ID_MPEG2VIDEO;
      par->width = info->hdr.bmiHeader.biWidth;
      par->height = std::abs(info->hdr.bmiHeader.biHeight);
      par->bit_rate = info->hdr.dwBitRate;
      if (info->hdr.AvgTimePerFrame > 0) st->avg_frame_rate = RateOf(info->hdr.AvgTimePerFrame);
      return S_OK;
    }
    WAVEFORMATEX w;
    std::memcpy(&w, mt.pbFormat, sizeof(w));
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_MP2;
    par->sample_rate = static_cast<int>(w.nSamplesPerSec);
    av_channel_layout_default(&par->ch_layout, w.nChannels);
    par->bit_rate = static_cast<int64_t>(w.nAvgBytesPerSec) * 8;
    par->frame_size = 1152;
    return S_OK;
  }

  HRESULT ContainerFor(std::string* muxer, AVDictionary** options) override {
    mp2m_settings rec{};
    MP2MMuxDefaults(&rec, MuxTypeOf(params_.Value(PARAM_Mp2mPreset)));
    // DVD streams carry the navigation packets between their packs (the record's private stream 2).
    *muxer = rec.put_private2 ? "dvd" : "vob";
    av_dict_set_int(options, "packetsize", rec.sector_size, 0);
    if (rec.user_mux_rate_bps > 0) av_dict_set_int(options, "muxrate", rec.user_mux_rate_bps, 0);
    return S_OK;
  }

 private:
  CParams params_;
};

const AMOVIESETUP_MEDIATYPE kVideo = {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO};
const AMOVIESETUP_MEDIATYPE kAudio = {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload};
const AMOVIESETUP_MEDIATYPE kOut = {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"Input0"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kVideo},
    {const_cast<LPWSTR>(u"Input1"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kAudio},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kOut}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_Mpeg2Multiplexer, u"MPEG-2 Multiplexer", MERIT_DO_NOT_USE, 3,
                                   kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"MPEG-2 Multiplexer", &CLSID_Mpeg2Multiplexer, CMpeg2Multiplexer::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
