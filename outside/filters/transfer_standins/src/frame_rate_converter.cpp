// Frame-rate converter: uncompressed video in, the same pictures out at a fixed rate. Output slot n
// (time n / rate) shows the latest input picture whose start time, rounded to the nearest slot, is
// at or before n (the rule of ffmpeg's fps filter); output starts at the first picture's slot.
// Pictures are only repeated or dropped, never blended. A rate of 0 passes every sample on unchanged.
#include <transfer_standins/ids.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dshow/streams.h>

#include <transfer_standins/params.h>
#include "passthrough.h"

namespace {

using standins::CParams;
using standins::ParamDef;

// Frames per second x 100 as a fraction; the negative values are the NTSC rates (-2997 is
// 30000/1001).
bool RateFraction(LONG value, LONGLONG* num, LONGLONG* den) {
  // 2500 gives 2500/100, or 25 pictures a second; -2398 gives (2398 + 99) / 100 = 24, hence
  // 24000/1001. The value is widened before its sign changes, so the lowest LONG does not
  // overflow.
  if (value > 0) {
    *num = value;
    *den = 100;
  } else if (value < 0) {
    *num = ((-static_cast<LONGLONG>(value) + 99) / 100) * 1000;
    *den = 1001;
  } else {
    // num and den stay untouched here, so a caller may use them only after a true result.
    return false;
  }
  return true;
}

// a * b / c rounded to the nearest, halves away from zero (c > 0).
LONGLONG MulDivNear(LONGLONG a, LONGLONG b, LONGLONG c) {
  // The product is formed in 128 bits, since a stream time multiplied by a rate, or a slot by
  // UNITS, could outgrow 64.
  __int128 p = static_cast<__int128>(a) * b;
  // Adding c to the doubled product adds one half before the division drops the fraction: 7 / 2
  // becomes (14 + 2) / 4 = 4. Negative products are mirrored because integer division truncates
  // towards zero, so -7 / 2 becomes -4.
  __int128 r = p >= 0 ? (2 * p + c) / (2 * c) : -((-2 * p + c) / (2 * c));
  return static_cast<LONGLONG>(r);
}

// One picture is held back: Receive sends the held one for the slots that have passed, then stores
// the new one. A picture thus leaves only when a later one, or the end of the stream, shows how
// many slots it fills.
class CFrameRateConverter : public CTransformFilter {
 public:
  CFrameRateConverter(LPUNKNOWN pUnk, HRESULT*)
      : CTransformFilter("Frame Rate Converter", pUnk, CLSID_StandinFrameRateConverter),
        params_(GetOwner(), CLSID_StandinFrameRateConverter, {ParamDef{PARAM_FrcFrameRate, VT_UI4, 0}}) {}
  static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) { return new CFrameRateConverter(pUnk, phr); }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    STANDIN_ANSWER_PARAMS(riid, ppv, params_);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  CBasePin* GetPin(int n) override {
    if (!m_pInput) {
      HRESULT hr = S_OK;
      m_pInput = new CTransformInputPin("Frame rate converter input", this, &hr, u"In");
      m_pOutput = new CTransformOutputPin("Frame rate converter output", this, &hr, u"Out");
    }
    return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? m_pOutput : nullptr;
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    if (mt->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
    // The size test is what permits OutputTypeFor to write AvgTimePerFrame through a cast of
    // pbFormat.
    if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) return S_OK;
    if (mt->formattype == FORMAT_VideoInfo2 && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The output offers each of the upstream's picture types at the new rate; the input follows the
  // output's choice.
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    CMediaType expected;
    if (SUCCEEDED(OutputTypeFor(*in, &expected)) && expected == *out) return S_OK;
    // Once the output is connected, only the current input type at the new rate will do. Before
    // that, a type made from another upstream type passes too, because CompleteConnect can still
    // switch the input to it.
    if (m_pOutput && m_pOutput->IsConnected()) return VFW_E_TYPE_NOT_ACCEPTED;
    return UpstreamIndexFor(*out) >= 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    // The upstream's picture types in its order, those of other formats left out.
    CMediaType offered;
    // j counts the upstream's positions and n the accepted ones, so the positions offered here
    // have no gaps even where upstream types are skipped.
    for (int j = 0, n = 0; standins::UpstreamType(m_pInput, j, &offered) == S_OK; ++j) {
      if (CheckInputType(&offered) != S_OK) continue;
      if (n++ == i) return OutputTypeFor(offered, mt);
    }
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    // Reached for position 0 when the upstream lists no usable type; the type the input is
    // connected with is then the single offer.
    return OutputTypeFor(m_pInput->CurrentMediaType(), mt);
  }
  HRESULT CompleteConnect(PIN_DIRECTION dir, IPin*) override {
    if (dir != PINDIR_OUTPUT) return S_OK;
    const int j = UpstreamIndexFor(m_pOutput->CurrentMediaType());
    CMediaType input;
    // Without a matching upstream type the input keeps the one it has, which CheckTransform has
    // accepted directly.
    if (j < 0 || standins::UpstreamType(m_pInput, j, &input) != S_OK) return S_OK;
    return standins::ReconnectInput(m_pInput, input);
  }
  HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override {
    LONG size = FrameBytes(m_pInput->CurrentMediaType());
    ALLOCATOR_PROPERTIES req = *p, act{};
    req.cBuffers = std::max<LONG>(req.cBuffers, 3);
    req.cbBuffer = std::max(req.cbBuffer, size);
    if (req.cbAlign < 1) req.cbAlign = 1;
    HRESULT hr = a->SetProperties(&req, &act);
    if (FAILED(hr)) return hr;
    // The allocator may grant less than was asked, so the granted size decides, not the requested
    // one.
    return act.cbBuffer < size ? E_FAIL : S_OK;
  }

  HRESULT StartStreaming() override {
    // The rate is fixed for the whole run here; a parameter changed later moves the slots only
    // after the next start.
    converting_ = RateFraction(static_cast<LONG>(params_.Value(PARAM_FrcFrameRate)), &num_, &den_);
    Reset();
    return S_OK;
  }

  HRESULT Receive(IMediaSample* in) override {
    if (!converting_) return m_pOutput->Deliver(in);
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT times = in->GetTime(&start, &stop);
    if (FAILED(times)) {
      // A picture without a time follows the one before it.
      start = have_held_ ? held_start_ + FrameDuration() : 0;
      stop = start + FrameDuration();
    } else if (times == VFW_S_NO_STOP_TIME || stop <= start) {
      stop = start + FrameDuration();
    }
    // At 25 pictures a second a slot lasts 400000 units: a start of 900000 is 2.25 and goes to
    // slot 2, one of 1000000 is 2.5 and goes to slot 3.
    const LONGLONG slot = Slot(start);
    // Pictures in slots 0, 2, 2 and 3 show both cases: the second sends the first for slots 0 and
    // 1, the third sends nothing and replaces the second, and the fourth sends the third for slot
    // 2.
    if (!have_held_) {
      next_ = slot;
    } else {
      // Slots before this picture's show the held one.
      while (next_ < slot) {
        HRESULT hr = DeliverHeld();
        // S_FALSE from downstream ends the loop as well and goes back to the caller; the new
        // picture is then not stored.
        if (hr != S_OK) return hr;
      }
    }
    BYTE* p = nullptr;
    const HRESULT got = in->GetPointer(&p);
    if (FAILED(got)) return got;
    LONG n = in->GetActualDataLength();
    // The bytes are copied, so the upstream's buffer is not kept in use while the picture waits. A
    // negative length counts as empty.
    held_.assign(p, p + std::max<LONG>(n, 0));
    held_start_ = start;
    held_stop_ = stop;
    have_held_ = true;
    return S_OK;
  }

  HRESULT EndOfStream() override {
    if (converting_ && have_held_) {
      // The last picture fills the slots up to the end of its own duration.
      const LONGLONG end = Slot(held_stop_);
      // With a stop time of 800000 at 25 a second, end is 2, so slot 1 is the last one filled.
      // This must come before the base class passes the end of the stream on.
      while (next_ < end)
        if (DeliverHeld() != S_OK) break;
    }
    Reset();
    return CTransformFilter::EndOfStream();
  }
  HRESULT BeginFlush() override {
    {
      CAutoLock l(&m_csReceive);
      Reset();
    }
    return CTransformFilter::BeginFlush();
  }
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override {
    // The times of a new segment need not continue the old ones, so a held picture or slot count
    // carried over would fill the wrong slots.
    Reset();
    return CTransformFilter::NewSegment(tStart, tStop, dRate);
  }

 private:
  static LONG FrameBytes(const CMediaType& mt) {
    const BITMAPINFOHEADER* bmi = Bitmap(mt);
    // The larger of the two stated sizes wins. If neither is positive, the size comes from the
    // dimensions at no less than 8 bits a pixel, and without a bitmap header it is 1 MiB.
    LONG size = static_cast<LONG>(mt.GetSampleSize());
    if (bmi) size = std::max(size, static_cast<LONG>(bmi->biSizeImage));
    if (bmi && size <= 0)
      size = static_cast<LONG>(std::abs(bmi->biWidth) * std::abs(bmi->biHeight) *
                               std::max<int>(bmi->biBitCount, 8) / 8);
    return size > 0 ? size : 1 << 20;
  }
  static const BITMAPINFOHEADER* Bitmap(const CMediaType& mt) {
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
      return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
    if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
      return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
    return nullptr;
  }
  HRESULT OutputTypeFor(const CMediaType& in, CMediaType* out) {
    if (CheckInputType(&in) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    *out = in;
    LONGLONG num, den;
    if (!RateFraction(static_cast<LONG>(params_.Value(PARAM_FrcFrameRate)), &num, &den)) return S_OK;
    // 2500/100 gives 400000 units and 30000/1001 gives 333667. Nothing else in the type changes,
    // so whole types can be compared for equality.
    const REFERENCE_TIME avg = MulDivNear(den, UNITS, num);
    if (out->formattype == FORMAT_VideoInfo)
      reinterpret_cast<VIDEOINFOHEADER*>(out->pbFormat)->AvgTimePerFrame = avg;
    else
      reinterpret_cast<VIDEOINFOHEADER2*>(out->pbFormat)->AvgTimePerFrame = avg;
    return S_OK;
  }
  // The position of the upstream type that becomes `out` here, or -1.
  int UpstreamIndexFor(const CMediaType& out) {
    // Types are compared after conversion. Upstream types that differ only in their frame time
    // become equal once a rate is set, and the first of them is taken.
    CMediaType offered, converted;
    for (int j = 0; standins::UpstreamType(m_pInput, j, &offered) == S_OK; ++j)
      if (CheckInputType(&offered) == S_OK && SUCCEEDED(OutputTypeFor(offered, &converted)) &&
          converted == out)
        return j;
    return -1;
  }
  REFERENCE_TIME FrameDuration() const { return MulDivNear(den_, UNITS, num_); }
  LONGLONG Slot(REFERENCE_TIME t) const { return MulDivNear(t, num_, den_ * UNITS); }
  // Each time is computed from the slot number, so rounding does not add up: at 30000/1001, slot 3
  // starts at 1001000, while three rounded durations would give 1001001.
  REFERENCE_TIME SlotTime(LONGLONG slot) const { return MulDivNear(slot, den_ * UNITS, num_); }

  HRESULT DeliverHeld() {
    ComPtr<IMediaSample> out;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(out.put(), nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* dst = nullptr;
    hr = out->GetPointer(&dst);
    LONG n = static_cast<LONG>(held_.size());
    if (FAILED(hr) || n > out->GetSize()) return FAILED(hr) ? hr : E_FAIL;
    if (n > 0) std::memcpy(dst, held_.data(), static_cast<size_t>(n));
    hr = out->SetActualDataLength(n);
    // The stop time is the start of the next slot, so successive pictures leave neither gap nor
    // overlap.
    REFERENCE_TIME s = SlotTime(next_), e = SlotTime(next_ + 1);
    if (SUCCEEDED(hr)) hr = out->SetTime(&s, &e);
    if (SUCCEEDED(hr)) hr = out->SetSyncPoint(TRUE);
    if (SUCCEEDED(hr)) hr = out->SetDiscontinuity(FALSE);
    if (SUCCEEDED(hr)) hr = out->SetPreroll(FALSE);
    // The slot counts as used even if setting the sample's properties or delivering it fails; the
    // earlier returns leave it open.
    ++next_;
    if (SUCCEEDED(hr)) hr = m_pOutput->Deliver(out.get());
    return hr;
  }
  void Reset() {
    have_held_ = false;
    held_.clear();
    next_ = 0;
  }

  CParams params_;
  bool converting_ = false;
  // Pictures per second as a fraction. FrameDuration and SlotTime divide by num_, so they may be
  // used only while converting_ is true.
  LONGLONG num_ = 0, den_ = 1;
  bool have_held_ = false;
  std::vector<BYTE> held_;
  REFERENCE_TIME held_start_ = 0, held_stop_ = 0;
  // The next slot to send. The first picture after a Reset sets it, whatever value it had.
  LONGLONG next_ = 0;
};

const AMOVIESETUP_MEDIATYPE kVideo = {&MEDIATYPE_Video, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kVideo},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kVideo}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_StandinFrameRateConverter, u"Frame Rate Converter",
                                   MERIT_DO_NOT_USE, 2, kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"Frame Rate Converter", &CLSID_StandinFrameRateConverter, CFrameRateConverter::CreateInstance, nullptr,
     &kSetup},
};
// Must equal the number of entries in g_Templates.
int g_cTemplates = 1;

DSHOW_FILTER_MODULE_ENTRY_POINTS()
