// "DivX Encoder": MPEG-4 Part 2 video (XVID) over libxvidcore, at a fixed quantiser, without
// B pictures, a key picture at least every ten seconds. Pins "In" (planar 4:2:0) and "Out". The
// module registers the encoder only when asked to (`regsvr -i:divx`), as an add-on codec pack
// would: a plain registration leaves it out.
#include <format_standins/ids.h>
#include <xvid.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common.h"

namespace {

using namespace format_standins;

// Turns planar 4:2:0 samples into one XVID stream, one input picture at a time. Once the input is
// connected, GetMediaType derives the single output type from it. StartStreaming then builds the
// encoder in handle_ and sizes output_, and Receive needs both. Receive overrides the base class's
// version, so the usual Transform path is not used: it encodes into output_ and delivers from
// there. Close destroys the encoder and is shared by start, stop and destruction. The exports at
// the end tie registration to DllInstall.
constexpr int kQuantiser = 3;

class CDivxEncoder : public CTransformFilter {
 public:
  CDivxEncoder(LPUNKNOWN pUnk, HRESULT*) : CTransformFilter("DivX Encoder", pUnk, CLSID_DivxEncoder) {}
  ~CDivxEncoder() override { Close(); }
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CDivxEncoder(pUnk, phr); }

  // Creates both pins on the first call, whichever index is asked for, so the base class does not
  // make its own default pair. They are stored in the base class's members, and its destructor
  // deletes them. An index other than 0 or 1 gives null.
  CBasePin* GetPin(int n) override {
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new CTransformInputPin("DivX encoder input", this, &hr, u"In");
      m_pOutput = new CTransformOutputPin("DivX encoder output", this, &hr, u"Out");
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? m_pOutput : nullptr;
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    Planar420 f;
    return PlanarOf(*mt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    if (CheckInputType(in) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    return out->majortype == MEDIATYPE_Video && out->subtype == MEDIASUBTYPE_XVID &&
                   out->formattype == FORMAT_VideoInfo
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    Planar420 f;
    // The output type copies size and frame time from the input's, so nothing can be offered
    // before the input is connected.
    if (!PlanarOf(m_pInput->CurrentMediaType(), &f)) return VFW_E_NOT_CONNECTED;
    VIDEOINFOHEADER v{};
    v.rcSource = v.rcTarget = RECT{0, 0, f.width, f.height};
    v.AvgTimePerFrame = f.frame_time;
    v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    v.bmiHeader.biWidth = f.width;
    v.bmiHeader.biHeight = f.height;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = 12;
    v.bmiHeader.biCompression = MAKEFOURCC('X', 'V', 'I', 'D');
    v.bmiHeader.biSizeImage = static_cast<DWORD>(PlanarBytes(f.width, f.height));
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&MEDIASUBTYPE_XVID);
    mt->SetFormatType(&FORMAT_VideoInfo);
    // Predicted pictures depend on earlier ones and coded sizes differ from picture to picture,
    // hence temporal compression and no fixed sample size.
    mt->SetTemporalCompression(TRUE);
    mt->SetVariableSize();
    mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    Planar420 f;
    PlanarOf(m_pInput->CurrentMediaType(), &f);
    return SetBuffers(a, p, std::max(PlanarBytes(f.width, f.height) * 2, 65536), 4);
  }

  HRESULT StartStreaming() override {
    // Drops an encoder left from an earlier run, which would otherwise leak when handle_ is
    // overwritten below.
    Close();
    if (!PlanarOf(m_pInput->CurrentMediaType(), &format_)) return E_UNEXPECTED;
    xvid_gbl_init_t init{};
    init.version = XVID_VERSION;
    // The library's global set-up has to come before the first xvid_encore call.
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    // An input type without a usable frame time is taken as 25 frames per second.
    const AVRational rate = RateOf(format_.frame_time).num ? RateOf(format_.frame_time) : AVRational{25, 1};
    xvid_enc_create_t create{};
    create.version = XVID_VERSION;
    create.width = format_.width;
    create.height = format_.height;
    // xvid counts a picture as fincr / fbase seconds, the inverse of the rate: 25/1 gives fincr 1
    // and fbase 25.
    create.fincr = rate.den;
    create.fbase = rate.num;
    // Ten seconds counted in pictures: 25/1 gives 250, 30000/1001 gives 299 after integer
    // division. The outer max keeps at least 1 for very slow rates.
    create.max_key_interval = std::max(1, 10 * rate.num / std::max(1, rate.den));
    // Without B pictures the coded order is the input order, which lets Receive put the times of
    // the current input sample on the output.
    create.max_bframes = 0;
    create.num_threads = 1;
    if (xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr) < 0) return VFW_E_NO_DECOMPRESSOR;
    handle_ = create.handle;
    frame_duration_ = ToRefTime(1, av_inv_q(rate));
    output_.resize(static_cast<size_t>(PlanarBytes(format_.width, format_.height) * 2 + 65536));
    return S_OK;
  }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }

  HRESULT Receive(IMediaSample* in) override {
    if (!handle_) return E_UNEXPECTED;
    if (in->GetActualDataLength() < PlanarBytes(format_.width, format_.height)) return E_FAIL;
    BYTE* p = nullptr;
    if (const HRESULT got = in->GetPointer(&p); FAILED(got)) return got;
    REFERENCE_TIME start = 0, stop = 0;
    // A sample without times continues where the previous one stopped. A missing or empty span
    // becomes one frame duration, so at 25 frames per second a start of 800000 gives a stop of
    // 1200000 (units of 100 ns).
    if (FAILED(in->GetTime(&start, &stop))) start = next_time_;
    if (stop <= start) stop = start + frame_duration_;
    next_time_ = stop;
    const int w = format_.width, h = format_.height, cw = w / 2, ch = h / 2;
    BYTE* y = p;
    // The planes lie one after another without padding. At 720 x 576 the second starts at byte
    // 414720 and the third at 518400.
    BYTE* u = p + w * h;
    BYTE* v = u + cw * ch;
    // YV12 stores V before U, so the pointers are exchanged to give the encoder U in plane 1 and V
    // in plane 2.
    if (format_.yv12) std::swap(u, v);
    xvid_enc_frame_t frame{};
    frame.version = XVID_VERSION;
    frame.input.csp = XVID_CSP_PLANAR;
    frame.input.plane[0] = y;
    frame.input.plane[1] = u;
    frame.input.plane[2] = v;
    frame.input.stride[0] = w;
    frame.input.stride[1] = frame.input.stride[2] = cw;
    frame.vop_flags = XVID_VOP_HALFPEL | XVID_VOP_INTER4V;
    frame.motion = XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 | XVID_ME_HALFPELREFINE8;
    frame.type = XVID_TYPE_AUTO;
    // Pixels of the input's shape, where it is not square.
    const AVRational sar = format_.SampleAspect();
    // The extended shape is written only when both terms fit in 8 bits, the width of these fields
    // in the MPEG-4 stream. Square, unknown or larger ratios leave par at zero.
    if (sar.num > 0 && sar.num != sar.den && sar.num <= 255 && sar.den <= 255) {
      frame.par = XVID_PAR_EXT;
      frame.par_width = sar.num;
      frame.par_height = sar.den;
    }
    // A quantiser above zero fixes it for this picture and bypasses xvid's rate control.
    frame.quant = kQuantiser;
    frame.bitstream = output_.data();
    frame.length = static_cast<int>(output_.size());
    xvid_enc_stats_t stats{};
    stats.version = XVID_VERSION;
    const int size = xvid_encore(handle_, XVID_ENC_ENCODE, &frame, &stats);
    if (size < 0) return E_FAIL;
    // Zero bytes means the encoder produced nothing for this call, which is no error; the stream
    // goes on.
    if (size == 0) return S_OK;
    AVPacket packet{};
    // The packet only borrows output_, which the next Receive overwrites, and is therefore never
    // unreferenced here.
    packet.data = output_.data();
    packet.size = size;
    if (frame.out_flags & XVID_KEYFRAME) packet.flags |= AV_PKT_FLAG_KEY;
    return DeliverPacket(m_pOutput, &packet, start, stop);
  }

 private:
  // Clearing handle_ makes repeated calls harmless and makes Receive refuse samples until the next
  // StartStreaming.
  void Close() {
    if (handle_) xvid_encore(handle_, XVID_ENC_DESTROY, nullptr, nullptr);
    handle_ = nullptr;
  }

  Planar420 format_;
  void* handle_ = nullptr;
  REFERENCE_TIME frame_duration_ = 400000;
  REFERENCE_TIME next_time_ = 0;
  std::vector<uint8_t> output_;
};

