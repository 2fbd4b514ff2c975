// What the tests' stand-in file readers share: the allocator they agree on with the pin.
#pragma once

#include <dshow/streams.h>

namespace mxf_demux_test {

// The pin's preferred allocator with the properties it asks for (alignment at least 1).
inline HRESULT AgreePreferredAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props,
                                       IMemAllocator** actual) {
  ALLOCATOR_PROPERTIES req = *props, got{};
  if (req.cbAlign <= 0) req.cbAlign = 1;
  const HRESULT hr = preferred->SetProperties(&req, &got);
  if (FAILED(hr)) return hr;
  preferred->AddRef();
  *actual = preferred;
  return S_OK;
}

}  // namespace mxf_demux_test
