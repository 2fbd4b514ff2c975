/*
 * Writes Windows Media files through a single filter, the ASF writer, which encodes both streams
 * as well as storing them. The selected table row supplies the picture size, which is put into an
 * XML profile text; the profile manager turns that text into a profile object, and the writer is
 * configured with it. AddEncoders does all of this and hands out the writer's two input pins, so
 * AddMultiplexer only has to let go of the graph.
 */
#include <dshow/writers.h>
#include <sandrel/format_handlers.h>
#include <win32/strings.h>

#include "handler_graph.h"
#include "outside_ids.h"

namespace sandrel {

namespace {

constexpr GUID kZero{};

// A row of the table: string id, video, audio.
struct WmvProfileRow {
  uint32_t string_id;
  TargetVideoFormat video;
  TargetAudioFormat audio;
};
// The row must stay free of padding: 4 bytes of id, 36 of video and 24 of audio make 64.
static_assert(sizeof(WmvProfileRow) == 4 + 36 + 24);

// The position of a row is the index SelectProfile takes, so the order matters: row 0, 320 x 240,
// is the one the constructor selects.
const WmvProfileRow kWmvProfiles[] = {
    {10072, {kZero, 1, 320, 240, 0, 0}, {kZero, 0, 0}},
    {10071, {kZero, 1, 640, 480, 0, 0}, {kZero, 0, 0}},
    {10070, {kZero, 1, 720, 576, 0, 0}, {kZero, 0, 0}},
};

// XML resource 10075 (type "XML"): the Windows Media profile, ANSI text.
const char kProfileResource[] =
    R"(<profile version="524288" storageformat="1" name="Custom VBR for Broadband." description="Custom VBR content that is quality constrained.">
  <streamconfig majortype="{73647561-0000-0010-8000-00AA00389B71}" streamnumber="1" streamname="Audio Stream" inputname="Audio" bitrate="64040" bufferwindow="-1" reliabletransport="0" decodercomplexity="" rfc1766langid="de">
    <wmmediatype subtype="{00000161-0000-0010-8000-00AA00389B71}" bfixedsizesamples="1" btemporalcompression="0" lsamplesize="1487">
      <waveformatex wFormatTag="353" nChannels="2" nSamplesPerSec="44100" nAvgBytesPerSec="8005" nBlockAlign="1487" wBitsPerSample="16" codecdata="008800000F00792E0000"/>
    </wmmediatype>
  </streamconfig>
  <streamconfig majortype="{73646976-0000-0010-8000-00AA00389B71}" streamnumber="2" streamname="Video Stream" inputname="Video" bitrate="0" bufferwindow="-1" reliabletransport="1" decodercomplexity="" rfc1766langid="de" vbrenabled="1" vbrquality="97" bitratemax="0" bufferwindowmax="0">
    <videomediaprops maxkeyframespacing="100000000" quality="0"/>
    <wmmediatype subtype="{32564D57-0000-0010-8000-00AA00389B71}" bfixedsizesamples="0" btemporalcompression="1" lsamplesize="0">
      <videoinfoheader dwbitrate="1" dwbiterrorrate="0" avgtimeperframe="333333">
        <rcsource left="0" top="0" right="%width%" bottom="%height%"/>
        <rctarget left="0" top="0" right="%width%" bottom="%height%"/>
        <bitmapinfoheader biwidth="%width%" biheight="%height%" biplanes="1" bibitcount="24" bicompression="WMV2" bisizeimage="0" bixpelspermeter="0" biypelspermeter="0" biclrused="0" biclrimportant="0"/>
      </videoinfoheader>
    </wmmediatype>
    <dataunitextension extensionsystemid="{1B1EE554-F9EA-4BC8-821A-376B74E4C4B8}" extensiondatasize="2" extensionsysteminfolength="0" extensionsysteminfo=""/>
  </streamconfig>
</profile>
)";

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as it would then be found at every
// position and the loop would not end.
void ReplaceAll(CString& text, const CString& what, const CString& with) {
  for (size_t at = text.find(what); at != CString::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

CWMVTargetHandler::CWMVTargetHandler() {
  for (const WmvProfileRow& r : kWmvProfiles)
    profiles_.push_back(new CTargetProfile(r.string_id, r.video, r.audio, nullptr, 0));
  SelectProfile(0);
}

CWMVTargetHandler::~CWMVTargetHandler() { graph_.reset(); }

// There is one encoder, at index 0. For another index both outputs stay untouched, so the caller
// has to preset them to notice the end of the list.
void CWMVTargetHandler::GetAudioEncoder(int index, CString* name, GUID* clsid) {
  if (index != 0) return;
  *name = LoadString(IDS_WMA_ENCODER);
  *clsid = kZero;
}

void CWMVTargetHandler::GetVideoEncoder(int index, CString* name, GUID* clsid) {
  if (index != 0) return;
  *name = LoadString(IDS_WMV_ENCODER);
  *clsid = kZero;
}

// Fills the size into the profile. Each placeholder stands three times, in the source rectangle,
// the target rectangle and the bitmap header, and these must agree; for 320 x 240 every
// right="%width%" becomes right="320".
CString CWMVTargetHandler::ProfileText(int width, int height) {
  // The thread's code page is UTF-8 here.
  CString text = win32::utf8_to_utf16(kProfileResource);
  ReplaceAll(text, u"%width%", Format(u"%d", {static_cast<long long>(width)}));
  ReplaceAll(text, u"%height%", Format(u"%d", {static_cast<long long>(height)}));
  return text;
}

// Returns the first failure. The pins are handed out before the profile is loaded, so after a late
// failure the caller may already hold one or both and must still release them.
HRESULT CWMVTargetHandler::AddEncoders(const CString& output_path, IGraphBuilder* graph, IPin** video_in,
                                       IPin** audio_in) {
  output_path_ = output_path;
  graph_ = graph;
  // Created first, so that a failure here leaves the graph without a half-configured writer.
  ComPtr<IWMProfileManager> manager;
  HRESULT hr = WMCreateProfileManager(manager.put());
  if (FAILED(hr)) return hr;
  ComPtr<IBaseFilter> writer;
  hr = CreateFilterByClass(CLSID_WMAsfWriter, &writer);
  if (FAILED(hr)) return hr;
  hr = SetSinkFile(writer.get(), output_path);
  if (FAILED(hr)) return hr;
  // From here on the graph holds its own reference to the writer, which therefore outlives the
  // local pointer.
  hr = graph->AddFilter(writer.get(), nullptr);
  if (FAILED(hr)) return hr;
  hr = writer->FindPin(u"Video Input 01", video_in);
  if (FAILED(hr)) return hr;
  hr = writer->FindPin(u"Audio Input 01", audio_in);
  if (FAILED(hr)) return hr;
  // The size comes from the current video format, so the profile has to be selected before this
  // call.
  const CString profile_text = ProfileText(video_.width, video_.height);
  ComPtr<IConfigAsfWriter> config;
  if (FAILED(writer->QueryInterface(IID_IConfigAsfWriter, config.put_void())) || !config) return E_FAIL;
  ComPtr<IWMProfile> profile;
  hr = manager->LoadProfileByData(profile_text.c_str(), profile.put());
  if (FAILED(hr)) return hr;
  return config->ConfigureFilterUsingProfile(profile.get());
}

HRESULT CWMVTargetHandler::AddMultiplexer() {
  // The writer encodes, multiplexes and writes: nothing to add.
  graph_.reset();
  return S_OK;
}

}  // namespace sandrel
