#include <dshow/uuids.h>
#include <sandrel/format_handlers.h>

#include "handler_graph.h"
#include "outside_ids.h"

namespace sandrel {

namespace {

constexpr GUID kZero{};

// A row of the table: string id and the audio format only.
struct WaveProfileRow {
  uint32_t string_id;
  TargetAudioFormat audio;
};
static_assert(sizeof(WaveProfileRow) == 4 + 24);

const WaveProfileRow kWaveProfiles[] = {
    {10010, {kZero, 0, 0}},
    {10062, {kZero, 44100, 0}},
};

}  // namespace

CWaveTargetHandler::CWaveTargetHandler() {
  for (const WaveProfileRow& r : kWaveProfiles)
    profiles_.push_back(new CTargetProfile(r.string_id, TargetVideoFormat{}, r.audio, nullptr, 0));
  SelectProfile(0);
}

CWaveTargetHandler::~CWaveTargetHandler() {
  writer_.reset();
  graph_.reset();
}

void CWaveTargetHandler::GetAudioEncoder(int index, CString* name, GUID* clsid) {
  if (index != 0) return;
  *name = LoadString(IDS_PCM_AUDIO);
  *clsid = kZero;
}

HRESULT CWaveTargetHandler::AddEncoders(const CString& output_path, IGraphBuilder* graph, IPin** video_in,
                                        IPin** audio_in) {
  writer_.reset();
  output_path_ = output_path;
  graph_ = graph;
  ComPtr<IBaseFilter> null_renderer;
  HRESULT hr = CreateFilterByClass(CLSID_TypedNullRenderer, &null_renderer);
  if (FAILED(hr)) return hr;
  ComPtr<ITypedNullRenderer> typed;
  if (FAILED(null_renderer->QueryInterface(IID_ITypedNullRenderer, typed.put_void())) || !typed)
    return E_FAIL;
  typed->SetAcceptedType(MEDIATYPE_Video, GUID_NULL);
  hr = CreateFilterByClass(CLSID_WavWriter, &writer_);
  if (FAILED(hr)) return hr;
  hr = SetSinkFile(writer_.get(), output_path);
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(writer_.get(), nullptr);
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(null_renderer.get(), nullptr);
  if (FAILED(hr)) return hr;
  hr = null_renderer->FindPin(u"In", video_in);
  if (FAILED(hr)) return hr;
  return writer_->FindPin(u"In", audio_in);
}

HRESULT CWaveTargetHandler::AddMultiplexer() {
  if (!graph_ || !writer_) return E_UNEXPECTED;
  ComPtr<IPin> in;
  HRESULT hr = writer_->FindPin(u"In", in.put());
  if (FAILED(hr)) return hr;
  // Without sound there is nothing to write; a transfer that writes nothing has failed.
  if (!PinIsConnected(in.get())) return VFW_E_NOT_CONNECTED;
  // A resampler that cannot be put in place leaves the file at the wrong rate: the transfer fails.
  hr = InsertResampler(graph_.get(), in.get());
  if (FAILED(hr)) return hr;
  writer_.reset();
  graph_.reset();
  return S_OK;
}

}  // namespace sandrel
