// mxf_mux_run [-p NAME=VALUE]... -o OUT.mxf [-o OUT.mxf]... IN...
// Each IN goes through File Source (Async.) and the ffmpeg demultiplexer into new input pins of the
// MXF multiplexer; the parameters are committed in one batch; the output pins connect in order to
// file writers on the -o names; the graph runs to its end. Prints "NAME<TAB>FILE" per output pin.
#include <IModuleConfig.h>
#include <PrivateSettings.h>
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <ffmpeg_filters/ids.h>
#include <mxf_mux/mxf_mux.h>
#include <mxf_mux_filter/ids.h>
#include <sys/stat.h>
#include <win32/strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using veltrane::mxfmuxer::CLSID_MXFMuxer;

// Help that was asked for goes to stdout with status 0, while a wrong command line gets the same
// text on stderr with status 2.
int Usage(bool asked = false) {
  std::fprintf(
      asked ? stdout : stderr,
      "usage: mxf_mux_run [--saved-settings] [-p NAME=VALUE]... -o OUT.mxf [-o OUT.mxf]... IN...\n%s",
      ModuleConfig::kSavedSettingsHelp);
  return asked ? 0 : 2;
}

std::string Hex(HRESULT hr) {
  char b[16];
  // "0x", eight digits and the terminator take 11 of the 16 bytes; E_INVALIDARG prints as
  // 0x80070057.
  std::snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(hr));
  return b;
}

// Returns a snapshot in the enumerator's order, empty when there is no enumerator. Pins that
// appear later, after a connection for example, are not in it, so callers list them again at the
// point of use.
std::vector<ComPtr<IPin>> Pins(IBaseFilter* f, PIN_DIRECTION want) {
  std::vector<ComPtr<IPin>> out;
  ComPtr<IEnumPins> e;
  f->EnumPins(e.put());
  ComPtr<IPin> p;
  // COM lets the fetched count be null only because one pin is asked for at a time.
  while (e && e->Next(1, p.put(), nullptr) == S_OK) {
    PIN_DIRECTION dir;
    p->QueryDirection(&dir);
    if (dir == want) out.push_back(std::move(p));
  }
  return out;
}

bool Connected(IPin* p) {
  ComPtr<IPin> peer;
  return p->ConnectedTo(peer.put()) == S_OK && peer;
}

std::string PinName(IPin* p) {
  // Zeroed first, so a query that fills nothing in gives an empty name and a null filter.
  PIN_INFO info{};
  p->QueryPinInfo(&info);
  const auto filter = ComPtr<IBaseFilter>::Attach(info.pFilter);  // the record's reference
  return win32::utf16_to_utf8(info.achName);
}

// A parameter's value from its text: a value name first, then a number of the parameter's type.
HRESULT ValueOf(IParamConfig* pc, const std::string& text, VARIANT* v) {
  std::u16string wide = win32::utf8_to_utf16(text);
  BSTR name = SysAllocString(wide.c_str());
  HRESULT hr = pc->NameToValue(name, v);
  SysFreeString(name);
  // A value name has already filled `v` here, so a name made of digits wins over the number.
  if (SUCCEEDED(hr)) return hr;
  VARIANT def;
  VariantInit(&def);
  // The default value is fetched only to learn the parameter's type. That type is copied out
  // before VariantClear, which resets it to VT_EMPTY.
  pc->GetDefaultValue(&def);
  const VARTYPE vt = def.vt;
  VariantClear(&def);
  if (vt == VT_BSTR) {
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(wide.c_str());
    return S_OK;
  }
  char* end = nullptr;
  // Base 0 takes the radix from the prefix: "16", "0x10" and "020" all give 16.
  const long long n = std::strtoll(text.c_str(), &end, 0);
  // Empty text needs its own test, because strtoll then stops at the terminator just as it does
  // after a complete number. Trailing characters, as in "12a", are refused by the second test.
  if (text.empty() || *end) return E_INVALIDARG;
  switch (vt) {
    case VT_UI4:
      v->vt = VT_UI4;
      v->ulVal = static_cast<ULONG>(n);
      break;
    case VT_UI8:
      v->vt = VT_UI8;
      v->ullVal = static_cast<ULONGLONG>(n);
      break;
    case VT_I8:
      v->vt = VT_I8;
      v->llVal = n;
      break;
    // Other default types, VT_EMPTY included, are sent as VT_I4, and SetValue in SetParams decides
    // whether to accept that.
    default:
      v->vt = VT_I4;
      v->lVal = static_cast<LONG>(n);
      break;
  }
  return S_OK;
}

