// mxf_demux_run [--separate-channels] [--external] [--frames] [--seek T] [--null [--touch]] FILE
// Plays FILE through File Source (Async.) -> Veltrane MXF Demultiplexer -> one recording sink per
// output pin, as fast as it can, and prints each pin and each sample it delivered:
//   pin,NAME,SUBTYPE
//   sample,PIN,N,START,STOP,SYNC,DISCONTINUITY,SIZE,MD5
// --seek T starts at T seconds (T frames with --frames). --null keeps no MD5s and prints one
// `pin,...,samples,bytes` summary per pin (for benchmarks); --touch then loads a byte of every 64 of
// each sample, as any consumer of the bytes at least does. Exit status 1 with the error when the
// file cannot be opened or the graph aborts.
#include <IModuleConfig.h>
#include <PrivateSettings.h>
#include <cli/md5.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <mxf_demux/mxf_demux.h>
#include <mxf_demux_filter/ids.h>
#include <win32/strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using veltrane::mxfsplitter::CLSID_MXFSplitter;
using veltrane::mxfsplitter::MXFDEMUX_ParseExternalStreams;
using veltrane::mxfsplitter::MXFDEMUX_SeparateAudioChannels;
// {5E0C1F2A-3B4D-4A6E-9F70-81A2B3C4D5E6}
DEFINE_GUID(CLSID_RunSink, 0x5E0C1F2A, 0x3B4D, 0x4A6E, 0x9F, 0x70, 0x81, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6);

// One delivered sample as it will be printed. start and stop mean something only when has_time is
// set, and md5 stays empty when the sink is not keeping lines.
struct SampleLine {
  REFERENCE_TIME start = 0, stop = 0;
  bool has_time = false, sync = false, discontinuity = false;
  LONG size = 0;
  std::string md5;
};

// SinkPin needs only a pointer to Sink here. Its Receive reads Sink's members, so that body has to
// come after the full class below.
class Sink;

class SinkPin : public CRenderedInputPin {
 public:
  SinkPin(Sink* sink, CCritSec* lock, HRESULT* phr);
  // Accepts whatever type the demultiplexer offers, so every kind of stream can be connected and
  // recorded without a decoder.
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  STDMETHODIMP Receive(IMediaSample* s) override;

 private:
  // Not owned: the Sink creates this pin and deletes it in its destructor, so the pointer outlives
  // its use here.
  Sink* sink_;
};

// A renderer that keeps one line per sample (or only counts, for benchmarks).
class Sink : public CBaseFilter {
 public:
  // Base classes are initialised before members, so lock_ is not yet constructed when its address
  // is handed over; the base constructor must do no locking through it. The pin is created in the
  // body, when lock_ exists, and shares it.
  Sink(bool keep, bool touch, HRESULT* phr)
      : CBaseFilter("mxf_demux_run sink", nullptr, &lock_, CLSID_RunSink, phr), keep(keep), touch(touch) {
    pin_ = new SinkPin(this, &lock_, phr);
  }
  ~Sink() override { delete pin_; }
  int GetPinCount() override { return 1; }
  // Returns the pin without adding a reference, as the base classes expect of GetPin, so a caller
  // must not release it.
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  bool keep, touch;
  volatile uint8_t folded = 0;  // what the touched bytes fold into, so that the loads stay
  // Guards lines, samples, bytes and folded, which Receive changes while the graph streams and
  // main reads at the end.
  std::mutex mu;
  std::vector<SampleLine> lines;
  long long samples = 0, bytes = 0;

 private:
  CCritSec lock_;
  SinkPin* pin_;
};

