/*
 * Builds the encoding end of a DirectShow graph for MP4 and its relatives: FLV, 3GP, QuickTime and
 * sound-only M4A. The formats share one handler and differ mainly in their profile tables, whose
 * three extra numbers steer the encoder preset and the multiplexer. AddEncoders creates the
 * encoders and hands out their input pins; after the source has been connected, AddMultiplexer
 * sees which streams exist, then adds converters, multiplexer and file writer. The graph and
 * encoders stay in members from the first call until the second succeeds.
 */
#include <sandrel/mpeg4_handlers.h>

#include <IModuleConfig.h>

#include <iterator>

#include "outside_ids.h"

namespace sandrel {

namespace {

constexpr GUID kAvc = CLSID_H264EncFilter;
constexpr GUID kMp4v = CLSID_MP4_DSEncoder;
constexpr GUID kAac = CLSID_StandinAacEncoder;
constexpr GUID kTnr = CLSID_TypedNullRenderer;

// The AAC encoder's bit rates (kbit/s); the encoder takes the index.
constexpr int kAacRates[28] = {6,  7,  8,  10,  12,  14,  16,  20,  24,  28,  32,  40,  48,  56,
                               64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 1024};

// Rows: string id; video encoder, size mode, width, height, frame rate x 100, kbit/s; audio encoder,
// sample rate, kbit/s; preset, output file format, compatibility.
const TargetProfileData kMpeg4Profiles[] = {
    {10000, {kAvc, 0, 0, 0, 0, 4000}, {kAac, 0, 128}, {2, 0, 0}},
    {10002, {kAvc, 2, 320, 240, -2997, 700}, {kAac, 48000, 128}, {10, 0, 2}},
    {10003, {kAvc, 1, 320, 240, 0, 600}, {kAac, 44100, 128}, {15, 0, 3}},
    {10004, {kAvc, 1, 480, 360, 0, 970}, {kAac, 44100, 128}, {0, 0, 3}},
    {10005, {kAvc, 2, 1920, 1080, 2400, 15000}, {kAac, 0, 160}, {5, 0, 0}},
    {10009, {kAvc, 2, 1024, 576, 0, 3000}, {kAac, 0, 128}, {2, 0, 0}},
};

// These rows differ from the MP4 ones in the last number: the multiplexer gets compatibility 5,
// while the output file format stays 0.
const TargetProfileData kFlvProfiles[] = {
    {10030, {kAvc, 1, 320, 240, 0, 400}, {kAac, 22050, 64}, {2, 0, 5}},
    {10031, {kAvc, 1, 640, 480, 0, 872}, {kAac, 44100, 128}, {2, 0, 5}},
};

// The position of a row matters: the cell phone device stores the chosen index, so moving or
// inserting rows changes what a stored choice means. With nothing stored it uses 0, the 128 x 96
// row with kMp4v. The size 352 x 288 exists only with that encoder.
const TargetProfileData k3gpProfiles[] = {
    {10043, {kMp4v, 1, 128, 96, 2500, 256}, {kAac, 22050, 32}, {33, 2, 0}},
    {10044, {kMp4v, 1, 176, 144, 2500, 284}, {kAac, 22050, 32}, {33, 2, 0}},
    {10045, {kMp4v, 1, 352, 288, 2500, 384}, {kAac, 22050, 32}, {33, 2, 0}},
    {10040, {kAvc, 1, 128, 96, 1500, 200}, {kAac, 22050, 32}, {2, 2, 0}},
    {10041, {kAvc, 1, 176, 144, 1500, 300}, {kAac, 22050, 32}, {2, 2, 0}},
    {10042, {kAvc, 1, 320, 240, 1500, 300}, {kAac, 22050, 32}, {2, 2, 0}},
};

const TargetProfileData kQuickTimeProfiles[] = {
    {10010, {kAvc, 0, 0, 0, 0, 4000}, {kAac, 0, 128}, {0, 0, 4}},
};

// Sound only: the typed null renderer stands in the video encoder's place, and AddMultiplexer
// never connects it to the multiplexer.
const TargetProfileData kM4aProfiles[] = {
    {10010, {kTnr, 0, 0, 0, 0, 0}, {kAac, 0, 128}, {0, 0, 0}},
};

// An integer VARIANT owns no memory, so no VariantClear is needed after the call.
HRESULT SetInt(IModuleConfig* config, const GUID& id, LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return config->SetValue(&id, &v);
}

// The result of FindPin is not passed on: a null filter or a missing pin shows as an empty
// pointer, which the callers have to expect.
ComPtr<IPin> PinNamed(IBaseFilter* filter, const char16_t* name) {
  ComPtr<IPin> pin;
  if (filter) filter->FindPin(name, pin.put());
  return pin;
}

// ConnectedTo fails on an unconnected pin, and a null pin counts as unconnected too. The reference
// to the peer is released on return.
bool IsConnected(IPin* pin) {
  ComPtr<IPin> peer;
  return pin && SUCCEEDED(pin->ConnectedTo(peer.put())) && peer;
}

}  // namespace

CMPEG4TargetHandler::CMPEG4TargetHandler() {
  BuildProfiles(kMpeg4Profiles, std::size(kMpeg4Profiles));
  SelectProfile(0);
}

CMPEG4TargetHandler::~CMPEG4TargetHandler() { ReleaseFilters(); }

void CMPEG4TargetHandler::ReleaseFilters() {
  video_encoder_.reset();
  audio_encoder_.reset();
  graph_.reset();
}

// The numbers are 0 for the encoder preset, 1 for the output file format and 2 for the
// compatibility. One that lies beyond the size given by the profile reads as 0.
int CMPEG4TargetHandler::Extra(int i) const {
  if (!extra_ || extra_size_ < static_cast<int>(sizeof(int32_t)) * (i + 1)) return 0;
  return reinterpret_cast<const int32_t*>(extra_)[i];
}

bool CMPEG4TargetHandler::VideoIsNullRenderer() const { return video_.encoder == kTnr; }

void CMPEG4TargetHandler::GetAudioEncoder(int index, CString* name, GUID* clsid) {
  if (index != 0) return;
  *name = LoadString(IDS_AAC_ENCODER);
  *clsid = kAac;
}

// The limit comes from GetVideoEncoderCount(), so a handler that reports one encoder offers AVC
// alone. Out of range, both outputs stay as they were.
void CMPEG4TargetHandler::GetVideoEncoder(int index, CString* name, GUID* clsid) {
  if (index < 0 || index >= GetVideoEncoderCount()) return;
  *name = LoadString(index == 0 ? IDS_AVC_ENCODER : IDS_MPEG4_ENCODER);
  *clsid = index == 0 ? kAvc : kMp4v;
}

void CMPEG4TargetHandler::GetAudioBitRates(std::vector<int>& rates) {
  rates.insert(rates.end(), std::begin(kAacRates), std::end(kAacRates));
}

// Rounds up, unlike Layer2BitRateIndex in the MPEG-2 handler: 128 gives position 18, and 200 gives
// 21, the place of 224. Above 1024 the last position, 27, is used. The table must stay in rising
// order.
int CMPEG4TargetHandler::AacBitRateIndex(int kbps) {
  for (int i = 0; i < 28; ++i)
    if (kAacRates[i] >= kbps) return i;
  return 27;
}

HRESULT CMPEG4TargetHandler::AddEncoders(const CString& output_path, IGraphBuilder* graph, IPin** video_in,
                                         IPin** audio_in) {
  // Nothing of an earlier build may remain, because AddMultiplexer takes filled members as the
  // sign that it can go on.
  ReleaseFilters();
  output_path_ = output_path;
  graph_ = graph;
  HRESULT hr = CoCreateInstance(video_.encoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                video_encoder_.put_void());
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(video_encoder_.get(), u"Video Encoder");
  if (FAILED(hr)) return hr;
  ComPtr<ITypedNullRenderer> null_renderer;
  // A filter that offers ITypedNullRenderer is told to accept video, the stream whose place it
  // takes. Filters without the interface skip this step, so no test of the encoder's class is
  // needed.
  if (SUCCEEDED(video_encoder_->QueryInterface(IID_ITypedNullRenderer, null_renderer.put_void())) &&
      null_renderer)
    null_renderer->SetAcceptedType(MEDIATYPE_Video, GUID_NULL);
  hr = CoCreateInstance(audio_.encoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        audio_encoder_.put_void());
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(audio_encoder_.get(), u"Audio Encoder");
  if (FAILED(hr)) return hr;
  // The source is connected to these two pins later; whether that happened is what AddMultiplexer
  // checks to find out which streams there are.
  hr = video_encoder_->FindPin(u"In", video_in);
  if (FAILED(hr)) return hr;
  return audio_encoder_->FindPin(u"In", audio_in);
}

HRESULT CMPEG4TargetHandler::AddMultiplexer() {
  if (!graph_ || !video_encoder_ || !audio_encoder_) return E_UNEXPECTED;
  IGraphBuilder* graph = graph_.get();
  ComPtr<IPin> video_in = PinNamed(video_encoder_.get(), u"In");
  if (!video_in) return VFW_E_NOT_FOUND;
  HRESULT hr;
  // A source without pictures (a sound file) leaves the video encoder out, as one without sound
  // leaves the audio encoder out.
  const bool has_video = !VideoIsNullRenderer() && IsConnected(video_in.get());
  // The null renderer is left in the graph in either case; only a real encoder that got no
  // pictures is taken out.
  if (!VideoIsNullRenderer() && !has_video) {
    hr = graph->RemoveFilter(video_encoder_.get());
    if (FAILED(hr)) return hr;
  }
  if (has_video) {
    hr = InsertFrameRateConverter(graph, video_in.get());
    if (FAILED(hr)) return hr;
    hr = InsertResizer(video_in.get(), graph);
    if (FAILED(hr)) return hr;
  }
  // The profile's sample rate reaches the file through the resampler, as in the other formats. A
  // source without sound leaves the audio encoder out.
  ComPtr<IPin> audio_in = PinNamed(audio_encoder_.get(), u"In");
  // audio_in may be empty at this point, which counts as no sound.
  const bool has_audio = IsConnected(audio_in.get());
  if (has_audio) {
    hr = InsertResampler(graph, audio_in.get());
    if (FAILED(hr)) return hr;
  }
  ComPtr<IBaseFilter> mux;
  hr = CoCreateInstance(CLSID_MP4Muxer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux.put_void());
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(mux.get(), nullptr);
  if (FAILED(hr)) return hr;
  // The multiplexer and the encoders are configured before the connections below, so those are
  // made with the final settings.
  hr = ConfigureMultiplexer(mux.get());
  if (FAILED(hr)) return hr;
  hr = ConfigureAudioEncoder();
  if (FAILED(hr)) return hr;
  if (has_video) {
    hr = ConfigureVideoEncoder();
    if (FAILED(hr)) return hr;
  }

  ComPtr<IPin> audio_out = PinNamed(audio_encoder_.get(), u"Out");
  ComPtr<IPin> video_out = has_video ? PinNamed(video_encoder_.get(), u"Out") : ComPtr<IPin>();
  // The multiplexer's inputs are filled in order: with pictures, video takes Input 0 and sound
  // Input 1; without them sound takes Input 0.
  const char16_t* audio_input = u"Input 0";
  if (video_out) {
    ComPtr<IPin> input = PinNamed(mux.get(), u"Input 0");
    if (!input) return VFW_E_NOT_FOUND;
    hr = graph->ConnectDirect(video_out.get(), input.get(), nullptr);
    if (FAILED(hr)) return hr;
    audio_input = u"Input 1";
  }
  if (has_audio) {
    ComPtr<IPin> input = PinNamed(mux.get(), audio_input);
    // The audio output was looked up above, but its absence is an error only when there is sound
    // to connect.
    if (!audio_out || !input) return VFW_E_NOT_FOUND;
    hr = graph->ConnectDirect(audio_out.get(), input.get(), nullptr);
    if (FAILED(hr)) return hr;
  }

  ComPtr<IBaseFilter> writer;
  hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, writer.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IFileSinkFilter> sink;
  if (FAILED(writer.As(IID_IFileSinkFilter, &sink)) || !sink) return E_FAIL;
  hr = sink->SetFileName(output_path_.c_str(), nullptr);
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(writer.get(), nullptr);
  if (FAILED(hr)) return hr;
  // Pin names belong to each filter: the multiplexer has "Output" where the encoders have "Out",
  // and the file writer's input is a lower-case "in".
  ComPtr<IPin> mux_out = PinNamed(mux.get(), u"Output");
  ComPtr<IPin> writer_in = PinNamed(writer.get(), u"in");
  if (!mux_out || !writer_in) return VFW_E_NOT_FOUND;
  hr = graph->ConnectDirect(mux_out.get(), writer_in.get(), nullptr);
  if (FAILED(hr)) return hr;
  // Success also ends the handler's hold on the graph, so a second call without a new AddEncoders
  // returns E_UNEXPECTED.
  ReleaseFilters();
  return S_OK;
}

HRESULT CMPEG4TargetHandler::ConfigureMultiplexer(IBaseFilter* mux) {
  ComPtr<IModuleConfig> config;
  if (FAILED(mux->QueryInterface(IID_IModuleConfig, config.put_void())) || !config) return E_FAIL;
  // Both values are set on top of the defaults, then take effect with one commit. The 3GP rows
  // give format 2 and compatibility 0, the QuickTime row 0 and 4.
  HRESULT hr = config->ResetToDefaults();
  if (SUCCEEDED(hr)) hr = SetInt(config.get(), MP4MUX_OutputFileFormat, Extra(1));
  if (SUCCEEDED(hr)) hr = SetInt(config.get(), MP4MUX_Compatibility, Extra(2));
  if (SUCCEEDED(hr)) hr = config->CommitChanges(nullptr);
  return hr;
}

HRESULT CMPEG4TargetHandler::ConfigureAudioEncoder() {
  ComPtr<IModuleConfig> config;
  if (FAILED(audio_encoder_.As(IID_IModuleConfig, &config)) || !config) return E_FAIL;
  HRESULT hr = config->ResetToDefaults();
  // The rate is sent as a position in kAacRates: 128 kbit/s goes out as 18.
  if (SUCCEEDED(hr)) hr = SetInt(config.get(), PARAM_BitRate, AacBitRateIndex(audio_.bit_rate));
  if (SUCCEEDED(hr)) hr = config->CommitChanges(nullptr);
  return hr;
}

HRESULT CMPEG4TargetHandler::ConfigureVideoEncoder() {
  if (VideoIsNullRenderer()) return S_OK;
  ComPtr<IModuleConfig> config;
  if (FAILED(video_encoder_.As(IID_IModuleConfig, &config)) || !config) return E_FAIL;
  // The preset's defaults first, then the rate control on top of them.
  const GUID& set_defaults = video_.encoder == kAvc ? PARAM_AvcSetDefaults : PARAM_Mpeg4SetDefaults;
  // A preset number has meaning only for its own encoder: the 3GP rows use 33 with kMp4v but 2
  // with kAvc. That is why a row's encoder and preset have to be changed together.
  HRESULT hr = SetInt(config.get(), PARAM_Preset, Extra(0));
  if (SUCCEEDED(hr)) hr = SetInt(config.get(), set_defaults, 1);
  if (SUCCEEDED(hr)) hr = config->CommitChanges(nullptr);
  if (SUCCEEDED(hr)) hr = SetInt(config.get(), PARAM_RateControlMode, 0);
  // Both encoders are given bit/s here, so a row's 700 becomes 700000, whereas the MPEG-2 encoder
  // in the other handler takes kbit/s.
  if (SUCCEEDED(hr)) hr = SetInt(config.get(), PARAM_BitRate, video_.bit_rate * 1000);
  if (SUCCEEDED(hr)) hr = config->CommitChanges(nullptr);
  return hr;
}

// ---- the other formats of the family ----

CFLVTargetHandler::CFLVTargetHandler() {
  // The base constructor has already built the MP4 rows and selected one. They have to go before
  // the new rows come in, and the selection is then made again from the new list. The other
  // constructors below keep to the same order.
  DeleteProfiles();
  BuildProfiles(kFlvProfiles, std::size(kFlvProfiles));
  SelectProfile(0);
}

C3GPTargetHandler::C3GPTargetHandler() {
  DeleteProfiles();
  BuildProfiles(k3gpProfiles, std::size(k3gpProfiles));
  SelectProfile(0);
}

// Appends to the caller's list. The four sizes are those that occur in the 3GP rows.
void C3GPTargetHandler::GetFrameSizes(std::vector<std::pair<int, int>>& sizes) {
  for (auto s : {std::pair{128, 96}, std::pair{176, 144}, std::pair{320, 240}, std::pair{352, 288}})
    sizes.push_back(s);
}

// In kbit/s, like the rows, whose rates of 200 to 384 lie within these limits.
void C3GPTargetHandler::GetVideoBitRateRange(int* minimum, int* maximum) {
  *minimum = 64;
  *maximum = 1024;
}

// Frames per second times 100, so 1100 means 11. The two rates used by the rows, 1500 and 2500,
// are both offered.
void C3GPTargetHandler::GetFrameRates(std::vector<int>& rates) {
  for (int r : {1100, 1500, 2500}) rates.push_back(r);
}

CQuickTimeTargetHandler::CQuickTimeTargetHandler() {
  DeleteProfiles();
  BuildProfiles(kQuickTimeProfiles, std::size(kQuickTimeProfiles));
  SelectProfile(0);
}

// With this single row selected VideoIsNullRenderer is true, so AddMultiplexer gives the file a
// sound track only, on Input 0.
CM4ATargetHandler::CM4ATargetHandler() {
  DeleteProfiles();
  BuildProfiles(kM4aProfiles, std::size(kM4aProfiles));
  SelectProfile(0);
}

}  // namespace sandrel