// Returns 1 so that callers can print and leave in one statement; 2 is kept for usage errors.
int Fail(const std::string& what, HRESULT hr) {
  std::fprintf(stderr, "mxf_mux_run: %s (%s)\n", what.c_str(), Hex(hr).c_str());
  return 1;
}

struct Args {
  // Kept as a list in command line order, so a name given twice is set twice and the later value
  // is the one that stands at the commit.
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> outs, ins;
  bool saved = false;
};

// -1 when the run goes on, else the exit status (usage printed).
int ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) return Usage(true);
    if (!std::strcmp(argv[i], "--saved-settings")) {
      a->saved = true;
    } else if (!std::strcmp(argv[i], "-p") && i + 1 < argc) {
      std::string p = argv[++i];
      // The first '=' splits: "a=b=c" sets a to "b=c", "a=" passes an empty value, and "=b" is a
      // usage error.
      const size_t eq = p.find('=');
      if (eq == std::string::npos || eq == 0) return Usage();
      a->params.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    } else if (!std::strcmp(argv[i], "-o") && i + 1 < argc) {
      a->outs.emplace_back(argv[++i]);
    } else if (argv[i][0] == '-') {
      // Also reached by a final -p or -o with nothing after it, since the tests above need a
      // following argument. An input whose name starts with '-' has to be written with a path,
      // such as ./-x.
      return Usage();
    } else {
      a->ins.emplace_back(argv[i]);
    }
  }
  return a->ins.empty() || a->outs.empty() ? Usage() : -1;
}

// File Source and ffmpeg demultiplexer for `path`, each of its streams on a free input of the
// multiplexer; 0 or the exit status.
int AddInput(IGraphBuilder* graph, IBaseFilter* mux, const std::string& path,
             std::vector<ComPtr<IBaseFilter>>& filters) {
  ComPtr<IBaseFilter> source, demux;
  HRESULT hr =
      CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, source.put_void());
  if (FAILED(hr)) return Fail("no file source", hr);
  ComPtr<IFileSourceFilter> load;
  source->QueryInterface(IID_IFileSourceFilter, load.put_void());
  std::u16string wide = win32::utf8_to_utf16(path);
  // The file is named before any pin is listed, since a file source may offer its output pin only
  // once it has a file.
  hr = load ? load->Load(wide.c_str(), nullptr) : E_NOINTERFACE;
  if (FAILED(hr)) return Fail(path + ": cannot be opened", hr);
  hr = CoCreateInstance(CLSID_OutsideDemultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        demux.put_void());
  if (FAILED(hr)) return Fail("no ffmpeg demultiplexer (is it registered?)", hr);
  // Both filters must be in the graph before ConnectDirect can join their pins.
  graph->AddFilter(source.get(), nullptr);
  graph->AddFilter(demux.get(), nullptr);
  filters.push_back(source);
  filters.push_back(demux);
  std::vector<ComPtr<IPin>> src = Pins(source.get(), PINDIR_OUTPUT);
  std::vector<ComPtr<IPin>> din = Pins(demux.get(), PINDIR_INPUT);
  if (src.empty() || din.empty()) return Fail(path + ": no pins to connect", E_UNEXPECTED);
  // ConnectDirect puts no other filter in between, so a failure here means that these two pins do
  // not agree. The null type leaves the choice of media type to them.
  hr = graph->ConnectDirect(src[0].get(), din[0].get(), nullptr);
  if (FAILED(hr)) return Fail(path + ": the demultiplexer cannot read it", hr);
  // Listed only after the input is connected, when the demultiplexer can know the streams of the
  // file.
  for (ComPtr<IPin>& stream : Pins(demux.get(), PINDIR_OUTPUT)) {
    ComPtr<IPin> free_in;
    // The multiplexer's inputs are listed afresh for every stream, so a pin added by the previous
    // connection is found. The loop does not stop at a match: with pins 2 and 3 free, pin 3 is
    // taken.
    for (ComPtr<IPin>& in : Pins(mux, PINDIR_INPUT))
      if (!Connected(in.get())) free_in = in;
    if (!free_in) return Fail(path + ": no free input pin", E_UNEXPECTED);
    hr = graph->ConnectDirect(stream.get(), free_in.get(), nullptr);
    if (FAILED(hr))
      return Fail(path + ": stream \"" + PinName(stream.get()) + "\": the MXF multiplexer refuses its type",
                  hr);
  }
  return 0;
}

