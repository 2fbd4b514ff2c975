// OLE interfaces of the controls and property pages that the filters expose.
#pragma once

#include "com/unknown.h"

// A counted array of GUIDs; pElems comes from CoTaskMemAlloc and belongs to the caller.
struct CAUUID {
  ULONG cElems;
  GUID* pElems;
};

DEFINE_GUID(IID_ISpecifyPropertyPages, 0xB196B28B, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D,
            0x07);

struct ISpecifyPropertyPages : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pPages) = 0;
};
