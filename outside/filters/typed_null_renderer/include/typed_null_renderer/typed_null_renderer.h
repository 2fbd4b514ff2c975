// The outside typed null renderer: a sink with one input pin that accepts the media types it is told
// to and drops what it receives. The metadata reader's fallback graph connects a source to it to
// learn a stream's type.
#pragma once

#include "dshow/strmif.h"

DEFINE_GUID(CLSID_TypedNullRenderer, 0xD54CE642, 0x6ABA, 0x4C17, 0xAA, 0x17, 0xD7, 0x12, 0xE9, 0xAE, 0x80,
            0x36);
DEFINE_GUID(IID_ITypedNullRenderer, 0xE8AABCBF, 0x4EEF, 0x429A, 0xBA, 0x13, 0x28, 0x80, 0x57, 0x8C, 0xB3,
            0x12);

struct ITypedNullRenderer : public IUnknown {
  // The types the input pin accepts from now on: the major type, and the subtype or GUID_NULL for
  // any subtype. Before the first call the pin accepts every type.
  virtual HRESULT STDMETHODCALLTYPE SetAcceptedType(REFGUID majortype, REFGUID subtype) = 0;
};

class CUnknown;

namespace typed_null_renderer {
// A new renderer (the class factory's creation function).
CUnknown* create_instance(LPUNKNOWN outer, HRESULT* phr);
// Makes CLSID_TypedNullRenderer creatable by CoCreateInstance in the calling process.
HRESULT register_class(DWORD* cookie);
}  // namespace typed_null_renderer
