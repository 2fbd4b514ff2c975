// The sink's index builder under fuzzing: the bytes of an MPEG-1/2 video elementary, program or
// transport stream (SINK_FUZZ_KIND: ves, ps, ts) go through the input pin's indexing path in chunks
// of varying sizes, from the start of a run to its end, as the filter's receive path feeds them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sink_filter.h"

namespace {

using namespace index_sink_filter;

uint32_t Kind() {
  if (!strcmp(SINK_FUZZ_KIND, "ps")) return MPEG2ProgramStream;
  if (!strcmp(SINK_FUZZ_KIND, "ts")) return MPEG2TransportStream;
  return MPEG2VES;
}

void Set(CSink* sink, const GUID& id, VARTYPE vt, uint32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.uintVal = value;
  sink->SetValue(&id, &v);
}

// One sink for the whole process: it is what a host keeps across runs.
CSink* Sink() {
  static CSink* sink = [] {
    // The sink loads and saves its settings in the registry: never the user's.
    if (!getenv("SUITE_REGISTRY_DIR")) {
      static char dir[] = "/tmp/sink_fuzz_XXXXXX";
      if (mkdtemp(dir)) setenv("SUITE_REGISTRY_DIR", dir, 1);
    }
    HRESULT hr = S_OK;
    auto* s = new CSink(nullptr, &hr);
    s->NonDelegatingAddRef();
    // Sink to Null: the index is built as for a file, without writing one.
    Set(s, SINK_Output, VT_INT, SinkToNull);
    Set(s, SINK_IndexFile, VT_INT, Create);
    Set(s, SINK_StreamId, VT_UINT, 0xE0);
    Set(s, SINK_StreamType, VT_INT, Kind());
    if (FAILED(hr) || FAILED(s->CommitChanges(nullptr)) || s->Params().indexFileMode != Create) {
      fprintf(stderr, "index sink: settings refused\n");
      abort();
    }
    return s;
  }();
  return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CSink* sink = Sink();
  CSinkInputPin* pin = sink->Pin();
  // Blu-ray clips (192-byte packets) carry their video on PID 0x1011, ffmpeg's other streams on 0x100.
  const bool clip = size >= 2 * 192 && data[4] == 0x47 && data[196] == 0x47;
  sink->Params().streamPid = clip ? 0x1011 : 0x100;
  pin->Active();
  // The filter checks the first MiB before it parses; inputs here are shorter, so they are checked
  // as they are (a transport stream's packet stride comes from that check) and indexed regardless.
  pin->CheckIndexable(data, size);
  sink->indexStarted = true;
  // Chunk sizes from the input's size: the same input is always cut the same way.
  uint32_t x = static_cast<uint32_t>(size) * 2654435761u + 1;
  size_t fed = 0;
  while (fed < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    static const size_t kSizes[] = {1, 3, 184, 188, 2048, 4096, 65536};
    size_t n = kSizes[x % 7] + (x >> 8) % 97;
    n = std::min(n, size - fed);
    const HRESULT hr = pin->ReceiveIndexed(data + fed, static_cast<long>(n));
    fed += n;
    if (FAILED(hr)) break;
    // Every byte received is either parsed or held for the next sample.
    if (hr == S_OK &&
        pin->ParsePosition() + static_cast<int64_t>(pin->ParseBuffer().Used()) != static_cast<int64_t>(fed)) {
      fprintf(stderr, "index sink: %lld parsed + %zu held of %zu bytes\n",
              static_cast<long long>(pin->ParsePosition()), pin->ParseBuffer().Used(), fed);
      abort();
    }
  }
  pin->Inactive();
  return 0;
}
