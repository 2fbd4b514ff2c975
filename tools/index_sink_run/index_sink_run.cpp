// index_sink_run [-p NAME=VALUE]... [--chunks MIN-MAX --seed N] [--no-times] [--rename-at BYTES NAME] IN OUT
//
// Pushes the bytes of IN, in chunks of random sizes, through a media graph into the index sink, created
// by its class identifier (register modules/dshow_runtime.so and modules/index_sink_filter.so with
// regsvr first). The sink starts from its default settings; OUT becomes its File Name; each -p sets a parameter by its display name (or
// by its {GUID}), an enumeration also by the name of its value. Each chunk carries the time of the
// stream's clock (PCR of a transport stream, SCR of a program stream) at its first byte, relative to
// the first clock reference; an elementary stream has no clock and its chunks carry no times, nor do
// any with --no-times. --rename-at changes File Name to NAME once BYTES bytes have been delivered.
// Prints the sink's statistics; exits non-zero with the error when the run fails.
#include <dshow/comptr.h>
#include <dshow/streams.h>
#include <index_sink_filter/ids.h>

#include <IModuleConfig.h>
#include <PrivateSettings.h>
#include <win32/strings.h>

// The platform names CreateEvent as a macro; the parsers have a member of that name.
#pragma push_macro("CreateEvent")
#undef CreateEvent
#include <spl/spl_ps.h>
#include <spl/spl_ts.h>
#pragma pop_macro("CreateEvent")

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Options {
  std::vector<std::pair<std::string, std::string>> params;
  size_t min_chunk = 65536, max_chunk = 65536;
  uint32_t seed = 1;
  bool times = true;
  int64_t rename_at = -1;
  std::string rename_to;
  std::string in, out;
};

int Usage(bool asked = false) {
  fprintf(asked ? stdout : stderr,
          "usage: index_sink_run [--saved-settings] [-p NAME=VALUE]... [--chunks MIN-MAX --seed N]\n"
          "                      [--no-times] [--rename-at BYTES NAME] IN OUT\n%s",
          ModuleConfig::kSavedSettingsHelp);
  return asked ? 0 : 2;
}

std::string HrText(HRESULT hr) {
  char b[32];
  snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

// An input descriptor, closed on every way out.
struct InputFd {
  explicit InputFd(const std::string& path) : fd(open(path.c_str(), O_RDONLY)) {}
  ~InputFd() {
    if (fd >= 0) close(fd);
  }
  InputFd(const InputFd&) = delete;
  InputFd& operator=(const InputFd&) = delete;
  const int fd;
};

// Clock references of the input: (byte offset, time in 100 ns from the first reference).
std::vector<std::pair<int64_t, int64_t>> ScanClock(const std::string& path) {
  std::vector<std::pair<int64_t, int64_t>> refs;
  const InputFd in(path);
  const int fd = in.fd;
  if (fd < 0) return refs;
  std::vector<uint8_t> buf(4 << 20);
  ssize_t n = read(fd, buf.data(), buf.size());
  if (n <= 0) return refs;
  SPL_TS::TSStreamDescriptor ts;
  SPL_PS::DetectPES ps;
  const int32_t head = static_cast<int32_t>(std::min<ssize_t>(n, 1 << 20));
  const bool is_ts = ts.Detect(buf.data(), head);
  const bool is_ps = !is_ts && ps.Detect(buf.data(), head);
  if (!is_ts && !is_ps) return refs;
  const int stride = is_ts ? ts.stride : 0;
  const int lead = stride == 192 ? 4 : 0;
  int64_t base = 0;  // file offset of buf[0]
  std::vector<uint8_t> carry;
  int64_t first = -1;
  int pcr_pid = -1;
  auto add = [&](int64_t offset, int64_t clock27) {
    if (first < 0) first = clock27;
    refs.push_back({offset, (clock27 - first) * 10 / 27});
  };
  for (;;) {
    std::vector<uint8_t> data(carry);
    data.insert(data.end(), buf.begin(), buf.begin() + n);
    const int64_t at0 = base - static_cast<int64_t>(carry.size());
    size_t i = 0;
    if (is_ts) {
      while (i + stride <= data.size()) {
        const uint8_t* p = data.data() + i + lead;
        if (p[0] != 0x47) {  // lost sync: search forward
          ++i;
          continue;
        }
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10) && (pcr_pid < 0 || pid == pcr_pid)) {
          pcr_pid = pid;
          const int64_t b = int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 |
                            int64_t(p[9]) << 1 | (p[10] >> 7);
          const int64_t ext = int64_t(p[10] & 1) << 8 | p[11];
          add(at0 + static_cast<int64_t>(i), b * 300 + ext);
        }
        i += stride;
      }
    } else {
      while (i + 14 <= data.size()) {
        const uint8_t* p = data.data() + i;
        if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) {
          SPL_PS::PSPackHeader pack;
          if (pack.Parse(p, static_cast<int32_t>(data.size() - i)))
            add(at0 + static_cast<int64_t>(i),
                static_cast<int64_t>(pack.scr_base) * 300 + pack.scr_extension);
          i += 14;
          continue;
        }
        ++i;
      }
    }
    carry.assign(data.begin() + static_cast<ptrdiff_t>(i), data.end());
    base += n;
    n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
  }
  return refs;
}