const AMOVIESETUP_MEDIATYPE kIn[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_I420},
                                     {&MEDIATYPE_Video, &MEDIASUBTYPE_IYUV},
                                     {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12}};
const AMOVIESETUP_MEDIATYPE kOut = {&MEDIATYPE_Video, &MEDIASUBTYPE_XVID};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 3, kIn},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kOut}};
// This merit keeps the filter out of automatic graph building; a host has to ask for it by class
// id.
const AMOVIESETUP_FILTER kSetup = {&CLSID_DivxEncoder, u"DivX Encoder", MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"DivX Encoder", &CLSID_DivxEncoder, CDivxEncoder::CreateInstance, nullptr, &kSetup},
};
// Must equal the number of entries in g_Templates, because the class lookup walks the table by
// this count.
int g_cTemplates = 1;

// A plain registration registers nothing: the encoder comes with the enabling install option.
MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return DShowGetClassObject(g_Templates, g_cTemplates, rclsid, riid, ppv);
}
MODULE_EXPORT HRESULT DllCanUnloadNow() { return com::can_unload_now(); }
MODULE_EXPORT HRESULT DllRegisterServer() { return S_OK; }
// Does the real removal even though DllRegisterServer does nothing, so it also clears what
// DllInstall registered.
MODULE_EXPORT HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
// `regsvr -i:divx` registers the encoder; `regsvr -u -i:divx` removes it.
MODULE_EXPORT HRESULT DllInstall(BOOL install, LPCWSTR command_line) {
  // The option must match exactly; a null or different command line changes nothing and reports
  // E_INVALIDARG.
  if (!command_line || std::u16string(command_line) != u"divx") return E_INVALIDARG;
  return AMovieDllRegisterServer2(install);
}
