// The class and interface of the test server module.
#pragma once

#include "com/com.h"

// {6E1F4C2A-9B57-4D1E-A0C3-2F8B7D6E5A41}
DEFINE_GUID(CLSID_ComTestCounter, 0x6E1F4C2A, 0x9B57, 0x4D1E, 0xA0, 0xC3, 0x2F, 0x8B, 0x7D, 0x6E, 0x5A, 0x41);
// {6E1F4C2B-9B57-4D1E-A0C3-2F8B7D6E5A41}
DEFINE_GUID(IID_ITestCounter, 0x6E1F4C2B, 0x9B57, 0x4D1E, 0xA0, 0xC3, 0x2F, 0x8B, 0x7D, 0x6E, 0x5A, 0x41);

struct ITestCounter : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Add(LONG n) = 0;
  virtual HRESULT STDMETHODCALLTYPE Get(LONG* value) = 0;
};
