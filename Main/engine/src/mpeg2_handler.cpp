/*
 * Turns a selected MPEG-2 or AVCHD profile into the encoding end of a DirectShow graph. A profile
 * row names the two encoders, their formats and rates, and two extra numbers that give the presets
 * and decide between one multiplexed file and separate stream files. AddEncoders runs first and
 * hands out the encoders' input pins; once the source is connected to them, AddMultiplexer inserts
 * the converters, configures the encoders and connects the writers. Between the two calls the
 * graph, the encoders and the output path are kept in members.
 */
#include <dshow/uuids.h>
#include <sandrel/format_handlers.h>

#include <iterator>

#include "handler_graph.h"
#include "outside_ids.h"

namespace sandrel {

namespace {

constexpr GUID kMp2v = CLSID_Mpeg2VideoEncoder;
constexpr GUID kMpa = CLSID_MpaEncoder;
constexpr GUID kPcm = CLSID_AudioResampler;
constexpr GUID kAvc = CLSID_H264EncFilter;

// The Layer 2 encoder's bit rates (kbit/s); the encoder takes the position.
constexpr int kLayer2Rates[14] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};

// A row of the table: string id, video, audio, then the video encoder's preset and the
// multiplexer's (-1: elementary stream files).
struct Mpeg2ProfileRow {
  uint32_t string_id;
  TargetVideoFormat video;
  TargetAudioFormat audio;
  int32_t extra[2];
};
// The parts of 4, 36, 24 and 8 bytes make 72 only when there is no padding, so a field added to
// either format structure stops the build here.
static_assert(sizeof(Mpeg2ProfileRow) == 4 + 36 + 24 + 8);

const Mpeg2ProfileRow kMpeg2Profiles[] = {
    {10010, {kMp2v, 0, 0, 0, 0, 8000}, {kMpa, 0, 192}, {2, 2}},
    {10020, {kMp2v, 1, 720, 576, 2500, 8000}, {kMpa, 48000, 192}, {4, 7}},
    {10021, {kMp2v, 1, 720, 480, -2997, 8000}, {kMpa, 48000, 192}, {4, 7}},
    {10022, {kMp2v, 1, 1920, 1080, 2500, 25000}, {kPcm, 48000, 0}, {27, -1}},
    {10033, {kMp2v, 1, 1920, 1080, -2997, 20000}, {kPcm, 48000, 0}, {27, -1}},
};

// The AVC encoder's video type 14 (AVCHD) sets the disc's interlaced coding, profile and level.
const Mpeg2ProfileRow kAvchdProfiles[] = {
    {10023, {kAvc, 1, 1920, 1080, 2500, 12000}, {kPcm, 48000, 0}, {14, -1}},
    {10024, {kAvc, 1, 1920, 1080, -2997, 12000}, {kPcm, 48000, 0}, {14, -1}},
};

// Only a dot after the last separator starts an extension: "D:\a.b\clip.mpg" becomes
// "D:\a.b\clip", while "D:\a.b\clip" stays whole although its folder name has a dot.
CString WithoutExtension(const CString& path) {
  const size_t sep = path.find_last_of(u"\\/");
  const size_t dot = path.rfind(u'.');
  return dot == CString::npos || (sep != CString::npos && dot < sep) ? path : path.substr(0, dot);
}

}  // namespace

// Each profile is given a pointer to its row's two extra numbers and their size, 8 bytes. The
// table is static, so that pointer stays valid as long as the handler lives.
CMPEG2TargetHandler::CMPEG2TargetHandler() {
  for (const Mpeg2ProfileRow& r : kMpeg2Profiles)
    profiles_.push_back(new CTargetProfile(r.string_id, r.video, r.audio, r.extra, sizeof(r.extra)));
  SelectProfile(0);
}

CMPEG2TargetHandler::~CMPEG2TargetHandler() { ReleaseFilters(); }

// The base constructor has already filled the list, so its profiles go before the AVCHD rows come
// in. Row 0 is selected anew because the earlier selection was made from the old list.
CAVCHDTargetHandler::CAVCHDTargetHandler() {
  DeleteProfiles();
  for (const Mpeg2ProfileRow& r : kAvchdProfiles)
    profiles_.push_back(new CTargetProfile(r.string_id, r.video, r.audio, r.extra, sizeof(r.extra)));
  SelectProfile(0);
}

