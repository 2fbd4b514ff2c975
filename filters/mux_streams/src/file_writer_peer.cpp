/*
 * Checks what a multiplexer's output pin is being connected to, readies the file writer behind it,
 * and sets the buffer sizes for that connection.
 */
#include "file_writer_peer.h"

HRESULT AttachFileWriterPeer(IPin* pin, IPin** peer, ComPtr<IFileSinkFilter2>* sink) {
  if (!pin) return E_POINTER;
  if (!com::Query<IStream>(pin, IID_IStream)) return E_INVALIDARG;
  *peer = pin;
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return E_INVALIDARG;
  // QueryPinInfo returned the filter with a reference added; Attach takes it over, so every return
  // below releases it.
  const auto filter = ComPtr<IBaseFilter>::Attach(info.pFilter);
  auto writer = com::Query<IFileSinkFilter2>(filter.get(), IID_IFileSinkFilter2);
  if (!writer) return E_INVALIDARG;
  if (FAILED(writer->SetMode(AM_FILE_OVERWRITE))) return E_INVALIDARG;
  *sink = std::move(writer);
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
