// Zero-copy delivery of picture units: the input pin's allocator hands out its buffers strictly in
// address order inside one block, so consecutive reads form one contiguous read window; output
// samples made by the sub-allocator point into that window and keep its buffer alive.
#pragma once

#include <dshow/streams.h>

#include <vector>

namespace veltrane {
namespace mxfsplitter {

class CSequentialAllocator : public CMemAllocator {
 public:
  CSequentialAllocator(LPUNKNOWN pUnk, HRESULT* phr);
  ~CSequentialAllocator() override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
  STDMETHODIMP Decommit() override;
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                         DWORD dwFlags) override;
  STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;
  STDMETHODIMP GetFreeCount(LONG* plBuffersFree) override;

  // The read window: the not yet consumed bytes of the buffers read so far, contiguous.
  void AddSample(IMediaSample* sample);
  // Releases n bytes from the front. When the window then ends at the block end its bytes move to
  // the block start: VFW_E_NOT_COMMITTED when the allocator was decommitted meanwhile, E_FAIL when
  // they need more buffers than are free of the window (the caller reports that as an error).
  HRESULT Consume(LONG n);
  void Flush();
  BYTE* ReadPointer();
  LONG WindowBytes();
  // Where the window ends, in bytes from the block start.
  LONG WindowEnd();
  // The buffer sample holding this address (for the sub-allocator), or null.
  CMediaSample* SampleAt(const BYTE* p);
  LONG BlockBytes() const { return m_lCount * Stride(); }
  LONG BufferSize() const { return m_lSize; }

 protected:
  HRESULT Alloc() override;
  void Free() override;

 private:
  LONG Stride() const;
  LONG BufferIndex(const BYTE* p) const;
  void ReallyFreeBlock();
  HRESULT Wrap();

  BYTE* block_ = nullptr;
  std::vector<CMediaSample*> samples_;  // by buffer number
  std::vector<bool> free_;
  LONG next_ = 0;  // buffer number handed out next
  // Window.
  BYTE* read_ = nullptr;
  LONG window_ = 0;
  std::vector<LONG> window_refs_;  // window references held per buffer
};

class CSubAllocator : public CBaseAllocator {
 public:
  CSubAllocator(CSequentialAllocator* input, HRESULT* phr);
  ~CSubAllocator() override;

  // A sample over [p, p + length) of the window; null when p is not in the block.
  IMediaSample* WrapSample(BYTE* p, LONG length);
  STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

 protected:
  void Free() override {}

 private:
  ComPtr<CSequentialAllocator> input_;
};

}  // namespace mxfsplitter
}  // namespace veltrane
