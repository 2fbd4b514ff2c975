#include <dshow/writers.h>
#include <sandrel/format_handlers.h>

#include "handler_graph.h"
#include "outside_ids.h"

namespace sandrel {

namespace {

constexpr GUID kZero{};
constexpr GUID kPcm = CLSID_AudioResampler;

// A row of the table: string id, video, audio, then 1 DivX or 0 DV.
struct AviProfileRow {
  uint32_t string_id;
  TargetVideoFormat video;
  TargetAudioFormat audio;
  int32_t divx;
};
static_assert(sizeof(AviProfileRow) == 4 + 36 + 24 + 4);

const AviProfileRow kAviProfiles[] = {
    {10050, {kZero, 0, 0, 0, 2500, 0}, {kZero, 0, 0}, 1},
    {10060, {kZero, 1, 720, 576, 2500, 0}, {kPcm, 48000, 0}, 0},
    {10061, {kZero, 1, 720, 480, -2997, 0}, {kPcm, 48000, 0}, 0},
};

const char16_t kDivXLink[] = u"http://www.divx.com";

}  // namespace

CAVITargetHandler::CAVITargetHandler() {
  for (const AviProfileRow& r : kAviProfiles)
    profiles_.push_back(new CTargetProfile(r.string_id, r.video, r.audio, &r.divx, sizeof(r.divx)));
  SelectProfile(0);
}

CAVITargetHandler::~CAVITargetHandler() { ReleasePins(); }

bool CAVITargetHandler::IsDivX() const {
  return extra_ && extra_size_ >= static_cast<int>(sizeof(int32_t)) &&
         *reinterpret_cast<const int32_t*>(extra_) == 1;
}

void CAVITargetHandler::ReleasePins() {
  video_out_.reset();
  audio_out_.reset();
  audio_in_.reset();
  video_in_.reset();
  graph_.reset();
}

HRESULT CAVITargetHandler::CheckComponents(CString* message, CString* link) {
  if (!IsDivX()) return S_OK;
  ComPtr<IBaseFilter> divx;
  HRESULT hr = FindFilterByFriendlyName(u"DivX", divx.put());
  if (FAILED(hr)) {
    if (message) *message = ReplaceAppName(LoadString(IDS_DIVX_MISSING));
    if (link) *link = kDivXLink;
  }
  return hr;
}

void CAVITargetHandler::GetAudioEncoder(int index, CString* name, GUID* clsid) {
  if (index != 0) return;
  *name = LoadString(IsDivX() ? IDS_AAC_ENCODER : IDS_PCM_AUDIO);
  *clsid = kZero;
}

void CAVITargetHandler::GetVideoEncoder(int index, CString* name, GUID* clsid) {
  if (index != 0) return;
  *name = LoadString(IsDivX() ? IDS_DIVX_ENCODER : IDS_DV_ENCODER);
  *clsid = kZero;
}

void CAVITargetHandler::GetFrameSizes(std::vector<std::pair<int, int>>& sizes) {
  if (IsDivX()) {
    CTargetHandler::GetFrameSizes(sizes);
    return;
  }
  const CTargetProfile* p = profiles_[static_cast<size_t>(selected_)];
  sizes.emplace_back(p->video.width, p->video.height);
}

void CAVITargetHandler::GetVideoBitRateRange(int* minimum, int* maximum) {
  *minimum = 0;
  *maximum = 0;
}

HRESULT CAVITargetHandler::AddEncoders(const CString& output_path, IGraphBuilder* graph, IPin** video_in,
                                       IPin** audio_in) {
  ReleasePins();
  output_path_ = output_path;
  graph_ = graph;
  if (!extra_ || extra_size_ < static_cast<int>(sizeof(int32_t))) return E_FAIL;
  switch (*reinterpret_cast<const int32_t*>(extra_)) {
    case 0:
      return AddDvEncoders(video_in, audio_in);
    case 1:
      return AddDivXEncoders(video_in, audio_in);
    default:
      return E_FAIL;
  }
}

HRESULT CAVITargetHandler::AddDvEncoders(IPin** video_in, IPin** audio_in) {
  IGraphBuilder* graph = graph_.get();
  ComPtr<IBaseFilter> encoder;
  HRESULT hr = FindFilterByFriendlyName(u"DV Video Encoder", encoder.put());
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(encoder.get(), u"DV Video Encoder");
  if (FAILED(hr)) return hr;
  video_in_ = PinOf(encoder.get(), u"In");
  video_out_ = PinOf(encoder.get(), u"Out");
  ComPtr<IBaseFilter> resampler;
  hr = CreateFilterByClass(CLSID_AudioResampler, &resampler);
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(resampler.get(), u"Audio Resampler");
  if (FAILED(hr)) return hr;
  ComPtr<IModuleConfig> config = ConfigOf(resampler.get());
  if (!config) return E_FAIL;
  hr = SetConfigValue(config.get(), ARF_DestinationRatio, VT_UI4, audio_.sample_rate);
  if (SUCCEEDED(hr)) hr = config->CommitChanges(nullptr);
  if (FAILED(hr)) return hr;
  audio_in_ = PinOf(resampler.get(), u"In");
  audio_out_ = PinOf(resampler.get(), u"Out");
  if (!video_in_ || !video_out_ || !audio_in_ || !audio_out_) return VFW_E_NOT_FOUND;
  ComPtr<IDVEnc> dv;
  if (FAILED(encoder->QueryInterface(IID_IDVEnc, dv.put_void())) || !dv) return E_FAIL;
  const int system = video_.height == 480 ? DVENCODERVIDEOFORMAT_NTSC : DVENCODERVIDEOFORMAT_PAL;
  hr = dv->put_IFormatResolution(system, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480, FALSE, nullptr);
  if (FAILED(hr)) return hr;
  *video_in = video_in_.get();
  (*video_in)->AddRef();
  *audio_in = audio_in_.get();
  (*audio_in)->AddRef();
  return S_OK;
}

HRESULT CAVITargetHandler::AddDivXEncoders(IPin** video_in, IPin** audio_in) {
  IGraphBuilder* graph = graph_.get();
  ComPtr<IBaseFilter> encoder;
  HRESULT hr = FindFilterByFriendlyName(u"DivX", encoder.put());
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(encoder.get(), u"DivX Encode");
  if (FAILED(hr)) return hr;
  ComPtr<IBaseFilter> aac;
  hr = CreateFilterByClass(CLSID_StandinAacEncoder, &aac);
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(aac.get(), u"AAC Encoder");
  if (FAILED(hr)) return hr;
  video_in_ = PinOf(encoder.get(), u"In");
  video_out_ = PinOf(encoder.get(), u"Out");
  audio_in_ = PinOf(aac.get(), u"In");
  audio_out_ = PinOf(aac.get(), u"Out");
  if (!video_in_ || !video_out_ || !audio_in_ || !audio_out_) return VFW_E_NOT_FOUND;
  *video_in = video_in_.get();
  (*video_in)->AddRef();
  *audio_in = audio_in_.get();
  (*audio_in)->AddRef();
  return S_OK;
}

HRESULT CAVITargetHandler::AddMultiplexer() {
  if (!graph_ || !video_in_ || !audio_in_) return E_UNEXPECTED;
  IGraphBuilder* graph = graph_.get();
  // A source without sound or without pictures leaves that encoder out.
  const bool has_audio = PinIsConnected(audio_in_.get());
  const bool has_video = PinIsConnected(video_in_.get());
  if (!has_audio && !has_video) return VFW_E_NOT_CONNECTED;
  HRESULT hr = S_OK;
  // The DV profiles need the converters as much as DivX: DV has one picture size and rate per
  // video system, which the profiles carry.
  if (IsDivX() && has_audio) {
    hr = InsertResampler(graph, audio_in_.get());
    if (FAILED(hr)) return hr;
  }
  if (has_video) {
    hr = InsertFrameRateConverter(graph, video_in_.get());
    if (FAILED(hr)) return hr;
    hr = InsertResizer(video_in_.get(), graph);
    if (FAILED(hr)) return hr;
  }

  ComPtr<IBaseFilter> mux;
  hr = CreateFilterByClass(CLSID_AviDest, &mux);
  if (SUCCEEDED(hr)) hr = graph->AddFilter(mux.get(), u"AVI Multiplexer");
  if (SUCCEEDED(hr) && has_video) hr = ConnectTo(graph, video_out_.get(), mux.get(), u"Input 01");
  if (SUCCEEDED(hr) && has_audio) hr = ConnectTo(graph, audio_out_.get(), mux.get(), u"Input 02");
  if (FAILED(hr)) return hr;
  ComPtr<IBaseFilter> writer;
  hr = CreateFilterByClass(CLSID_FileWriter, &writer);
  if (SUCCEEDED(hr)) hr = SetSinkFile(writer.get(), output_path_);
  if (SUCCEEDED(hr)) hr = graph->AddFilter(writer.get(), u"File Writer");
  if (SUCCEEDED(hr)) hr = ConnectTo(graph, PinOf(mux.get(), u"AVI Out").get(), writer.get(), u"in");
  if (FAILED(hr)) return hr;
  ReleasePins();
  return S_OK;
}

}  // namespace sandrel