class PushSource;

class PushPin : public CBaseOutputPin {
 public:
  PushPin(PushSource* source, CCritSec* lock, HRESULT* phr);
  ~PushPin() override { StopThread(); }
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int i, CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* props) override;
  HRESULT Active() override;
  HRESULT Inactive() override;

 private:
  void StopThread() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Run();
  PushSource* source_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

class PushSource : public CBaseFilter {
 public:
  PushSource(const Options& o, GUID subtype, std::vector<std::pair<int64_t, int64_t>> clock,
             IFileSinkFilter* sink, HRESULT* phr)
      : CBaseFilter("Push source", nullptr, &lock_, GUID_NULL, phr),
        opts(o),
        subtype(subtype),
        clock(std::move(clock)),
        sink(sink) {
    pin_ = new PushPin(this, &lock_, phr);
  }
  ~PushSource() override { delete pin_; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  IPin* Pin() { return pin_; }

  const Options& opts;
  GUID subtype;
  std::vector<std::pair<int64_t, int64_t>> clock;
  IFileSinkFilter* sink;
  std::atomic<HRESULT> rename_result{S_OK};
  std::atomic<int64_t> delivered{0};

 private:
  CCritSec lock_;
  PushPin* pin_;
};

PushPin::PushPin(PushSource* source, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin("Push source output", source, lock, phr, u"Output"), source_(source) {}

HRESULT PushPin::GetMediaType(int i, CMediaType* pmt) {
  if (i != 0) return VFW_S_NO_MORE_ITEMS;
  pmt->SetType(&MEDIATYPE_Stream);
  pmt->SetSubtype(&source_->subtype);
  return S_OK;
}

HRESULT PushPin::DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* props) {
  props->cBuffers = std::max<long>(props->cBuffers, 2);
  props->cbBuffer = static_cast<long>(std::max<size_t>(source_->opts.max_chunk, 1));
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = a->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < props->cbBuffer ? E_FAIL : S_OK;
}

HRESULT PushPin::Active() {
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return S_OK;
}

HRESULT PushPin::Inactive() {
  StopThread();
  return CBaseOutputPin::Inactive();
}

void PushPin::Run() {
  const Options& o = source_->opts;
  const InputFd in(o.in);
  const int fd = in.fd;
  if (fd < 0) return;
  std::mt19937 rng(o.seed);
  int64_t offset = 0;
  size_t clock_at = 0;
  bool renamed = false;
  const auto& clock = source_->clock;
  while (!stop_) {
    if (o.rename_at >= 0 && !renamed && offset >= o.rename_at) {
      renamed = true;
      source_->rename_result =
          source_->sink->SetFileName(win32::to_utf16(o.rename_to.c_str()).c_str(), nullptr);
    }
    size_t want = o.min_chunk;
    if (o.max_chunk > o.min_chunk) want += rng() % (o.max_chunk - o.min_chunk + 1);
    ComPtr<IMediaSample> s;
    if (FAILED(GetDeliveryBuffer(s.put(), nullptr, nullptr, 0))) break;
    BYTE* p = nullptr;
    HRESULT hr = s->GetPointer(&p);
    const ssize_t got =
        SUCCEEDED(hr) ? read(fd, p, std::min<size_t>(want, static_cast<size_t>(s->GetSize()))) : 0;
    if (got <= 0) {
      s.reset();
      if (FAILED(hr)) m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
      break;
    }
    hr = s->SetActualDataLength(static_cast<long>(got));
    while (clock_at + 1 < clock.size() && clock[clock_at + 1].first <= offset) ++clock_at;
    if (SUCCEEDED(hr) && o.times && !clock.empty()) {
      REFERENCE_TIME a = clock[clock_at].first <= offset ? clock[clock_at].second : 0, b = a + 1;
      hr = s->SetTime(&a, &b);
    } else if (SUCCEEDED(hr)) {
      hr = s->SetTime(nullptr, nullptr);
    }
    if (SUCCEEDED(hr)) hr = s->SetSyncPoint(TRUE);
    if (SUCCEEDED(hr)) hr = s->SetDiscontinuity(offset == 0);
    if (FAILED(hr)) {
      s.reset();
      m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
      return;
    }
    hr = Deliver(s.get());
    s.reset();
    offset += got;
    source_->delivered = offset;
    if (hr != S_OK) return;  // the sink refused: it reports why to the graph
  }
  if (!stop_) DeliverEndOfStream();
}

// Finds a parameter by display name or {GUID}.
bool FindParam(IModuleConfig* cfg, const std::string& name, GUID* id) {
  if (!name.empty() && name[0] == '{') {
    CLSID g;
    if (SUCCEEDED(CLSIDFromString(win32::to_utf16(name.c_str()).c_str(), &g))) {
      *id = g;
      return cfg->HasParam(id) == S_OK;
    }
    return false;
  }
  LONG count = 0;
  cfg->EnumParamIDs(&count, nullptr);
  std::vector<GUID> ids(static_cast<size_t>(count));
  cfg->EnumParamIDs(&count, ids.data());
  for (const GUID& g : ids) {
    ComPtr<IParamConfig> p;
    if (FAILED(cfg->GetParamConfig(&g, p.put()))) continue;
    BSTR n = nullptr;
    p->GetName(&n);
    const bool match = n && win32::to_utf8(n) == name;
    SysFreeString(n);
    if (match) {
      *id = g;
      return true;
    }
  }
  return false;
}

bool SetParam(IModuleConfig* cfg, const std::string& name, const std::string& value) {
  GUID id;
  if (!FindParam(cfg, name, &id)) {
    fprintf(stderr, "index_sink_run: no parameter named \"%s\"\n", name.c_str());
    return false;
  }
  ComPtr<IParamConfig> p;
  if (FAILED(cfg->GetParamConfig(&id, p.put()))) return false;
  VARIANT v;
  VariantInit(&v);
  BSTR text = SysAllocString(win32::to_utf16(value.c_str()).c_str());
  VARIANT cur;
  VariantInit(&cur);
  p->GetValue(&cur, TRUE);
  HRESULT hr = p->NameToValue(text, &v);
  if (FAILED(hr) || v.vt == VT_EMPTY) {
    VariantClear(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    if (cur.vt != VT_BSTR) {
      errno = 0;
      char* end = nullptr;
      const long long n = strtoll(value.c_str(), &end, 0);
      if (errno || !end || *end || value.empty()) {
        fprintf(stderr, "index_sink_run: \"%s\" is not a value of \"%s\"\n", value.c_str(), name.c_str());
        VariantClear(&v);
        VariantClear(&cur);
        SysFreeString(text);
        return false;
      }
      VariantClear(&v);
      v.vt = VT_I8;
      v.llVal = n;
      if (FAILED(VariantChangeType(&v, &v, 0, cur.vt))) v.vt = VT_I8;
    }
  }
  SysFreeString(text);
  VariantClear(&cur);
  p.reset();
  hr = cfg->SetValue(&id, &v);
  VariantClear(&v);
  if (FAILED(hr)) {
    fprintf(stderr, "index_sink_run: %s=%s refused: %s\n", name.c_str(), value.c_str(), HrText(hr).c_str());
    return false;
  }
  return true;
}

// A parameter's value as a number, by its display name; -1 when it has none.
long long ParamNumber(IModuleConfig* cfg, const std::string& name) {
  GUID id;
  if (!FindParam(cfg, name, &id)) return -1;
  VARIANT v;
  VariantInit(&v);
  if (FAILED(cfg->GetValue(&id, &v))) return -1;
  long long n = -1;
  if (SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I8))) n = v.llVal;
  VariantClear(&v);
  return n;
}