// A graph holds its own references to the filters added to it, so this gives up only the handler's
// share. It runs before new encoders are made, after a finished build and from the destructor.
void CMPEG2TargetHandler::ReleaseFilters() {
  video_encoder_.reset();
  audio_encoder_.reset();
  graph_.reset();
}

// Number i needs 4 * (i + 1) bytes: with the 8 bytes of a row, 0 and 1 can be read and 2 gives 0.
// A profile without extra numbers also gives 0 for Extra(1), which is not -1 and therefore leads
// to the multiplexer.
int CMPEG2TargetHandler::Extra(int i) const {
  if (!extra_ || extra_size_ < static_cast<int>(sizeof(int32_t)) * (i + 1)) return 0;
  return reinterpret_cast<const int32_t*>(extra_)[i];
}

bool CMPEG2TargetHandler::AudioIsResampler() const { return audio_.encoder == kPcm; }

bool CMPEG2TargetHandler::VideoIsAvc() const { return video_.encoder == kAvc; }

// An index out of range leaves both outputs untouched. Position 1, PCM, is the resampler's class,
// which AudioIsResampler later recognises.
void CMPEG2TargetHandler::GetAudioEncoder(int index, CString* name, GUID* clsid) {
  if (index < 0 || index > 1) return;
  *name = LoadString(index == 0 ? IDS_LAYER2_ENCODER : IDS_PCM_AUDIO);
  *clsid = index == 0 ? kMpa : kPcm;
}

void CMPEG2TargetHandler::GetVideoEncoder(int index, CString* name, GUID* clsid) {
  if (index != 0) return;
  *name = LoadString(IDS_MPEG2_ENCODER);
  *clsid = kMp2v;
}

// Appends to what the caller's list already holds, and adds nothing for PCM, whose rows carry a
// rate of 0.
void CMPEG2TargetHandler::GetAudioBitRates(std::vector<int>& rates) {
  if (audio_.encoder == kMpa) rates.insert(rates.end(), std::begin(kLayer2Rates), std::end(kLayer2Rates));
}

int CMPEG2TargetHandler::Layer2BitRateIndex(int kbps) {
  // Rounded down to a rate the encoder has (200 gives 192, position 9; 500 gives 384, position 13), so
  // a chosen rate is never exceeded; below the lowest rate, the lowest.
  int index = 0;
  // Keeps the last rate that fits, which relies on the table rising from left to right.
  for (int i = 0; i < 14; ++i)
    if (kLayer2Rates[i] <= kbps) index = i;
  return index;
}

// Must give the same names as AddMultiplexer builds. With -1 in the row the output path is only a
// base: "clip.x" gives "clip" plus VideoExtension(), and "clip.wav" for PCM.
void CMPEG2TargetHandler::GetOutputFiles(const CString& output_path, std::vector<CString>& files) {
  if (Extra(1) != -1) {
    files.push_back(output_path);
    return;
  }
  const CString base = WithoutExtension(output_path);
  files.push_back(base + VideoExtension());
  files.push_back(base + (AudioIsResampler() ? u".wav" : u".mpa"));
}

HRESULT CMPEG2TargetHandler::AddEncoders(const CString& output_path, IGraphBuilder* graph, IPin** video_in,
                                         IPin** audio_in) {
  // Drops what an earlier build may have left. A failure below likewise keeps its filters in the
  // members until the next call or the destructor.
  ReleaseFilters();
  output_path_ = output_path;
  graph_ = graph;
  HRESULT hr = CreateFilterByClass(video_.encoder, &video_encoder_);
  if (FAILED(hr)) return hr;
  hr = CreateFilterByClass(audio_.encoder, &audio_encoder_);
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(video_encoder_.get(), nullptr);
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(audio_encoder_.get(), nullptr);
  if (FAILED(hr)) return hr;
  hr = video_encoder_->FindPin(u"In", video_in);
  if (FAILED(hr)) return hr;
  return audio_encoder_->FindPin(u"In", audio_in);
}

