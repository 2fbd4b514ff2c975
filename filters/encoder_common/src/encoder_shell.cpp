/*
 * Supplies what encoder transform filters share: answers about name, vendor and property pages
 * taken from an identity record, output memory for the encoder, and an output pin that sends
 * through a queue. GetBuffer keeps the output sample behind the returned pointer until the next
 * call or ReleaseHeldSample. The pin's queue is created in Active and deleted in Inactive, and
 * while there is none the deliver methods pass nothing on.
 */
#include "encoder_shell.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

CEncoderFilterShell::CEncoderFilterShell(const char* object_name, LPUNKNOWN unk, REFCLSID clsid,
                                         const EncoderFilterIdentity& identity)
    : CTransformFilter(object_name, unk, clsid), identity_(identity) {}

STDMETHODIMP CEncoderFilterShell::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CEncoderFilterShell::QueryFilterInfo(FILTER_INFO* pInfo) {
  if (!pInfo) return E_POINTER;
  std::memset(pInfo->achName, 0, sizeof(pInfo->achName));
  const std::u16string name(identity_.name);
  // At most 127 characters are copied, so the last element of the zeroed array still ends the
  // name.
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 127), pInfo->achName);
  pInfo->pGraph = GetFilterGraph();
  // The caller gets its own reference to the graph and has to release it.
  if (pInfo->pGraph) pInfo->pGraph->AddRef();
  return S_OK;
}

STDMETHODIMP CEncoderFilterShell::QueryVendorInfo(LPWSTR* pVendorInfo) {
  if (!pVendorInfo) return E_POINTER;
  const size_t text = (std::char_traits<char16_t>::length(identity_.vendor) + 1) * sizeof(WCHAR);
  // The block is at least vendor_bytes long, with zeros behind the text. With two-byte characters
  // a text of 4 needs 10 bytes; if vendor_bytes is 32, 32 are allocated.
  const size_t bytes = std::max(text, identity_.vendor_bytes);
  *pVendorInfo = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*pVendorInfo) return E_OUTOFMEMORY;
  std::memset(*pVendorInfo, 0, bytes);
  std::memcpy(*pVendorInfo, identity_.vendor, text);
  return S_OK;
}

STDMETHODIMP CEncoderFilterShell::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  constexpr ULONG kCount = sizeof(identity_.pages) / sizeof(identity_.pages[0]);
  pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(kCount * sizeof(GUID)));
  if (!pPages->pElems) {
    pPages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pPages->cElems = kCount;
  std::copy_n(identity_.pages, kCount, pPages->pElems);
  return S_OK;
}

void CEncoderFilterShell::ReleaseHeldSample() { held_sample.reset(); }

HRESULT CEncoderFilterShell::GetBuffer(uint8_t** data, uint32_t* size) {
  if (!data || !size || !m_pOutput) return E_POINTER;
  // The old sample goes back first. Asking for a new one while still holding it could block when
  // the allocator has no other free buffer. Pointers from the previous call end here.
  ReleaseHeldSample();
  if (FAILED(m_pOutput->GetDeliveryBuffer(held_sample.put(), nullptr, nullptr, 0)) || !held_sample)
    return E_POINTER;
  IMediaSample* s = held_sample.get();
  BYTE* p = nullptr;
  const HRESULT hr = s->GetPointer(&p);
  if (FAILED(hr) || !p) return E_POINTER;
  *data = p;
  *size = static_cast<uint32_t>(s->GetSize());
  return hr;
}

// Euclid's algorithm: 48 and 18 become 18 and 12, then 12 and 6, then 6 and 0, which gives 6. The
// result is at least 1, even for two zeros, so it can be used as a divisor.
int64_t Gcd(int64_t a, int64_t b) {
  while (b > 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a < 1 ? 1 : a;
}

CQueuedOutputPin::CQueuedOutputPin(const char* name, CTransformFilter* filter, HRESULT* phr, LPCWSTR pin_name)
    : CTransformOutputPin(name, filter, phr, pin_name) {}

CQueuedOutputPin::~CQueuedOutputPin() { delete queue; }

HRESULT CQueuedOutputPin::Active() {
  if (!IsConnected()) return S_OK;
  const HRESULT hr = CTransformOutputPin::Active();
  if (FAILED(hr)) return hr;
  HRESULT qhr = S_OK;
  // With automatic choice off and queueing on, the samples are sent by the queue's own thread and
  // not by the caller's.
  queue = new (std::nothrow)
      COutputQueue(GetConnected(), &qhr, FALSE, TRUE, 1, FALSE, 5, THREAD_PRIORITY_NORMAL, false);
  if (!queue) return E_OUTOFMEMORY;
  if (FAILED(qhr)) {
    delete queue;
    queue = nullptr;
  }
  return S_OK;
}

HRESULT CQueuedOutputPin::Inactive() {
  CTransformOutputPin::Inactive();
  delete queue;
  queue = nullptr;
  return S_OK;
}

HRESULT CQueuedOutputPin::Deliver(IMediaSample* pSample) {
  if (!queue || !pSample) return S_OK;
  // The queue releases each sample it receives; this extra reference leaves the caller's own one
  // intact.
  pSample->AddRef();
  const HRESULT hr = queue->Receive(pSample);
  if (IsConnected()) queue->SendAnyway();
  return hr;
}

HRESULT CQueuedOutputPin::DeliverEndOfStream() {
  if (!IsConnected() || !queue) return S_FALSE;
  // The end of stream goes through the queue too, so it cannot overtake samples still waiting
  // there.
  queue->EOS();
  return S_OK;
}

HRESULT CQueuedOutputPin::DeliverBeginFlush() {
  if (!IsConnected() || !queue) return S_FALSE;
  queue->BeginFlush();
  return S_OK;
}

HRESULT CQueuedOutputPin::DeliverEndFlush() {
  if (!IsConnected() || !queue) return S_FALSE;
  queue->EndFlush();
  return S_OK;
}
