// Proxy and stub of IMetaReader for calls between a client and the Dravit server process.
#pragma once

#include "com/comptr.h"
#include "com/localserver.h"
#include "dravit/metareader.h"

DEFINE_GUID(CLSID_MetaReaderProxyStub, 0x4F1D2B6E, 0x93A7, 0x4C58, 0xB0, 0xE2, 0x7A, 0x61, 0xD9, 0x5C, 0x3F,
            0x40);

namespace dravit {
// A new class object answering IID_IProxyStubFactory, with one reference.
IUnknown* new_proxy_stub_factory();
}  // namespace dravit
