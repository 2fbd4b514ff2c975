/*
 * Connects the multiplexer to a downstream file writer and passes finished bytes to it through the
 * IStream of the connected pin. Active wraps that stream, and writing, seeking and patching go
 * through the wrapper until Inactive or DeliverEndOfStream drops it. Outside that span writes and
 * seeks fail and the size reads as 0.
 */
#include "mp4mux_internal.h"

#include <win32/module.h>
#include <win32/registry.h>
#include <win32/file.h>
#include <win32/strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "file_writer_peer.h"
#include <new>

namespace veltrane {
namespace mp4muxer {

// ---------------------------------------------------------------------------------------------
// Output pin

CMP4BaseOutputPin::CMP4BaseOutputPin(CMP4MuxerFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin("MP4 muxer output", filter, lock, phr, u"Output"), mux_(filter) {}

CMP4BaseOutputPin::~CMP4BaseOutputPin() {
  stream_.reset();
  sink_.reset();
}

STDMETHODIMP CMP4BaseOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  // Position and seeking requests go to the filter itself, so the base pin does not answer them.
  if (riid == IID_IMediaPosition || riid == IID_IMediaSeeking)
    return mux_->NonDelegatingQueryInterface(riid, ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMP4BaseOutputPin::CheckConnect(IPin* pPin) {
  const HRESULT hr = AttachFileWriterPeer(pPin, &peer_, &sink_);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CMP4BaseOutputPin::BreakConnect() {
  peer_ = nullptr;
  return CBaseOutputPin::BreakConnect();
}

HRESULT CMP4BaseOutputPin::CheckMediaType(const CMediaType* pmt) {
  return pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_QTMovie ? S_OK : E_FAIL;
}

HRESULT CMP4BaseOutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
  if (iPosition != 0) return E_FAIL;
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Stream);
  pmt->SetSubtype(&MEDIASUBTYPE_QTMovie);
  pmt->SetFormatType(&GUID_NULL);
  return S_OK;
}

HRESULT CMP4BaseOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
  return DecideFileWriterBuffers(pAlloc, pProps);
}

HRESULT CMP4BaseOutputPin::Active() {
  // An unconnected pin is no error, so it does not keep the filter from starting.
  if (!IsConnected()) return S_OK;
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  ComPtr<IStream> stream;
  hr = m_Connected->QueryInterface(IID_IStream, stream.put_void());
  if (SUCCEEDED(hr) && stream) {
    // detach hands this function's reference to the wrapper, so it is not released here.
    stream_ = std::make_unique<streams::CMP4IStream>(stream.detach());
    last_error_ = S_OK;
  }
  return hr;
}

HRESULT CMP4BaseOutputPin::Inactive() {
  stream_.reset();
  return CBaseOutputPin::Inactive();
}

HRESULT CMP4BaseOutputPin::DeliverEndOfStream() {
  if (!IsConnected()) return S_OK;
  if (!m_Connected) return E_FAIL;
  // The wrapper goes before the peer is told, so a later Write returns E_FAIL.
  stream_.reset();
  return m_Connected->EndOfStream();
}

HRESULT CMP4BaseOutputPin::Write(const void* data, ULONG size, ULONG* written) {
  if (written) *written = 0;
  if (!stream_) return last_error_ = E_FAIL;
  HRESULT hr = stream_->Write(data, size, written);
  // A later success does not clear the error, so a failure can still be seen after a series of
  // writes.
  if (FAILED(hr)) last_error_ = hr;
  return hr;
}

ULONGLONG CMP4BaseOutputPin::GetSize() { return stream_ ? stream_->GetSize() : 0; }

HRESULT CMP4BaseOutputPin::SeekTo(ULONGLONG offset) { return stream_ ? stream_->Seek(offset) : E_FAIL; }

// Remembers the end of the file before earlier bytes are rewritten. With 5000 bytes written, a
// patch may seek back to 40, and EndPatch returns to 5000 so that appending continues there.
void CMP4BaseOutputPin::BeginPatch() {
  if (!stream_) return;
  stream_->SetPatchMode(true);
  patch_size_ = GetSize();
}

HRESULT CMP4BaseOutputPin::EndPatch() {
  if (!stream_) return E_FAIL;
  stream_->SetPatchMode(false);
  return SeekTo(patch_size_);
}

}  // namespace mp4muxer
}  // namespace veltrane
