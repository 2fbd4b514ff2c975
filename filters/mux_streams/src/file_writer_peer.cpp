#include "file_writer_peer.h"

HRESULT AttachFileWriterPeer(IPin* pin, IPin** peer, IFileSinkFilter2** sink) {
  if (!pin) return E_POINTER;
  IStream* stream = nullptr;
  if (FAILED(pin->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))) || !stream)
    return E_INVALIDARG;
  stream->Release();
  *peer = pin;
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return E_INVALIDARG;
  IFileSinkFilter2* writer = nullptr;
  HRESULT hr = info.pFilter
                   ? info.pFilter->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void**>(&writer))
                   : E_NOINTERFACE;
  if (info.pFilter) info.pFilter->Release();
  if (FAILED(hr) || !writer) return E_INVALIDARG;
  if (FAILED(writer->SetMode(AM_FILE_OVERWRITE))) {
    writer->Release();
    return E_INVALIDARG;
  }
  if (*sink) (*sink)->Release();
  *sink = writer;
  return S_OK;
}

HRESULT DecideFileWriterBuffers(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) {
  props->cBuffers = 10;
  props->cbBuffer = 0x320000;
  props->cbAlign = 1;
  props->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual{};
  return alloc->SetProperties(props, &actual);
}
