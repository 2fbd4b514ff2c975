// The exported functions: thin wrappers that check their arguments and never let an exception out.
#include <new>

#include "engine.h"

using mxfdemux::Engine;
using mxfdemux::Reader;

namespace {
// A handle is the Engine pointer itself under another type, so it must come from mxfInDemuxNew and
// stays good until mxfInDemuxFree.
Engine* E(mxf_demux_engine* h) { return reinterpret_cast<Engine*>(h); }
Reader* R(mxf_demux_reader* r) { return reinterpret_cast<Reader*>(r); }

// Runs f and passes its result through. An exception becomes -1, with a text recorded through
// Engine::Fail when there is an engine, so nothing unwinds into a caller on the C side.
template <class F>
int32_t Guard(Engine* e, F f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return e ? e->Fail("out of memory") : -1;
  } catch (...) {
    return e ? e->Fail("internal error") : -1;
  }
}
}  // namespace

extern "C" {

mxf_demux_engine* mxfInDemuxNew(void*, void* host, const MxfDemuxOpenSettings* settings) {
  // Without settings the engine gets this value-initialized struct, not an uninitialized one.
  MxfDemuxOpenSettings s{};
  if (settings) s = *settings;
  try {
    return reinterpret_cast<mxf_demux_engine*>(new Engine(host, s));
  } catch (...) {
    // No engine exists yet to hold an error text, so a failed construction shows only as null.
    return nullptr;
  }
}

void mxfInDemuxFree(mxf_demux_engine* h) { delete E(h); }

int32_t mxfInDemuxOpen(mxf_demux_engine* h, void*, const char* path) {
  if (!h) return -1;
  return Guard(E(h), [&] { return E(h)->Open(path); });
}

void mxfInDemuxClose(mxf_demux_engine* h) {
  if (h) E(h)->Close();
}

int32_t mxfInDemuxGetFileInfo(mxf_demux_engine* h, MxfFileInfo* info) {
  if (!h) return -1;
  return Guard(E(h), [&] { return E(h)->FileInfo(info); });
}

int32_t mxfInDemuxGetTrackInfo(mxf_demux_engine* h, MxfTrackInfo* info, uint32_t track) {
  if (!h) return -1;
  return Guard(E(h), [&] { return E(h)->TrackInfo(info, track); });
}

int32_t mxfInDemuxGetTrackFormat(mxf_demux_engine* h, MxfTrackFormat* format, uint32_t track) {
  if (!h) return -1;
  return Guard(E(h), [&] { return E(h)->TrackFormat(format, track); });
}

mxf_demux_reader* mxfInDemuxNewReader(mxf_demux_engine* h, const MxfReaderSettings*) {
  // A reader is made only for an engine whose file is open. It is handed the engine's pointer, so
  // the engine has to outlive its readers.
  if (!h || !E(h)->opened()) return nullptr;
  try {
    return reinterpret_cast<mxf_demux_reader*>(new Reader(E(h)));
  } catch (...) {
    return nullptr;
  }
}

void mxfInDemuxFreeReader(mxf_demux_engine*, mxf_demux_reader* reader) { delete R(reader); }

int32_t mxfInDemuxEnableTrack(mxf_demux_engine* h, mxf_demux_reader* reader, const MxfTrackBinding* binding) {
  if (!h || !reader || !binding) return -1;
  return Guard(E(h), [&] { return R(reader)->Enable(binding->track_index, binding->stream); });
}

int32_t mxfInDemuxDisableTrack(mxf_demux_engine* h, mxf_demux_reader* reader,
                               const MxfTrackBinding* binding) {
  if (!h || !reader || !binding) return -1;
  return Guard(E(h), [&] { return R(reader)->Disable(binding->track_index); });
}

int32_t mxfInDemuxSeek(mxf_demux_engine* h, mxf_demux_reader* reader, int64_t position) {
  if (!h || !reader) return -1;
  return Guard(E(h), [&] { return R(reader)->Seek(position); });
}

int32_t mxfInDemuxReadNext(mxf_demux_engine* h, mxf_demux_reader* reader) {
  if (!h || !reader) return -1;
  return Guard(E(h), [&] { return R(reader)->ReadNext(); });
}

const char* mxfInDemuxGetLastError(mxf_demux_engine* h) {
  // A caller whose mxfInDemuxNew returned null has no handle and can still ask here.
  if (!h) return mxfdemux::LastErrorOfProcess();
  // The pointer leads into the engine's own string: copy the text before another call records a
  // new error or the engine is freed.
  return E(h)->last_error().c_str();
}

}  // extern "C"