HRESULT CMPEG2TargetHandler::AddMultiplexer() {
  // Refuses a call without encoders from AddEncoders, and also a second call after a success,
  // which ends with ReleaseFilters.
  if (!graph_ || !video_encoder_ || !audio_encoder_) return E_UNEXPECTED;
  IGraphBuilder* graph = graph_.get();
  ComPtr<IPin> video_in = PinOf(video_encoder_.get(), u"In");
  ComPtr<IPin> audio_in = PinOf(audio_encoder_.get(), u"In");
  if (!video_in || !audio_in) return VFW_E_NOT_FOUND;
  // A source without sound leaves the audio encoder out, one without pictures (a sound file) the
  // video encoder.
  const bool has_video = PinIsConnected(video_in.get());
  const bool has_audio = PinIsConnected(audio_in.get());
  if (!has_video && !has_audio) return VFW_E_NOT_CONNECTED;
  HRESULT hr = S_OK;
  if (has_video) {
    hr = InsertFrameRateConverter(graph, video_in.get());
    if (FAILED(hr)) return hr;
    hr = InsertResizer(video_in.get(), graph);
    if (FAILED(hr)) return hr;
  }
  // PCM needs no resampler in front: there the audio encoder is itself the resampler and gets the
  // profile's sample rate in ConfigureAudioEncoder.
  if (has_audio && !AudioIsResampler()) {
    hr = InsertResampler(graph, audio_in.get());
    if (FAILED(hr)) return hr;
  }
  ComPtr<IPin> video_out = PinOf(video_encoder_.get(), u"Out");
  ComPtr<IPin> audio_out = PinOf(audio_encoder_.get(), u"Out");
  if (!video_out || !audio_out) return VFW_E_NOT_FOUND;
  // Both encoders are configured even when only one has a source, and before their outputs are
  // connected, so those connections are made with the final settings.
  hr = ConfigureVideoEncoder();
  if (FAILED(hr)) return hr;
  hr = ConfigureAudioEncoder();
  if (FAILED(hr)) return hr;

  if (Extra(1) == -1) {
    // Elementary stream files beside the output path, which itself is not written.
    const CString base = WithoutExtension(output_path_);
    ComPtr<IBaseFilter> video_writer, audio_writer;
    hr = CreateFilterByClass(CLSID_TypedNullRenderer, &video_writer);
    if (FAILED(hr)) return hr;
    // The typed null renderer is given a file name below and takes the elementary stream. PCM goes
    // to the WAV writer instead, to match its .wav name.
    hr = CreateFilterByClass(AudioIsResampler() ? CLSID_WavWriter : CLSID_TypedNullRenderer, &audio_writer);
    if (FAILED(hr)) return hr;
    hr = graph->AddFilter(video_writer.get(), nullptr);
    if (SUCCEEDED(hr)) hr = graph->AddFilter(audio_writer.get(), nullptr);
    if (SUCCEEDED(hr)) hr = SetSinkFile(video_writer.get(), base + VideoExtension());
    if (SUCCEEDED(hr)) hr = SetSinkFile(audio_writer.get(), base + (AudioIsResampler() ? u".wav" : u".mpa"));
    // A stream without a source stays unconnected, though its writer is already in the graph with
    // its file name set.
    if (SUCCEEDED(hr) && has_audio) hr = ConnectTo(graph, audio_out.get(), audio_writer.get(), u"In");
    if (SUCCEEDED(hr) && has_video) hr = ConnectTo(graph, video_out.get(), video_writer.get(), u"In");
    if (FAILED(hr)) return hr;
  } else {
    ComPtr<IBaseFilter> mux;
    hr = CreateFilterByClass(CLSID_Mpeg2Multiplexer, &mux);
    if (FAILED(hr)) return hr;
    hr = graph->AddFilter(mux.get(), nullptr);
    if (SUCCEEDED(hr)) hr = ConfigureMultiplexer(mux.get());
    // The inputs are fixed by kind: sound goes to Input1 even when there are no pictures. The
    // MPEG-4 handler differs, as sound moves up to the first input there.
    if (SUCCEEDED(hr) && has_video) hr = ConnectTo(graph, video_out.get(), mux.get(), u"Input0");
    if (SUCCEEDED(hr) && has_audio) hr = ConnectTo(graph, audio_out.get(), mux.get(), u"Input1");
    if (FAILED(hr)) return hr;
    ComPtr<IBaseFilter> writer;
    hr = CreateFilterByClass(CLSID_FileWriter, &writer);
    // The name is set before the writer joins the graph, so a path it refuses ends the build
    // before the multiplexer is connected to it.
    if (SUCCEEDED(hr)) hr = SetSinkFile(writer.get(), output_path_);
    if (SUCCEEDED(hr)) hr = graph->AddFilter(writer.get(), nullptr);
    // The temporary that holds the Out pin lives until the end of this statement, so its raw
    // pointer stays valid during the call.
    if (SUCCEEDED(hr)) hr = ConnectTo(graph, PinOf(mux.get(), u"Out").get(), writer.get(), u"in");
    if (FAILED(hr)) return hr;
  }
  ReleaseFilters();
  return S_OK;
}