void PrintStatistics(IModuleConfig* cfg) {
  LONG count = 0;
  cfg->EnumParamIDs(&count, nullptr);
  std::vector<GUID> ids(static_cast<size_t>(count));
  cfg->EnumParamIDs(&count, ids.data());
  for (const GUID& g : ids) {
    ComPtr<IParamConfig> p;
    if (FAILED(cfg->GetParamConfig(&g, p.put()))) continue;
    BOOL ro = FALSE;
    p->GetReadOnly(&ro);
    BSTR n = nullptr;
    p->GetName(&n);
    VARIANT v;
    VariantInit(&v);
    p->GetValue(&v, TRUE);
    const std::string name = n ? win32::to_utf8(n) : "";
    if (ro || name == "File Name") {
      std::string value;
      if (v.vt == VT_BSTR)
        value = v.bstrVal ? win32::to_utf8(v.bstrVal) : "";
      else if (v.vt == VT_UI8)
        value = std::to_string(static_cast<unsigned long long>(v.ullVal));
      else if (v.vt == VT_I8)
        value = std::to_string(static_cast<long long>(v.llVal));
      printf("%s=%s\n", name.c_str(), value.c_str());
    }
    VariantClear(&v);
    SysFreeString(n);
  }
}

int Fail(const std::string& what, HRESULT hr) {
  fprintf(stderr, "index_sink_run: %s: %s\n", what.c_str(), HrText(hr).c_str());
  return 1;
}

