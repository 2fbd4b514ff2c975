// Type agreement of the pass-through stand-ins (time grabber, frame-rate converter): the output
// offers every type the upstream pin offers (as the filter would pass it on), and once the output
// has agreed on one, the input is connected again with the matching upstream type if it had
// another. So a pass-through put between two pins never narrows what they could agree on.
#pragma once

#include <dshow/comptr.h>
#include <dshow/streams.h>

namespace standins {

// The i-th type the pin connected to `input` offers; VFW_S_NO_MORE_ITEMS after the last.
inline HRESULT UpstreamType(CBasePin* input, int i, CMediaType* mt) {
  IPin* up = input->GetConnected();
  if (!up) return VFW_E_NOT_CONNECTED;
  ComPtr<IEnumMediaTypes> e;
  if (FAILED(up->EnumMediaTypes(e.put())) || !e) return VFW_S_NO_MORE_ITEMS;
  if (i > 0 && e->Skip(static_cast<ULONG>(i)) != S_OK) return VFW_S_NO_MORE_ITEMS;
  AM_MEDIA_TYPE* t = nullptr;
  if (e->Next(1, &t, nullptr) != S_OK || !t) return VFW_S_NO_MORE_ITEMS;
  *mt = *t;
  DeleteMediaType(t);
  return S_OK;
}

// Connects the input again with `type` when its connection has another.
inline HRESULT ReconnectInput(CBasePin* input, const CMediaType& type) {
  IPin* up = input->GetConnected();
  if (!up) return VFW_E_NOT_CONNECTED;
  CMediaType current;
  input->ConnectionMediaType(&current);
  if (current == type) return S_OK;
  ComPtr<IPin> upstream(up);
  upstream->Disconnect();
  input->Disconnect();
  HRESULT hr = upstream->Connect(input, &type);
  if (FAILED(hr)) upstream->Connect(input, &current);
  return hr;
}

}  // namespace standins
