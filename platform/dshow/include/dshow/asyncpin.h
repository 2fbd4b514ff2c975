// The output pin of a byte-stream source that a pulling input pin reads through IAsyncReader.
// Requests are read when they are made and queued for WaitForNext; a flush wakes the waiter.
// A source says only how to read bytes and how long its stream is.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "streams.h"

class CAsyncReaderPin : public CBasePin, public IAsyncReader {
 public:
  // allocator names the allocator the pin makes when the reader offers none that fits.
  CAsyncReaderPin(const char* name, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, const char* allocator);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IPin and IAsyncReader share these two; an output pin only gets the reader's meaning.
  STDMETHODIMP BeginFlush() override { return Flush(true); }
  STDMETHODIMP EndFlush() override { return Flush(false); }
  STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }

  STDMETHODIMP RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props,
                                IMemAllocator** actual) override;
  STDMETHODIMP Request(IMediaSample* sample, DWORD_PTR user) override;
  STDMETHODIMP WaitForNext(DWORD timeout, IMediaSample** sample, DWORD_PTR* user) override;
  STDMETHODIMP SyncReadAligned(IMediaSample* sample) override;
  STDMETHODIMP SyncRead(LONGLONG position, LONG length, BYTE* buffer) override;
  STDMETHODIMP Length(LONGLONG* total, LONGLONG* available) override;

 protected:
  // Reads length bytes at position: S_OK when all came, S_FALSE when fewer (*got says how many).
  virtual HRESULT ReadAt(LONGLONG position, LONG length, BYTE* buffer, LONG* got) = 0;
  virtual void StreamLength(LONGLONG* total, LONGLONG* available) = 0;

  // Whether requests are held to the allocator's alignment and refused past the stream's end; a
  // stream still arriving leaves both to its reads, which wait for the bytes.
  bool check_requests_ = true;

 private:
  HRESULT ReadSample(IMediaSample* sample);
  // The checks of an aligned request; a queued one may not start past the end.
  HRESULT CheckRequest(IMediaSample* sample, bool queued);
  HRESULT Flush(bool begin);

  struct Done {
    IMediaSample* sample;
    DWORD_PTR user;
    HRESULT hr;
  };
  const char* allocator_name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Done> done_;
  bool flushing_ = false;
  LONG align_ = 1;
};