HRESULT CMPEG2TargetHandler::ConfigureVideoEncoder() {
  ComPtr<IModuleConfig> config = ConfigOf(video_encoder_.get());
  if (!config) return E_FAIL;
  if (VideoIsAvc()) {
    // The video type's defaults first, then the rate (bit/s) on top of them.
    HRESULT hr = SetConfigValue(config.get(), PARAM_Preset, VT_I4, Extra(0));
    if (SUCCEEDED(hr)) hr = SetConfigValue(config.get(), PARAM_AvcSetDefaults, VT_I4, 1);
    if (SUCCEEDED(hr)) hr = config->CommitChanges(nullptr);
    if (SUCCEEDED(hr)) hr = SetConfigValue(config.get(), PARAM_RateControlMode, VT_I4, 0);
    // The row's 12000 kbit/s becomes 12000000 bit/s. The product must fit 32 bits, which holds up
    // to 2147483 kbit/s.
    if (SUCCEEDED(hr)) hr = SetConfigValue(config.get(), PARAM_BitRate, VT_I4, video_.bit_rate * 1000);
    if (SUCCEEDED(hr)) hr = config->CommitChanges(nullptr);
    return hr;
  }
  HRESULT hr = SetConfigValue(config.get(), PARAM_Preset, VT_I4, Extra(0));
  if (SUCCEEDED(hr)) hr = SetConfigValue(config.get(), PARAM_RateControlMode, VT_I4, 1);
  // This encoder takes kbit/s.
  if (SUCCEEDED(hr)) hr = SetConfigValue(config.get(), PARAM_BitRate, VT_I4, video_.bit_rate);
  if (SUCCEEDED(hr)) hr = SetConfigValue(config.get(), PARAM_Mp2vVideoSystem, VT_I4, 1);
  if (SUCCEEDED(hr)) hr = config->CommitChanges(nullptr);
  return hr;
}

HRESULT CMPEG2TargetHandler::ConfigureAudioEncoder() {
  ComPtr<IModuleConfig> config = ConfigOf(audio_encoder_.get());
  if (!config) return E_FAIL;
  HRESULT hr = config->ResetToDefaults();
  if (FAILED(hr)) return hr;
  if (AudioIsResampler()) {
    // Despite the parameter's name this takes the target rate itself, 48000 in the rows above, and
    // not a ratio.
    hr = SetConfigValue(config.get(), ARF_DestinationRatio, VT_UI4, audio_.sample_rate);
  } else if (audio_.encoder == kMpa) {
    // The bit rate goes in as a position in kLayer2Rates, so the rows' 192 kbit/s is sent as 9.
    const std::pair<GUID, LONG> values[] = {{PARAM_MpaOriginal, 1},
                                            {PARAM_MpaMode, 0},
                                            {PARAM_MpaEmphasis, 0},
                                            {PARAM_MpaErrorProtection, 0},
                                            {PARAM_MpaCopyright, 0},
                                            {PARAM_MpaPsychModel, 2},
                                            {PARAM_BitRate, Layer2BitRateIndex(audio_.bit_rate)}};
    for (const auto& [id, value] : values) {
      hr = SetConfigValue(config.get(), id, VT_I4, value);
      if (FAILED(hr)) return hr;
    }
  }
  if (SUCCEEDED(hr)) hr = config->CommitChanges(nullptr);
  return hr;
}

// Reached only when Extra(1) is not -1, so the number is a preset here: 2 for row 10010, 7 for row
// 10020.
HRESULT CMPEG2TargetHandler::ConfigureMultiplexer(IBaseFilter* mux) {
  ComPtr<IModuleConfig> config = ConfigOf(mux);
  if (!config) return E_FAIL;
  HRESULT hr = SetConfigValue(config.get(), PARAM_Mp2mPreset, VT_I4, Extra(1));
  if (SUCCEEDED(hr)) hr = config->CommitChanges(nullptr);
  return hr;
}

}  // namespace sandrel