// The parameters by name, committed in one batch; 0 or the exit status.
int SetParams(IBaseFilter* mux, const std::vector<std::pair<std::string, std::string>>& params) {
  ComPtr<IModuleConfig> config;
  mux->QueryInterface(IID_IModuleConfig, config.put_void());
  if (!config) return Fail("no parameters", E_NOINTERFACE);
  LONG count = 0;
  // The first call, without an array, gets the count that sizes the array for the second.
  config->EnumParamIDs(&count, nullptr);
  std::vector<GUID> ids(static_cast<size_t>(count));
  config->EnumParamIDs(&count, ids.data());
  for (const auto& [name, value] : params) {
    bool found = false;
    // The search goes on after a match, so parameters that share a name all receive the value.
    for (const GUID& id : ids) {
      ComPtr<IParamConfig> pc;
      if (FAILED(config->GetParamConfig(&id, pc.put())) || !pc) continue;
      BSTR bname = nullptr;
      pc->GetName(&bname);
      const bool match = bname && win32::utf16_to_utf8(bname) == name;
      SysFreeString(bname);
      if (!match) continue;
      found = true;
      VARIANT v;
      VariantInit(&v);
      HRESULT hr = ValueOf(pc.get(), value, &v);
      // Values are only set here; the commit waits until every name has been handled, so settings
      // that depend on each other are judged together. A refused value or an unknown name returns
      // before the commit.
      if (SUCCEEDED(hr)) hr = config->SetValue(&id, &v);
      VariantClear(&v);
      if (FAILED(hr)) return Fail("parameter \"" + name + "\": value \"" + value + "\" refused", hr);
    }
    if (!found) return Fail("no parameter \"" + name + "\"", E_INVALIDARG);
  }
  VARIANT reason;
  VariantInit(&reason);
  const HRESULT hr = config->CommitChanges(&reason);
  if (FAILED(hr)) {
    // The text is copied out before VariantClear frees the string it lives in.
    std::string why = reason.vt == VT_BSTR && reason.bstrVal ? win32::utf16_to_utf8(reason.bstrVal) : "";
    VariantClear(&reason);
    return Fail("the parameters are refused" + (why.empty() ? std::string() : ": " + why), hr);
  }
  VariantClear(&reason);
  return 0;
}

// A file writer on each output pin, in order, named by `outs`; prints "NAME<TAB>FILE" for each.
int AddWriters(IGraphBuilder* graph, const std::vector<ComPtr<IPin>>& outputs,
               const std::vector<std::string>& outs, std::vector<ComPtr<IBaseFilter>>& filters) {
  // Too few names are refused before any writer exists. Surplus names are accepted and stay
  // unused: two pins with three names leave the third alone.
  if (outputs.size() > outs.size())
    return Fail("the multiplexer has " + std::to_string(outputs.size()) + " outputs, " +
                    std::to_string(outs.size()) + " -o names given",
                E_INVALIDARG);
  for (size_t i = 0; i < outputs.size(); ++i) {
    ComPtr<IBaseFilter> writer;
    HRESULT hr =
        CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, writer.put_void());
    if (FAILED(hr)) return Fail("no file writer", hr);
    ComPtr<IFileSinkFilter> sink;
    writer->QueryInterface(IID_IFileSinkFilter, sink.put_void());
    std::u16string wide = win32::utf8_to_utf16(outs[i]);
    hr = sink ? sink->SetFileName(wide.c_str(), nullptr) : E_NOINTERFACE;
    if (FAILED(hr)) return Fail(outs[i] + ": cannot be named", hr);
    graph->AddFilter(writer.get(), nullptr);
    filters.push_back(writer);
    std::vector<ComPtr<IPin>> win = Pins(writer.get(), PINDIR_INPUT);
    hr = win.empty() ? E_UNEXPECTED : graph->ConnectDirect(outputs[i].get(), win[0].get(), nullptr);
    if (FAILED(hr)) return Fail(outs[i] + ": the output cannot be connected", hr);
    std::printf("%s\t%s\n", PinName(outputs[i].get()).c_str(), outs[i].c_str());
  }
  // Pushes the list out before the long run, as stdout is buffered when it goes to a pipe or a
  // file.
  std::fflush(stdout);
  return 0;
}