int Run(const Options& o) {
  struct stat st {};
  if (stat(o.in.c_str(), &st) != 0) {
    fprintf(stderr, "index_sink_run: cannot read %s: %s\n", o.in.c_str(), strerror(errno));
    return 1;
  }
  GUID subtype = GUID_NULL;
  std::vector<std::pair<int64_t, int64_t>> clock;
  {
    std::vector<uint8_t> head(1 << 20);
    const InputFd in(o.in);
    const ssize_t n = in.fd >= 0 ? read(in.fd, head.data(), head.size()) : -1;
    if (n < 0) {
      fprintf(stderr, "index_sink_run: cannot read %s: %s\n", o.in.c_str(), strerror(errno));
      return 1;
    }
    SPL_TS::TSStreamDescriptor ts;
    SPL_PS::DetectPES ps;
    if (ts.Detect(head.data(), static_cast<int32_t>(n)))
      subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
    else if (ps.Detect(head.data(), static_cast<int32_t>(n)))
      subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    if (o.times) clock = ScanClock(o.in);
  }

  ComPtr<IGraphBuilder> graph;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(graph.put()));
  if (FAILED(hr)) return Fail("cannot create the filter graph (register dshow_runtime.so)", hr);
  ComPtr<IBaseFilter> sink;
  hr = CoCreateInstance(CLSID_IndexSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(sink.put()));
  if (FAILED(hr)) return Fail("cannot create the index sink (register index_sink_filter.so)", hr);
  ComPtr<IFileSinkFilter> fs;
  ComPtr<IModuleConfig> cfg;
  sink->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(fs.put()));
  sink->QueryInterface(IID_IModuleConfig, reinterpret_cast<void**>(cfg.put()));
  if (!fs || !cfg) return Fail("the sink lacks its interfaces", E_NOINTERFACE);
  // Only what the command line says applies, not what an earlier run left in the settings.
  cfg->ResetToDefaults();
  cfg->CommitChanges(nullptr);
  hr = fs->SetFileName(win32::to_utf16(o.out.c_str()).c_str(), nullptr);
  if (FAILED(hr)) return Fail("cannot write " + o.out, hr);
  for (const auto& [name, value] : o.params)
    if (!SetParam(cfg.get(), name, value)) return 1;
  VARIANT reason;
  VariantInit(&reason);
  hr = cfg->CommitChanges(&reason);
  if (FAILED(hr)) {
    const std::string why =
        reason.vt == VT_BSTR && reason.bstrVal ? win32::to_utf8(reason.bstrVal) : HrText(hr);
    VariantClear(&reason);
    fprintf(stderr, "index_sink_run: settings refused: %s\n", why.c_str());
    return 1;
  }

  const bool index_asked = ParamNumber(cfg.get(), "Index file (MPEG-2 VES/PS/TS only)") != 0;

  HRESULT made = S_OK;
  ComPtr<PushSource> source(new PushSource(o, subtype, std::move(clock), fs.get(), &made));
  if (FAILED(made)) return Fail("cannot make the source", made);
  hr = graph->AddFilter(source.get(), u"Push source");
  if (SUCCEEDED(hr)) hr = graph->AddFilter(sink.get(), u"Index sink");
  ComPtr<IPin> in;
  if (SUCCEEDED(hr)) hr = sink->FindPin(u"Input", in.put());
  if (SUCCEEDED(hr)) hr = graph->ConnectDirect(source->Pin(), in.get(), nullptr);
  if (FAILED(hr)) return Fail("cannot connect the source to the sink", hr);
  ComPtr<IMediaFilter> mf;
  graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(mf.put()));
  if (mf) mf->SetSyncSource(nullptr);  // as fast as the sink writes
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(control.put()));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events.put()));
  if (!control || !events) return Fail("the graph lacks its interfaces", E_NOINTERFACE);
  hr = control->Run();
  LONG code = 0;
  HRESULT failure = S_OK;
  if (SUCCEEDED(hr)) {
    events->WaitForCompletion(INFINITE, &code);
    LONG c;
    LONG_PTR p1, p2;
    while (events->GetEvent(&c, &p1, &p2, 0) == S_OK) {
      if (c == EC_ERRORABORT && SUCCEEDED(failure)) failure = static_cast<HRESULT>(p1);
      events->FreeEventParams(c, p1, p2);
    }
  }
  const HRESULT stopped = control->Stop();
  if (FAILED(hr)) return Fail("cannot run the graph", hr);
  PrintStatistics(cfg.get());
  const HRESULT renamed = source->rename_result;
  graph->RemoveFilter(source.get());
  source.reset();
  if (code != EC_COMPLETE) return Fail("writing " + o.out + " failed", FAILED(failure) ? failure : E_FAIL);
  if (FAILED(renamed)) return Fail("cannot switch to " + o.rename_to, renamed);
  if (FAILED(stopped)) return Fail("cannot stop the graph", stopped);
  // The sink switches a failed index off and still writes the media: the run did not do what was asked.
  if (index_asked && ParamNumber(cfg.get(), "Total frames") == 0) {
    fprintf(stderr,
            "index_sink_run: no index could be made: %s holds no MPEG-2 video of the given Stream Type "
            "(%s was written without an index)\n",
            o.in.c_str(), o.out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool saved = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") return Usage(true);
    if (a == "--saved-settings") {
      saved = true;
    } else if (a == "-p" && i + 1 < argc) {
      const std::string kv = argv[++i];
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) return Usage();
      o.params.push_back({kv.substr(0, eq), kv.substr(eq + 1)});
    } else if (a == "--chunks" && i + 1 < argc) {
      unsigned long lo = 0, hi = 0;
      if (sscanf(argv[++i], "%lu-%lu", &lo, &hi) != 2 || lo == 0 || hi < lo || hi > (64ul << 20))
        return Usage();
      o.min_chunk = lo;
      o.max_chunk = hi;
    } else if (a == "--seed" && i + 1 < argc) {
      o.seed = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
    } else if (a == "--no-times") {
      o.times = false;
    } else if (a == "--rename-at" && i + 2 < argc) {
      o.rename_at = strtoll(argv[++i], nullptr, 0);
      o.rename_to = argv[++i];
    } else if (!a.empty() && a[0] == '-' && a.size() > 1) {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 2) return Usage();
  if (!saved) ModuleConfig::UsePrivateSettings();
  o.in = rest[0];
  o.out = rest[1];
  const HRESULT init = CoInitialize(nullptr);
  const int rc = Run(o);
  if (SUCCEEDED(init)) CoUninitialize();
  return rc;
}