SinkPin::SinkPin(Sink* sink, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("mxf_demux_run pin", sink, lock, phr, u"In"), sink_(sink) {}

STDMETHODIMP SinkPin::Receive(IMediaSample* s) {
  // The base class checks first whether the pin may take data. While flushing it answers S_FALSE,
  // which is a success code, hence the comparison with S_OK; handing the result back tells the
  // upstream filter to stop sending.
  HRESULT hr = CRenderedInputPin::Receive(s);
  if (hr != S_OK) return hr;
  SampleLine line;
  BYTE* p = nullptr;
  hr = s->GetPointer(&p);
  if (FAILED(hr)) return hr;
  line.size = s->GetActualDataLength();
  // A sample without a time makes GetTime fail and is printed with -1 for both times. One with a
  // start but no stop time still counts as timed, because that answer is a success code.
  line.has_time = SUCCEEDED(s->GetTime(&line.start, &line.stop));
  // Both queries answer "no" with S_FALSE, which SUCCEEDED would take for a yes, so they are
  // compared with S_OK.
  line.sync = s->IsSyncPoint() == S_OK;
  line.discontinuity = s->IsDiscontinuity() == S_OK;
  if (sink_->keep) {
    cli::Md5 md5;
    md5.Update(p, line.size > 0 ? static_cast<size_t>(line.size) : 0);
    line.md5 = md5.HexDigest();
  }
  // Touching reads one byte per 64: a sample of 130 bytes loads offsets 0, 64 and 128. An empty
  // sample loads nothing.
  uint8_t fold = 0;
  if (sink_->touch)
    for (LONG i = 0; i < line.size; i += 64) fold ^= p[i];
  // Hashing and touching are finished by now, so the lock is held only for the shared totals and
  // the list.
  std::lock_guard<std::mutex> lk(sink_->mu);
  ++sink_->samples;
  sink_->bytes += line.size;
  sink_->folded = sink_->folded ^ fold;
  if (sink_->keep) sink_->lines.push_back(std::move(line));
  return S_OK;
}

// Gives a subtype as four characters when it is a FourCC, else as GUID text. The lowest byte of
// Data1 is the first character: 0x31435641 splits into 41 56 43 31 and prints as AVC1.
std::string SubtypeText(const GUID& g) {
  if (IsFourCCGuid(g)) {
    char c[5] = {static_cast<char>(g.Data1 & 0xFF), static_cast<char>((g.Data1 >> 8) & 0xFF),
                 static_cast<char>((g.Data1 >> 16) & 0xFF), static_cast<char>((g.Data1 >> 24) & 0xFF), 0};
    bool printable = true;
    // A Data1 of 1, as PCM audio has, gives the bytes 01 00 00 00; they are no printable text, so
    // such a subtype falls through to the GUID form.
    for (int i = 0; i < 4; ++i)
      if (c[i] < 0x20 || c[i] > 0x7E) printable = false;
    if (printable) return c;
  }
  // A GUID in braces takes 38 characters and a terminator, so 64 is ample.
  WCHAR text[64] = {};
  StringFromGUID2(g, text, 64);
  return win32::utf16_to_utf8(text);
}

// Help that was asked for goes to stdout with status 0; a wrong command line gets the same text on
// stderr with status 2, distinct from the 1 of a failed run.
int Usage(bool asked = false) {
  std::fprintf(
      asked ? stdout : stderr,
      "usage: mxf_demux_run [--saved-settings] [--separate-channels] [--external] [--frames] [--seek T]\n"
      "                     [--null [--touch]] FILE\n%s",
      ModuleConfig::kSavedSettingsHelp);
  return asked ? 0 : 2;
}

// Brings its own ": " prefix, or is empty when the engine has no message, so fail can append it
// unconditionally.
std::string EngineReason() {
  const char* t = mxfInDemuxGetLastError(nullptr);
  return t && *t ? std::string(": ") + t : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  bool separate = false, external = false, frames = false, keep = true, touch = false, saved = false;
  bool seek = false;
  double seek_to = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) return Usage(true);
    if (!std::strcmp(argv[i], "--saved-settings")) {
      saved = true;
      continue;
    }
    if (!std::strcmp(argv[i], "--separate-channels")) {
      separate = true;
    } else if (!std::strcmp(argv[i], "--external")) {
      external = true;
    } else if (!std::strcmp(argv[i], "--frames")) {
      frames = true;
    } else if (!std::strcmp(argv[i], "--null")) {
      keep = false;
    } else if (!std::strcmp(argv[i], "--touch")) {
      touch = true;
    } else if (!std::strcmp(argv[i], "--seek") && i + 1 < argc) {
      char* end = nullptr;
      seek_to = std::strtod(argv[++i], &end);
      // strtod stops at the first character it cannot use, so "2.5x" leaves end on the x and is
      // refused. A --seek without a value never gets here: it fails the argc test and ends in the
      // branch for unknown options.
      if (*end || seek_to < 0) return Usage();
      seek = true;
    } else if (argv[i][0] == '-' || path) {
      return Usage();
    } else {
      path = argv[i];
    }
  }
  // --touch is accepted only together with --null, in either order, which is why this is checked
  // after the loop.
  if (!path || (touch && keep)) return Usage();
  if (!saved) ModuleConfig::UsePrivateSettings();
  auto fail = [&](const std::string& what, HRESULT hr) {
    std::fprintf(stderr, "mxf_demux_run: %s: %s (0x%08x)%s\n", path, what.c_str(), static_cast<unsigned>(hr),
                 EngineReason().c_str());
    return 1;
  };

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "mxf_demux_run: the COM layer did not start\n");
    return 1;
  }
  int rc = 0;
  {
    // The COM pointers of this block are released at its closing brace, which must come before
    // CoUninitialize.
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  graph.put_void());
    if (FAILED(hr)) return fail("no filter graph (is the media framework registered?)", hr);
    ComPtr<IBaseFilter> source;
    hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          source.put_void());
    if (FAILED(hr)) return fail("no file source", hr);
    ComPtr<IFileSourceFilter> load;
    source->QueryInterface(IID_IFileSourceFilter, load.put_void());
    std::u16string wide = win32::utf8_to_utf16(path);
    hr = load ? load->Load(wide.c_str(), nullptr) : E_NOINTERFACE;
    if (FAILED(hr)) return fail("cannot be opened", hr);
    ComPtr<IBaseFilter> demux;
    hr =
        CoCreateInstance(CLSID_MXFSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, demux.put_void());
    if (FAILED(hr)) return fail("no MXF demultiplexer (is it registered?)", hr);
    ComPtr<IModuleConfig> config;
    // Both settings are written before the input pin is connected, as 0 when the option is absent,
    // so the result does not depend on earlier values. A demultiplexer without this interface is
    // used as it is.
    if (SUCCEEDED(demux->QueryInterface(IID_IModuleConfig, config.put_void())) && config) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_I4;
      v.lVal = separate ? 1 : 0;
      config->SetValue(&MXFDEMUX_SeparateAudioChannels, &v);
      v.lVal = external ? 1 : 0;
      config->SetValue(&MXFDEMUX_ParseExternalStreams, &v);
      config->CommitChanges(nullptr);
    }
    graph->AddFilter(source.get(), u"File Source (Async.)");
    graph->AddFilter(demux.get(), u"Veltrane MXF Demultiplexer");
    ComPtr<IPin> out(nullptr), in(nullptr);
    {
      ComPtr<IEnumPins> e;
      source->EnumPins(e.put());
      IPin* p = nullptr;
      // Next hands over a reference with the pin; Attach takes it without adding another, so p can
      // be reused below.
      if (e && e->Next(1, &p, nullptr) == S_OK) out = ComPtr<IPin>::Attach(p);
      ComPtr<IEnumPins> d;
      demux->EnumPins(d.put());
      if (d && d->Next(1, &p, nullptr) == S_OK) in = ComPtr<IPin>::Attach(p);
    }
    if (!out || !in) return fail("no pins to connect", E_UNEXPECTED);
    // ConnectDirect joins exactly these two pins and inserts no filter between them. The output
    // pins are enumerated only after it has succeeded.
    hr = graph->ConnectDirect(out.get(), in.get(), nullptr);
    if (FAILED(hr)) return fail("the MXF demultiplexer refuses it", hr);

    // One sink per output pin.
    std::vector<ComPtr<IPin>> pins;
    std::vector<Sink*> sinks;
    std::vector<ComPtr<IBaseFilter>> sink_refs;
    {
      ComPtr<IEnumPins> e;
      demux->EnumPins(e.put());
      ComPtr<IPin> p;
      while (e && e->Next(1, p.put(), nullptr) == S_OK) {
        PIN_DIRECTION dir;
        p->QueryDirection(&dir);
        // The input pin is left out. The order kept here is the PIN index of the printed lines.
        if (dir == PINDIR_OUTPUT) pins.push_back(std::move(p));
      }
    }
    for (size_t i = 0; i < pins.size(); ++i) {
      HRESULT shr = S_OK;
      auto* sink = new Sink(keep, touch, &shr);
      // A new filter starts with a count of zero. This temporary reference keeps it alive until
      // sink_refs holds its own; the raw pointer in sinks is valid only as long as that one is.
      sink->NonDelegatingAddRef();
      sink_refs.emplace_back(static_cast<IBaseFilter*>(sink));
      sink->NonDelegatingRelease();
      sinks.push_back(sink);
      std::u16string name = u"Sink " + win32::utf8_to_utf16(std::to_string(i));
      graph->AddFilter(sink, name.c_str());
      hr = graph->ConnectDirect(pins[i].get(), sink->GetPin(0), nullptr);
      if (FAILED(hr)) return fail("an output pin cannot be connected", hr);
      PIN_INFO info{};
      pins[i]->QueryPinInfo(&info);
      const auto owner = ComPtr<IBaseFilter>::Attach(info.pFilter);  // the record's reference
      AM_MEDIA_TYPE mt{};
      pins[i]->ConnectionMediaType(&mt);
      std::printf("pin,%s,%s\n", win32::utf16_to_utf8(info.achName).c_str(), SubtypeText(mt.subtype).c_str());
      FreeMediaType(mt);
    }
    if (pins.empty()) return fail("no output pins", E_FAIL);

    if (seek) {
      ComPtr<IMediaSeeking> ms;
      pins[0]->QueryInterface(IID_IMediaSeeking, ms.put_void());
      if (!ms) return fail("no seeking", E_NOINTERFACE);
      // Media time counts in units of 100 ns, so 2.5 seconds become 25000000.
      LONGLONG at = static_cast<LONGLONG>(seek_to * 10000000.0);
      if (frames) {
        hr = ms->SetTimeFormat(&TIME_FORMAT_FRAME);
        if (FAILED(hr)) return fail("cannot seek in frames", hr);
        // Replaces the time computed above by a frame number, cutting any fraction: 12.7 seeks to
        // frame 12.
        at = static_cast<LONGLONG>(seek_to);
      }
      LONGLONG duration = 0;
      // The duration comes in the current time format, so it must be read after SetTimeFormat; it
      // then serves as the stop position in the same unit as at.
      ms->GetDuration(&duration);
      hr = ms->SetPositions(&at, AM_SEEKING_AbsolutePositioning, &duration, AM_SEEKING_AbsolutePositioning);
      if (FAILED(hr)) return fail("cannot seek there", hr);
    }

    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    graph->QueryInterface(IID_IMediaControl, control.put_void());
    graph->QueryInterface(IID_IMediaEvent, events.put_void());
    hr = control->Run();
    if (FAILED(hr)) return fail("the graph does not run", hr);
    LONG code = 0;
    // Waits at most 30 minutes, that is 1800000 ms. A timeout shows in hr, an abort in code, so
    // both are tested below.
    hr = events->WaitForCompletion(30 * 60 * 1000, &code);
    control->Stop();
    if (hr != S_OK || code != EC_COMPLETE) {
      // The event's own result says why.
      LONG ev = 0;
      LONG_PTR p1 = 0, p2 = 0;
      HRESULT why = E_FAIL;
      while (events->GetEvent(&ev, &p1, &p2, 0) == S_OK) {
        if (ev == EC_ERRORABORT) why = static_cast<HRESULT>(p1);
        events->FreeEventParams(ev, p1, p2);
      }
      // Sets rc instead of returning, so the samples recorded before the failure are still printed
      // and the graph is still taken apart.
      if (code == EC_ERRORABORT)
        rc = fail("playback aborted", why);
      else
        rc = fail("playback did not complete", hr == S_OK ? E_FAIL : hr);
    }
    for (size_t i = 0; i < sinks.size(); ++i) {
      std::lock_guard<std::mutex> lk(sinks[i]->mu);
      if (!keep) {
        std::printf("pin,%zu,samples,%lld,bytes,%lld\n", i, sinks[i]->samples, sinks[i]->bytes);
        continue;
      }
      // Samples are numbered from 0 on each pin, in order of arrival.
      size_t n = 0;
      for (const SampleLine& s : sinks[i]->lines)
        std::printf("sample,%zu,%zu,%lld,%lld,%d,%d,%ld,%s\n", i, n++,
                    s.has_time ? static_cast<long long>(s.start) : -1LL,
                    s.has_time ? static_cast<long long>(s.stop) : -1LL, s.sync ? 1 : 0,
                    s.discontinuity ? 1 : 0, static_cast<long>(s.size), s.md5.c_str());
    }
    // Take the graph apart before the sinks go.
    for (size_t i = 0; i < pins.size(); ++i) graph->RemoveFilter(sink_refs[i].get());
    graph->RemoveFilter(demux.get());
    graph->RemoveFilter(source.get());
  }
  CoUninitialize();
  return rc;
}