// Runs the graph to its end; 0 or the exit status, with the engine's reason for an abort.
int RunGraph(IGraphBuilder* graph) {
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  graph->QueryInterface(IID_IMediaControl, control.put_void());
  graph->QueryInterface(IID_IMediaEvent, events.put_void());
  HRESULT hr = control->Run();
  if (FAILED(hr)) {
    const char* why = mxfOutMuxGetLastError(nullptr);
    return Fail(std::string("the graph does not run") + (why && *why ? std::string(": ") + why : ""), hr);
  }
  LONG code = 0;
  // Waits one hour at most, 3,600,000 ms. On a timeout the call fails and `code` stays 0, which
  // ends in "did not complete" below.
  hr = events->WaitForCompletion(60 * 60 * 1000, &code);
  // Taken before Stop: a filter that a failure stopped runs through Pause again on the way to
  // Stop, and that empty run leaves its own text.
  const char* last = mxfOutMuxGetLastError(nullptr);
  // Copied into a string of its own, because the stop below can replace the engine's text.
  const std::string engine_error = last ? last : "";
  control->Stop();
  LONG ev = 0;
  LONG_PTR p1 = 0, p2 = 0;
  HRESULT why = E_FAIL;
  bool aborted = false;
  // A zero timeout empties the queue without waiting. The events are read for the HRESULT that
  // EC_ERRORABORT carries in its first parameter, since WaitForCompletion gives only the event
  // code; without such an event `why` stays E_FAIL.
  while (events->GetEvent(&ev, &p1, &p2, 0) == S_OK) {
    if (ev == EC_ERRORABORT) {
      aborted = true;
      why = static_cast<HRESULT>(p1);
    }
    events->FreeEventParams(ev, p1, p2);
  }
  if (aborted || code == EC_ERRORABORT)
    return Fail(std::string("the run aborted") + (engine_error.empty() ? "" : ": " + engine_error), why);
  // A wait that succeeds with another code, such as a user abort, has no error of its own, so
  // E_FAIL stands in for S_OK.
  if (hr != S_OK || code != EC_COMPLETE) return Fail("the run did not complete", hr == S_OK ? E_FAIL : hr);
  return 0;
}

// The whole run in a started COM layer; 0 or the exit status.
int Run(const Args& a) {
  // Declared first and therefore released last, after the pins and filters below.
  ComPtr<IGraphBuilder> graph;
  HRESULT hr =
      CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void());
  if (FAILED(hr)) return Fail("no filter graph (is the media framework registered?)", hr);
  ComPtr<IBaseFilter> mux;
  hr = CoCreateInstance(CLSID_MXFMuxer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, mux.put_void());
  if (FAILED(hr)) return Fail("no MXF multiplexer (is it registered?)", hr);
  graph->AddFilter(mux.get(), u"Veltrane MXF Multiplexer");
  std::vector<ComPtr<IBaseFilter>> filters;
  for (const std::string& path : a.ins)
    if (int rc = AddInput(graph.get(), mux.get(), path, filters)) return rc;
  if (!a.params.empty())
    if (int rc = SetParams(mux.get(), a.params)) return rc;
  // Listed after the inputs are connected and the parameters committed, so the list shows the pins
  // that this setup really has.
  const std::vector<ComPtr<IPin>> outputs = Pins(mux.get(), PINDIR_OUTPUT);
  if (int rc = AddWriters(graph.get(), outputs, a.outs, filters)) return rc;
  const int rc = RunGraph(graph.get());
  for (ComPtr<IBaseFilter>& f : filters) graph->RemoveFilter(f.get());
  graph->RemoveFilter(mux.get());
  // A refused or aborted run leaves no file behind that a reader could take for a finished one.
  if (rc != 0)
    for (size_t i = 0; i < outputs.size(); ++i) {
      struct stat st {};
      // Only regular files are removed; an output sent to a device such as /dev/null or to a pipe
      // stays.
      if (stat(a.outs[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(a.outs[i].c_str());
    }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  // Zero counts as an exit too: it is the status of --help, while -1 means go on.
  if (const int status = ParseArgs(argc, argv, &a); status >= 0) return status;
  // Called before COM starts, and so before any filter exists that could read its settings.
  if (!a.saved) ModuleConfig::UsePrivateSettings();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "mxf_mux_run: the COM layer did not start\n");
    return 1;
  }
  // All COM pointers are locals of Run, so they are released before CoUninitialize; one held here
  // would outlive the COM layer.
  const int rc = Run(a);
  CoUninitialize();
  return rc;
}
