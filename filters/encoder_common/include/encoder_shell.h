// The shell the video encoder filters share around their engines: the filter's name, vendor text
// and pages, the output sample the engine writes into, and an output pin that delivers through a
// queue of its own thread.
//
// A filter derives from CEncoderFilterShell and provides:
//   required: its pins (GetPin, creating a CQueuedOutputPin or a subclass as output), the
//             CTransformFilter hooks (CheckInputType, CheckTransform, GetMediaType,
//             DecideBufferSize, Receive...) and IBufferDeliver::Deliver, which sends held_sample;
//   optional: NonDelegatingQueryInterface for its own interfaces (then the shell's), and a
//             CQueuedOutputPin subclass that changes what a delivery answers.
#pragma once

#include <dshow/streams.h>

#include <cstddef>
#include <cstdint>

#include "encoder_streams.h"

struct EncoderFilterIdentity {
  const WCHAR* name;    // QueryFilterInfo's name
  const WCHAR* vendor;  // QueryVendorInfo's text
  size_t vendor_bytes;  // the vendor block's size, zeros after the text; 0: the text's own size
  GUID pages[3];        // GetPages, in order
};

class CEncoderFilterShell : public CTransformFilter, public ISpecifyPropertyPages, public IBufferDeliver {
 public:
  CEncoderFilterShell(const char* object_name, LPUNKNOWN unk, REFCLSID clsid,
                      const EncoderFilterIdentity& identity);

  // ISpecifyPropertyPages, then CTransformFilter's interfaces.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;
  STDMETHODIMP GetPages(CAUUID* pPages) override;

  // IBufferDeliver: a new output sample becomes held_sample (the previous one is released).
  HRESULT GetBuffer(uint8_t** data, uint32_t* size) override;

 protected:
  void ReleaseHeldSample();

  // The output sample the engine is writing into, until Deliver sends it.
  ComPtr<IMediaSample> held_sample;

 private:
  const EncoderFilterIdentity& identity_;
};

// Output pin delivering through a COutputQueue (its own thread), made when the pin goes active.
class CQueuedOutputPin : public CTransformOutputPin {
 public:
  CQueuedOutputPin(const char* name, CTransformFilter* filter, HRESULT* phr, LPCWSTR pin_name);
  ~CQueuedOutputPin() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  // The queue's answer: it keeps the first downstream failure (a file writer on a full disk).
  HRESULT Deliver(IMediaSample* pSample) override;
  HRESULT DeliverEndOfStream() override;
  HRESULT DeliverBeginFlush() override;
  HRESULT DeliverEndFlush() override;

 private:
  COutputQueue* queue = nullptr;
};

// Greatest common divisor of two aspect-ratio terms; 1 where it would come out below 1.
int64_t Gcd(int64_t a, int64_t b);

// Calls visit(const CMediaType&) for each type the pin offers until visit answers false.
template <class Visit>
void ForEachOfferedType(IPin* pin, Visit visit) {
  if (!pin) return;
  ComPtr<IEnumMediaTypes> e;
  if (FAILED(pin->EnumMediaTypes(e.put())) || !e) return;
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  bool more = true;
  while (more && e->Next(1, &mt, &got) == S_OK && got == 1) {
    CMediaType cmt(*mt);
    more = visit(static_cast<const CMediaType&>(cmt));
    DeleteMediaType(mt);
    mt = nullptr;
  }
}
