// The engine's exported operations.
#include <mxf_mux/mxf_mux.h>

#include <memory>
#include <new>

#include "engine.h"

// Wraps one engine object behind a C handle: the calls that take a handle forward to it, and a
// null handle gives -1, does nothing, or falls back to the process-wide error text. Settings are
// checked before a handle exists, so a refusal goes to that process-wide text, which the host
// reads by passing a null handle.
struct mxf_mux_engine {
  mxfmux::Engine engine;
  explicit mxf_mux_engine(const MxfMuxSettings& s) : engine(s) {}
};

namespace {

bool IsProfile(uint32_t p) {
  switch (p) {
    case MXF_PROFILE_XDCAM_IMX:
    case MXF_PROFILE_XDCAM_HD:
    case MXF_PROFILE_XDCAM_DV:
    case MXF_PROFILE_P2_DVCPRO:
    case MXF_PROFILE_P2_AVCI:
    case MXF_PROFILE_DCI_2K:
    case MXF_PROFILE_DCI_4K:
    case MXF_PROFILE_DEFAULT:
      return true;
    default:
      return false;
  }
}

// The reason a settings record cannot be written, or empty.
std::string Check(const MxfMuxSettings* s) {
  // Must come first, as every later test dereferences the settings.
  if (!s) return "no settings";
  if (!IsProfile(s->profile)) return "unknown profile " + std::to_string(s->profile);
  // The range test relies on the pattern constants running from MXF_OP_ATOM up to MXF_OP_1B.
  if (s->pattern < MXF_OP_ATOM || s->pattern > MXF_OP_1B)
    return "unknown operational pattern " + std::to_string(s->pattern);
  if (s->frame_rate > 9) return "unknown frame rate code " + std::to_string(s->frame_rate);
  // Code 0 passes for every profile. Code 9 passes here but is refused for DCI 4K below, which
  // takes only 0 and 2.
  if (s->profile == MXF_PROFILE_DCI_2K && s->frame_rate != 0 && s->frame_rate != 2 && s->frame_rate != 9)
    return "the DCI 2K profile takes 24 or 48 frames per second";
  if (s->profile == MXF_PROFILE_DCI_4K && s->frame_rate != 0 && s->frame_rate != 2)
    return "the DCI 4K profile takes 24 frames per second";
  return std::string();
}

}  // namespace

extern "C" {

MXF_MUX_API int32_t mxfOutMuxChkSettings(void*, const MxfMuxSettings* settings, void*, void*) {
  const std::string why = Check(settings);
  if (why.empty()) return 0;
  mxfmux::SetProcessError(why);
  return -1;
}

MXF_MUX_API mxf_mux_engine* mxfOutMuxNew(void*, const MxfMuxSettings* settings) {
  const std::string why = Check(settings);
  if (!why.empty()) {
    mxfmux::SetProcessError(why);
    return nullptr;
  }
  return new (std::nothrow) mxf_mux_engine(*settings);
}

MXF_MUX_API int32_t mxfOutMuxAddStream(mxf_mux_engine* h, void*, BufferStream* input) {
  return h ? h->engine.AddStream(input) : -1;
}

MXF_MUX_API int32_t mxfOutMuxAddOutput(mxf_mux_engine* h, void*, BufferStream* output) {
  return h ? h->engine.AddOutput(output) : -1;
}

MXF_MUX_API void mxfOutMuxDone(mxf_mux_engine* h, int32_t abort) {
  if (h) h->engine.Done(abort);
}

MXF_MUX_API void mxfOutMuxFree(mxf_mux_engine* h) { delete h; }

MXF_MUX_API int32_t mxfOutMuxWriteUnit(mxf_mux_engine* h, int32_t input, int32_t kind, const void* data,
                                       uint32_t size) {
  return h ? h->engine.WriteUnit(input, kind, static_cast<const uint8_t*>(data), size) : -1;
}

MXF_MUX_API int32_t mxfOutMuxWriteUnitHeld(mxf_mux_engine* h, int32_t input, int32_t kind, const void* data,
                                           uint32_t size, void (*release)(void* context), void* context) {
  // The hold calls the release when the last picture of these bytes lets go of it.
  std::shared_ptr<const void> hold;
  if (release) {
    try {
      // A shared_ptr built with a deleter runs it even for a null context, and also when
      // allocating its control block throws.
      hold =
          std::shared_ptr<const void>(context, [release](const void* c) { release(const_cast<void*>(c)); });
    } catch (...) {
      return -1;  // the release has been called
    }
  }
  // Tested only after the hold exists, so a null handle still releases the host's bytes on return.
  // A -1 therefore never asks the host to release them itself.
  if (!h) return -1;
  return h->engine.WriteUnit(input, kind, static_cast<const uint8_t*>(data), size, hold);
}

MXF_MUX_API void mxfOutMuxSetLastError(mxf_mux_engine* h, const char* text) {
  // Null text becomes an empty string, since a std::string cannot be built from null.
  const std::string t = text ? text : "";
  if (h)
    h->engine.SetHostError(t);
  else
    mxfmux::SetProcessError(t);
}

MXF_MUX_API const char* mxfOutMuxGetLastError(mxf_mux_engine* h) {
  if (!h) return mxfmux::ProcessError();
  // The text is not the caller's to free, and must be read before mxfOutMuxFree.
  return h->engine.last_error().c_str();
}

}  // extern "C"
